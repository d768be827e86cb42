#include "app/viewers/splat/file_scene_loader.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <span>

#include "app/formats/mapped_file.h"
#include "app/formats/splat_file_kind.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/renderer/ksplat_scene_load.h"
#include "app/renderer/rad_scene_load.h"
#include "app/renderer/sky_texture.h"
#include "app/renderer/splat_scene_load.h"
#include "app/shaders/shader_library.h"
#include "app/splat/pack_splat.h"
#include "app/splat/sh_coefficients.h"
#include "app/viewers/splat/file_load_services.h"

namespace nimbrel {
namespace {

std::string extensionOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

// The renderer's records of a PLY scene read on the CPU by the export's reader.
ViewerScene readPlyScene(const std::string& path) {
  const MappedFile file(path);
  const RADReadScene read = RADPLYDecoder::decode(file.bytes());
  ViewerScene scene;
  scene.shDegree = read.shDegree;
  scene.splats.reserve(read.splats.size());
  const int perChannel = shCoefficientsPerChannel(read.shDegree);
  std::vector<float> coefficients;
  coefficients.reserve(read.splats.size() * static_cast<std::size_t>(perChannel) * 3);
  for (const RADSplat& s : read.splats) {
    scene.splats.push_back(packSplat(s.center, s.scale, s.quat, s.rgb, s.opacity));
    // Every band is red, green, blue per coefficient, as the draw reads them.
    if (perChannel >= 3) coefficients.insert(coefficients.end(), s.sh1.begin(), s.sh1.end());
    if (perChannel >= 8) coefficients.insert(coefficients.end(), s.sh2.begin(), s.sh2.end());
    if (perChannel >= 15) coefficients.insert(coefficients.end(), s.sh3.begin(), s.sh3.end());
  }
  if (read.shDegree > 0) {
    auto halves = packSHCoefficientsToHalves(read.shDegree, coefficients,
                                             static_cast<std::int64_t>(read.splats.size()), false, std::cout);
    if (halves) {
      scene.sh = std::move(*halves);
    } else {
      scene.shDegree = 0;
    }
  }
  return scene;
}

// The loaded scene's records read back from the device.
bool sceneFromLoad(FileLoadServices& services, const LoadedScene& loaded, ViewerScene& scene) {
  const auto bytes = services.readBuffer(*loaded.splatBuf);
  if (!bytes) return false;
  scene.splats.resize(static_cast<std::size_t>(loaded.splatCount));
  std::memcpy(scene.splats.data(), bytes->data(), std::min(bytes->size(), scene.splats.size() * sizeof(Splat)));
  scene.shDegree = loaded.shDegree;
  if (loaded.shDegree > 0 && loaded.shCoefBuf) {
    if (const auto coefficients = services.readBuffer(*loaded.shCoefBuf)) {
      scene.sh.resize(coefficients->size() / 2);
      std::memcpy(scene.sh.data(), coefficients->data(), scene.sh.size() * 2);
    }
  }
  return true;
}

ViewerLoadFailure failure(std::string detail) {
  ViewerLoadFailure failed;
  failed.detail = std::move(detail);
  return failed;
}

}  // namespace

ViewerLoadResult loadSceneFile(const std::string& path) {
  const ShaderLibrary& library = ShaderLibrary::shared();
  if (!library.isLoaded()) return failure("no shader library: " + library.loadError());
  ViewerScene scene;
  try {
    FileLoadServices services(library);
    std::shared_ptr<GpuBuffer> deviceSplats;  // the splats on the device, for the sky
    const SplatFileKind kind = detectSplatFileKind(extensionOf(path));
    if (kind == SplatFileKind::ply) {
      scene = readPlyScene(path);
      deviceSplats = services.makeBuffer(std::as_bytes(std::span(scene.splats)));
    } else if (kind == SplatFileKind::splat || kind == SplatFileKind::ksplat || kind == SplatFileKind::rad) {
      if (kind == SplatFileKind::rad) {
        RADLoadOptions load;
        load.wait = [](std::chrono::nanoseconds) {};
        loadRAD(services, path, load);
      } else if (kind == SplatFileKind::splat) {
        SplatLoadOptions load;
        load.wait = [](std::chrono::nanoseconds) {};
        loadSplatRecords(services, path, load);
      } else {
        KSplatLoadOptions load;
        load.wait = [](std::chrono::nanoseconds) {};
        loadKSplat(services, path, load);
      }
      services.runMainQueue();
      if (!services.loaded || !services.loaded->splatBuf || !sceneFromLoad(services, *services.loaded, scene))
        return failure("no scene");
      deviceSplats = services.loaded->splatBuf;
    } else {
      return failure({});
    }
    scene.fileCount = services.cappedFileCount.value_or(static_cast<std::int64_t>(scene.splats.size()));
    std::optional<compute::Kernel> generateSky = library.makeKernel("generateSkyTexture");
    const auto* device = dynamic_cast<const DeviceBuffer*>(deviceSplats.get());
    scene.sky = makeSkyTexture(services.queue(), generateSky ? &*generateSky : nullptr,
                               device ? &device->buffer : nullptr,
                               static_cast<std::int64_t>(scene.splats.size()), 1024, 512, std::cout);
    if (!scene.sky) std::cout << "❌ Failed to generate sky texture.\n";
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  return scene;
}

}  // namespace nimbrel
