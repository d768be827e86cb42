#include "app/viewers/splat/file_scene_loader.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "app/base/diagnostic_stream.h"
#include "app/base/diagnostics.h"
#include "app/formats/file_bytes.h"
#include "app/formats/splat_file_kind.h"
#include "app/platform/errors/platform_error.h"
#include "app/renderer/load/ksplat_scene_load.h"
#include "app/renderer/load/ply_scene_load.h"
#include "app/renderer/load/rad_scene_load.h"
#include "app/renderer/sky/sky_texture.h"
#include "app/renderer/load/sog_scene_load.h"
#include "app/renderer/load/splat_scene_load.h"
#include "app/renderer/load/spz_scene_load.h"
#include "app/shaders/shader_library.h"
#include "app/viewers/splat/file_load_services.h"

namespace nimbrel {
namespace {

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
    // A name that says nothing leaves the kind to the first bytes, as in the renderer's own load:
    // a RAD or PLY file under another name is read, and its damage reported, as such.
    const SplatFileKind kind = sceneLoadKind(path, /*isFileUrl=*/true);
    switch (kind) {
      case SplatFileKind::splat: runLoad<SplatLoadOptions>(loadSplatRecords, services, path); break;
      case SplatFileKind::ksplat: runLoad<KSplatLoadOptions>(loadKSplat, services, path); break;
      case SplatFileKind::ply: runLoad<PLYLoadOptions>(loadPLY, services, path); break;
      case SplatFileKind::spz: runLoad<SPZLoadOptions>(loadSPZ, services, path); break;
      case SplatFileKind::sog: runLoad<SOGLoadOptions>(loadSOG, services, path); break;
      case SplatFileKind::rad: runLoad<RADLoadOptions>(loadRAD, services, path); break;
      default: return failure("neither the file's name nor its first bytes name a splat scene format");
    }
    services.runMainQueue();
    if (!services.loaded || !services.loaded->splatBuf || !sceneFromLoad(services, *services.loaded, scene))
      return failure("no scene");
    // Every decode turns a splat it cannot draw into the empty record; a scene of nothing else
    // would show an empty view as if it had loaded.
    const auto empty = [](const Splat& splat) {
      static const Splat kEmpty{};
      return std::memcmp(&splat, &kEmpty, sizeof(Splat)) == 0;
    };
    if (std::all_of(scene.splats.begin(), scene.splats.end(), empty)) {
      return failure("no splat of the file can be drawn: every one has values that are not finite or out of range");
    }
    const std::shared_ptr<GpuBuffer> deviceSplats = services.loaded->splatBuf;  // for the sky
    scene.nonFiniteSplats = services.loaded->nonFiniteSplats;
    scene.fileCount = services.cappedFileCount.value_or(static_cast<std::int64_t>(scene.splats.size()));
    std::optional<compute::Kernel> generateSky = library.makeKernel("generateSkyTexture");
    const auto* device = dynamic_cast<const DeviceBuffer*>(deviceSplats.get());
    scene.sky = makeSkyTexture(services.queue(), generateSky ? &*generateSky : nullptr,
                               device ? &device->device : nullptr,
                               static_cast<std::int64_t>(scene.splats.size()), 1024, 512, base::diagnosticStream());
    if (!scene.sky) base::writeDiagnostic("Failed to generate sky texture.");
  } catch (const std::exception& e) {
    ViewerLoadFailure failed = failure(e.what());
    const auto* platform = dynamic_cast<const PlatformError*>(&e);
    failed.message = std::string(
        loadFailureText(false, platform ? platform->domain() : "", platform ? platform->code() : 0).message);
    return failed;
  }
  return scene;
}

}  // namespace nimbrel
