#include "tools/splat-shot/splat_shot.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include "app/renderer/presenter/cpu_depth_order.h"
#include "app/renderer/presenter/splat_presenter.h"
#include "app/renderer/quality_levels.h"
#include "app/renderer/splat_scene_load.h"
#include "app/viewers/splat/file_scene_loader.h"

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

int runSplatShot(const ShotOptions& options) {
  ViewerLoadResult loaded = loadSceneFile(options.file);
  if (const auto* failed = std::get_if<ViewerLoadFailure>(&loaded)) {
    std::cout << "Error loading splats: " << (failed->detail.empty() ? failed->message : failed->detail) << "\n";
    return 1;
  }
  ViewerScene& scene = std::get<ViewerScene>(loaded);
  const auto splatCount = static_cast<std::int64_t>(scene.splats.size());
  if (scene.fileCount > splatCount)
    std::cout << "The scene was capped: " << splatCount << " of " << scene.fileCount << " splats kept.\n";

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
