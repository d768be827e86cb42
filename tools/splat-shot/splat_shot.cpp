#include "tools/splat-shot/splat_shot.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

#include "app/formats/mapped_file.h"
#include "app/formats/splat_file_kind.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/renderer/ksplat_scene_load.h"
#include "app/renderer/presenter/cpu_depth_order.h"
#include "app/renderer/presenter/splat_presenter.h"
#include "app/renderer/quality_levels.h"
#include "app/renderer/sky_texture.h"
#include "app/renderer/splat_scene_load.h"
#include "app/splat/pack_splat.h"
#include "app/splat/sh_coefficients.h"
#include "tools/splat-shot/shot_services.h"

namespace nimbrel {
namespace {

bool parseFloats(const std::string& text, std::vector<float>& values) {
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    try {
      std::size_t used = 0;
      values.push_back(std::stof(part, &used));
      if (used != part.size()) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

std::string extensionOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

// The renderer's records of a PLY scene read on the CPU by the export's reader; the renderer has
// no PLY load of its own to go through.
ShotScene readPlyScene(const std::string& path) {
  const MappedFile file(path);
  const RADReadScene read = RADPLYDecoder::decode(file.bytes());
  ShotScene scene;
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
bool sceneFromLoad(ShotServices& services, const LoadedScene& loaded, ShotScene& scene) {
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
  scene.deviceSplats = loaded.splatBuf;
  return true;
}

}  // namespace

std::optional<ShotOptions> parseShotOptions(const std::vector<std::string>& args, std::string& error) {
  ShotOptions options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool hasValue = i + 1 < args.size();
    if (arg == "--size" && hasValue) {
      const std::string value = args[++i];
      const auto x = value.find('x');
      try {
        if (x == std::string::npos) throw std::invalid_argument("size");
        std::size_t usedW = 0, usedH = 0;
        options.width = std::stoi(value.substr(0, x), &usedW);
        options.height = std::stoi(value.substr(x + 1), &usedH);
        if (usedW != x || usedH != value.size() - x - 1) throw std::invalid_argument("size");
      } catch (const std::exception&) {
        error = "--size takes WxH";
        return std::nullopt;
      }
      if (options.width < 1 || options.height < 1 || options.width > 16384 || options.height > 16384) {
        error = "--size takes WxH between 1 and 16384";
        return std::nullopt;
      }
    } else if (arg == "--quality" && hasValue) {
      try {
        options.quality = std::stoi(args[++i]);
      } catch (const std::exception&) {
        error = "--quality takes a level from 1 to 5";
        return std::nullopt;
      }
    } else if (arg == "--camera" && hasValue) {
      std::vector<float> v;
      if (!parseFloats(args[++i], v) || (v.size() != 6 && v.size() != 9)) {
        error = "--camera takes ex,ey,ez,tx,ty,tz[,ux,uy,uz]";
        return std::nullopt;
      }
      options.eye = Vec3{v[0], v[1], v[2]};
      options.target = Vec3{v[3], v[4], v[5]};
      if (v.size() == 9) options.up = Vec3{v[6], v[7], v[8]};
    } else if (arg.rfind("--", 0) == 0) {
      error = "unknown option " + arg;
      return std::nullopt;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    error = "usage: splat-shot FILE OUT.png [--size WxH] [--quality N] [--camera ex,ey,ez,tx,ty,tz[,ux,uy,uz]]";
    return std::nullopt;
  }
  options.file = positional[0];
  options.output = positional[1];
  return options;
}

std::optional<ShotScene> loadShotScene(const std::string& file, std::string& error) {
  const ShaderLibrary& library = ShaderLibrary::shared();
  if (!library.isLoaded()) {
    error = "no shader library: " + library.loadError();
    return std::nullopt;
  }
  ShotScene scene;
  try {
    ShotServices services(library);
    const SplatFileKind kind = detectSplatFileKind(extensionOf(file));
    if (kind == SplatFileKind::ply) {
      scene = readPlyScene(file);
      scene.deviceSplats = services.makeBuffer(std::as_bytes(std::span(scene.splats)));
    } else if (kind == SplatFileKind::splat || kind == SplatFileKind::ksplat) {
      if (kind == SplatFileKind::splat) {
        SplatLoadOptions load;
        load.wait = [](std::chrono::nanoseconds) {};
        loadSplatRecords(services, file, load);
      } else {
        KSplatLoadOptions load;
        load.wait = [](std::chrono::nanoseconds) {};
        loadKSplat(services, file, load);
      }
      services.runMainQueue();
      if (!services.loaded || !services.loaded->splatBuf || !sceneFromLoad(services, *services.loaded, scene)) {
        error = "no scene";
        return std::nullopt;
      }
    } else {
      error = "Format not supported.";
      return std::nullopt;
    }
    std::optional<compute::Kernel> generateSky = library.makeKernel("generateSkyTexture");
    const auto* device = dynamic_cast<const DeviceBuffer*>(scene.deviceSplats.get());
    scene.sky = makeSkyTexture(services.queue(), generateSky ? &*generateSky : nullptr,
                               device ? &device->buffer : nullptr,
                               static_cast<std::int64_t>(scene.splats.size()), 1024, 512, std::cout);
    if (!scene.sky) std::cout << "❌ Failed to generate sky texture.\n";
    scene.deviceSplats.reset();  // the device copy served the sky; the draw takes the records
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
  return scene;
}

int runSplatShot(const ShotOptions& options) {
  std::string error;
  std::optional<ShotScene> loaded = loadShotScene(options.file, error);
  if (!loaded) {
    std::cout << "Error loading splats: " << error << "\n";
    return 1;
  }
  ShotScene& scene = *loaded;
  const auto splatCount = static_cast<std::int64_t>(scene.splats.size());

  CameraState state;
  state.cameraRotationMode = sceneCameraMode(splatCount);
  FrameCamera camera;
  camera.pose = cameraPose(state);
  camera.sceneScale = state.sceneScale;
  camera.isOpenCV = state.isOpenCV;
  if (options.eye && options.target) {
    camera.pose.eye = *options.eye;
    camera.pose.target = *options.target;
    camera.pose.view = lookAt(*options.eye, *options.target, options.up);
  }
  const std::vector<DepthIndex> order = backToFrontOrder(scene.splats, camera.pose.view * camera.pose.model);

  SplatPresenter::Hooks hooks;
  hooks.camera = [camera](double) { return camera; };
  hooks.postDelayed = [](std::function<void()>, double) {};
  SplatPresenter presenter(std::move(hooks));
  presenter.settings.overrideRenderScale =
      qualityLevel(options.quality, gpuTierFactor(GpuFamilySupport{})).renderScale;
  presenter.settings.enableLodRenderingPath = false;
  // The shot shows the scene as it stands once revealed: the start-up animation is over.
  presenter.animation.animationStartTime = 0;
  presenter.animation.isInitialAnimationComplete = true;
  presenter.animation.animationEndScheduled = true;
  presenter.resize(options.width, options.height);
  presenter.setScene(std::move(scene.splats), std::move(scene.sh), scene.shDegree);
  presenter.setOrder(order);
  if (scene.sky) presenter.setSky(std::move(*scene.sky));
  const QImage frame = presenter.grabFramebuffer();
  if (!presenter.isPipelineBuilt()) {
    std::cerr << "splat-shot: no GL pipeline: " << presenter.pipelineError() << "\n";
    return 1;
  }
  if (frame.isNull() || !frame.save(QString::fromStdString(options.output), "PNG")) {
    std::cerr << "splat-shot: cannot write " << options.output << "\n";
    return 1;
  }
  std::cout << "Wrote " << options.output << " (" << splatCount << " splats, "
            << order.size() << " in front of the camera)\n";
  return 0;
}

}  // namespace nimbrel
