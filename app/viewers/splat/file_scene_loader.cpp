#include "app/viewers/splat/file_scene_loader.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <span>

#include "app/formats/mapped_file.h"
#include "app/formats/splat_file_kind.h"
#include "app/renderer/ksplat_scene_load.h"
#include "app/renderer/ply_scene_load.h"
#include "app/renderer/rad_scene_load.h"
#include "app/renderer/sky_texture.h"
#include "app/renderer/sog_scene_load.h"
#include "app/renderer/splat_scene_load.h"
#include "app/renderer/spz_scene_load.h"
#include "app/shaders/shader_library.h"
#include "app/viewers/splat/file_load_services.h"

namespace nimbrel {
namespace {

std::string extensionOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot + 1);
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

// One of the renderer's loads without its pause after a capped-scene notice: nobody waits for a
// notice here.
template <typename Options, typename Load>
void runLoad(Load load, FileLoadServices& services, const std::string& path) {
  Options options;
  options.wait = [](std::chrono::nanoseconds) {};
  load(services, path, options);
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
    const SplatFileKind kind = detectSplatFileKind(extensionOf(path));
    switch (kind) {
      case SplatFileKind::splat: runLoad<SplatLoadOptions>(loadSplatRecords, services, path); break;
      case SplatFileKind::ksplat: runLoad<KSplatLoadOptions>(loadKSplat, services, path); break;
      case SplatFileKind::ply: runLoad<PLYLoadOptions>(loadPLY, services, path); break;
      case SplatFileKind::spz: runLoad<SPZLoadOptions>(loadSPZ, services, path); break;
      case SplatFileKind::sog: runLoad<SOGLoadOptions>(loadSOG, services, path); break;
      case SplatFileKind::rad: runLoad<RADLoadOptions>(loadRAD, services, path); break;
      default: return failure({});
    }
    services.runMainQueue();
    if (!services.loaded || !services.loaded->splatBuf || !sceneFromLoad(services, *services.loaded, scene))
      return failure("no scene");
    const std::shared_ptr<GpuBuffer> deviceSplats = services.loaded->splatBuf;  // for the sky
    scene.fileCount = services.cappedFileCount.value_or(static_cast<std::int64_t>(scene.splats.size()));
    std::optional<compute::Kernel> generateSky = library.makeKernel("generateSkyTexture");
    const auto* device = dynamic_cast<const DeviceBuffer*>(deviceSplats.get());
    scene.sky = makeSkyTexture(services.queue(), generateSky ? &*generateSky : nullptr,
                               device ? &device->device : nullptr,
                               static_cast<std::int64_t>(scene.splats.size()), 1024, 512, std::cout);
    if (!scene.sky) std::cout << "❌ Failed to generate sky texture.\n";
  } catch (const std::exception& e) {
    return failure(e.what());
  }
  return scene;
}

}  // namespace nimbrel
