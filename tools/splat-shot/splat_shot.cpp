#include "tools/splat-shot/splat_shot.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

#include "app/formats/splat_file_kind.h"
#include "app/renderer/ksplat_scene_load.h"
#include "app/renderer/presenter/splat_presenter.h"
#include "app/renderer/quality_levels.h"
#include "app/renderer/sky_texture.h"
#include "app/renderer/splat_scene_load.h"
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
      if (!parseFloats(args[++i], v) || v.size() != 6) {
        error = "--camera takes ex,ey,ez,tx,ty,tz";
        return std::nullopt;
      }
      options.eye = Vec3{v[0], v[1], v[2]};
      options.target = Vec3{v[3], v[4], v[5]};
    } else if (arg.rfind("--", 0) == 0) {
      error = "unknown option " + arg;
      return std::nullopt;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    error = "usage: splat-shot FILE OUT.png [--size WxH] [--quality N] [--camera ex,ey,ez,tx,ty,tz]";
    return std::nullopt;
  }
  options.file = positional[0];
  options.output = positional[1];
  return options;
}

std::vector<DepthIndex> backToFrontOrder(const std::vector<Splat>& splats, const Mat4& viewModel) {
  std::vector<std::pair<float, std::uint32_t>> depths;
  depths.reserve(splats.size());
  for (std::uint32_t i = 0; i < splats.size(); ++i) {
    const Splat& s = splats[i];
    const float depth = -transformPoint(viewModel, {s.position[0], s.position[1], s.position[2]})[2];
    if (std::isfinite(depth) && depth > 0) depths.emplace_back(depth, i);
  }
  std::stable_sort(depths.begin(), depths.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<DepthIndex> order;
  order.reserve(depths.size());
  for (const auto& [depth, index] : depths) order.push_back({0, index});
  return order;
}

int runSplatShot(const ShotOptions& options) {
  const ShaderLibrary& library = ShaderLibrary::shared();
  if (!library.isLoaded()) {
    std::cerr << "splat-shot: no shader library: " << library.loadError() << "\n";
    return 1;
  }
  ShotServices services(library);
  try {
    const SplatFileKind kind = detectSplatFileKind(extensionOf(options.file));
    if (kind == SplatFileKind::splat) {
      SplatLoadOptions load;
      load.wait = [](std::chrono::nanoseconds) {};
      loadSplatRecords(services, options.file, load);
    } else if (kind == SplatFileKind::ksplat) {
      KSplatLoadOptions load;
      load.wait = [](std::chrono::nanoseconds) {};
      loadKSplat(services, options.file, load);
    } else {
      std::cout << "Error loading splats: Format not supported.\n";
      return 1;
    }
  } catch (const std::exception& error) {
    std::cout << "Error loading splats: " << error.what() << "\n";
    return 1;
  }
  services.runMainQueue();
  if (!services.loaded || !services.loaded->splatBuf) {
    std::cout << "Error loading splats: no scene\n";
    return 1;
  }
  const LoadedScene& scene = *services.loaded;
  const auto bytes = services.readBuffer(*scene.splatBuf);
  if (!bytes) return 1;
  std::vector<Splat> splats(static_cast<std::size_t>(scene.splatCount));
  std::memcpy(splats.data(), bytes->data(), std::min(bytes->size(), splats.size() * sizeof(Splat)));
  std::vector<std::uint16_t> sh;
  if (scene.shDegree > 0 && scene.shCoefBuf) {
    if (const auto coefficients = services.readBuffer(*scene.shCoefBuf)) {
      sh.resize(coefficients->size() / 2);
      std::memcpy(sh.data(), coefficients->data(), sh.size() * 2);
    }
  }

  std::optional<compute::Kernel> generateSky = library.makeKernel("generateSkyTexture");
  const auto* device = dynamic_cast<const DeviceBuffer*>(scene.splatBuf.get());
  std::optional<SkyTexture> sky =
      makeSkyTexture(services.queue(), generateSky ? &*generateSky : nullptr,
                     device ? &device->buffer : nullptr, scene.splatCount, 1024, 512, std::cout);
  if (!sky) std::cout << "❌ Failed to generate sky texture.\n";

  CameraState state;
  state.cameraRotationMode = sceneCameraMode(scene.splatCount);
  FrameCamera camera;
  camera.pose = cameraPose(state);
  camera.sceneScale = state.sceneScale;
  camera.isOpenCV = state.isOpenCV;
  if (options.eye && options.target) {
    camera.pose.eye = *options.eye;
    camera.pose.target = *options.target;
    camera.pose.view = lookAt(*options.eye, *options.target, {0, -1, 0});
  }
  const std::vector<DepthIndex> order = backToFrontOrder(splats, camera.pose.view * camera.pose.model);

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
  presenter.setScene(std::move(splats), std::move(sh), scene.shDegree);
  presenter.setOrder(order);
  if (sky) presenter.setSky(std::move(*sky));
  const QImage frame = presenter.grabFramebuffer();
  if (!presenter.isPipelineBuilt()) {
    std::cerr << "splat-shot: no GL pipeline: " << presenter.pipelineError() << "\n";
    return 1;
  }
  if (frame.isNull() || !frame.save(QString::fromStdString(options.output), "PNG")) {
    std::cerr << "splat-shot: cannot write " << options.output << "\n";
    return 1;
  }
  std::cout << "Wrote " << options.output << " (" << scene.splatCount << " splats, "
            << order.size() << " in front of the camera)\n";
  return 0;
}

}  // namespace nimbrel
