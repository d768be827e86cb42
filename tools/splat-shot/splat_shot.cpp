/*
 * Parses the command line into options and renders one frame of a splat scene to a PNG. The run
 * builds the GL pipeline, finds the splat count, settles the camera, sorts the splats back to
 * front and grabs the frame. A RAD file with a LOD tree skips the ordinary load: its splats come
 * from a cut that depends on the eye, so the camera is settled before they are read, and its sky
 * is made here from the cut. Parse errors go back to the caller as text, while a failed run prints
 * its reason and returns 1.
 */
#include "tools/splat-shot/splat_shot.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>

#include "app/renderer/presenter/cpu_depth_order.h"
#include "app/renderer/presenter/splat_presenter.h"
#include "app/renderer/lod/quality_levels.h"
#include "app/rad/rad_chunk_source.h"
#include "app/rad/rad_paged_reading.h"
#include "app/renderer/presenter/frame_plan.h"
#include "app/renderer/load/renderer_load_services.h"
#include "app/renderer/sky/sky_texture.h"
#include "app/renderer/sort/sort_scheduling.h"
#include "app/renderer/load/splat_scene_load.h"
#include "app/shaders/shader_library.h"
#include "app/viewers/splat/file_load_services.h"
#include "app/viewers/splat/file_scene_loader.h"
#include "tools/splat-shot/rad_shot_scene.h"

namespace nimbrel {
namespace {

// Appends each comma-separated number to values. An empty piece, as in "1,,2", makes stof throw
// and so fails. Empty text succeeds with no values, which leaves the count for the caller to
// check. After a failure values may hold the pieces read so far.
bool parseFloats(const std::string& text, std::vector<float>& values) {
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    try {
      std::size_t used = 0;
      values.push_back(std::stof(part, &used));
      // stof stops quietly at the first character it cannot use: "1.5abc" yields 1.5 with 3 of 6
      // characters used, and is refused here.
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
    // An option that comes last has no value, so it misses its own branch and ends up as an
    // unknown option.
    const bool hasValue = i + 1 < args.size();
    if (arg == "--size" && hasValue) {
      const std::string value = args[++i];
      const auto x = value.find('x');
      try {
        // Thrown only to reach the catch below, so that each malformed size gets the same message.
        if (x == std::string::npos) throw std::invalid_argument("size");
        std::size_t usedW = 0, usedH = 0;
        options.width = std::stoi(value.substr(0, x), &usedW);
        options.height = std::stoi(value.substr(x + 1), &usedH);
        // Both numbers must fill their side of the x. For "800x600" x is 3, so usedW must be 3 and
        // usedH 7 - 3 - 1 = 3; "800x600px" fails.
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
    } else if (arg == "--rad-pages" && hasValue) {
      try {
        options.radPages = std::stoi(args[++i]);
      } catch (const std::exception&) {
        // Text that is no number becomes 0, so the range test below reports both cases with one
        // message.
        options.radPages = 0;
      }
      if (*options.radPages < 1) {
        error = "--rad-pages takes a page count of at least 1";
        return std::nullopt;
      }
    } else if (arg == "--camera" && hasValue) {
      std::vector<float> v;
      // Six values leave the default up vector in place; nine replace it.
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
    error = "usage: splat-shot FILE OUT.png [--size WxH] [--quality N] [--camera ex,ey,ez,tx,ty,tz[,ux,uy,uz]]"
            " [--rad-pages N]";
    return std::nullopt;
  }
  options.file = positional[0];
  options.output = positional[1];
  return options;
}

namespace {

// The RAD file's splat count when it carries a LOD tree (the shot then draws its cut), else none.
std::optional<std::int64_t> radTreeSplatCount(const std::string& file) {
  // The length test comes first because size() - 4 would wrap on a shorter name and make substr
  // throw outside the try. The match is case-sensitive, so ".RAD" goes to the ordinary load.
  if (file.size() < 4 || file.substr(file.size() - 4) != ".rad") return std::nullopt;
  try {
    LocalFileRADChunkSource source(file);
    const RADMetadataRead metadata = readRADMetadata(source);
    if (metadata.meta.lodTree) return metadata.meta.count;
  } catch (const std::exception&) {
    // The scene load reports what is wrong with the file.
  }
  return std::nullopt;
}

// The sky the renderer makes at the end of a load, from the splats the shot draws.
std::optional<SkyTexture> skyOf(const std::vector<Splat>& splats) {
  const ShaderLibrary& library = ShaderLibrary::shared();
  // An empty result is no error: the caller prints a note and draws without a sky.
  if (!library.isLoaded() || splats.empty()) return std::nullopt;
  FileLoadServices services(library);
  const std::shared_ptr<GpuBuffer> buffer = services.makeBuffer(std::as_bytes(std::span(splats)));
  // The cast gives null if the buffer is of another kind. That null, like a missing kernel, is
  // passed on to makeSkyTexture.
  const auto* device = dynamic_cast<const DeviceBuffer*>(buffer.get());
  std::optional<compute::Kernel> generateSky = library.makeKernel("generateSkyTexture");
  return makeSkyTexture(services.queue(), generateSky ? &*generateSky : nullptr, device ? &device->device : nullptr,
                        static_cast<std::int64_t>(splats.size()), 1024, 512, std::cout);
}

}  // namespace

CameraState shotStartCamera(std::int64_t splatCount) {
  CameraState state;
  // As the window's load does: the mode the renderer chose for the scene, the view kept.
  setCameraRotationMode(state, sceneCameraMode(splatCount));
  // A single frame leaves no time to ease towards the targets, so the current values are set to
  // them at once.
  state.center = state.targetCenter;
  state.cameraDistance = state.targetCameraDistance;
  state.cameraYaw = state.targetCameraYaw;
  state.cameraPitch = state.targetCameraPitch;
  state.cameraRoll = state.targetCameraRoll;
  state.cameraPosition = state.targetCameraPosition;
  return state;
}

int runSplatShot(const ShotOptions& options) {
  // The camera is settled before the scene arrives; the frame asks for it at the draw.
  FrameCamera camera;
  SplatPresenter::Hooks hooks;
  // Captured by reference: the first grab sees the default camera, and the last one sees the pose
  // set further down. The camera is declared before the presenter and so outlives it.
  hooks.camera = [&camera](double) { return camera; };
  // Delayed work is dropped, since the tool never enters Qt's event loop to run it.
  hooks.postDelayed = [](std::function<void()>, double) {};
  SplatPresenter presenter(std::move(hooks));
  // The tier factor comes from a default GpuFamilySupport, not from a probe of the machine made
  // here.
  const QualityLevel level = qualityLevel(options.quality, gpuTierFactor(GpuFamilySupport{}));
  presenter.settings.overrideRenderScale = level.renderScale;
  // The shot shows the scene as it stands once revealed: the start-up animation is over.
  presenter.animation.animationStartTime = 0;
  presenter.animation.isInitialAnimationComplete = true;
  presenter.animation.animationEndScheduled = true;
  presenter.resize(options.width, options.height);
  // The GL context and the rasteriser's threads before the scene, as in the app, whose window is
  // up before it loads: the load sizes the scene by the memory (and address space) left, and the
  // drawing's share, a gigabyte of address space on a software rasteriser, must be gone by then.
  (void)presenter.grabFramebuffer();
  // Can only be asked after the grab above, which is what gets the pipeline built.
  if (!presenter.isPipelineBuilt()) {
    std::cerr << "splat-shot: no GL pipeline: " << presenter.pipelineError() << "\n";
    return 1;
  }

  const std::optional<std::int64_t> treeCount = radTreeSplatCount(options.file);
  ViewerScene scene;
  // For a tree file the scene stays empty until the cut fills it, once the camera is known.
  if (!treeCount) {
    ViewerLoadResult loaded = loadSceneFile(options.file);
    if (const auto* failed = std::get_if<ViewerLoadFailure>(&loaded)) {
      std::cout << "Error loading splats: " << (failed->detail.empty() ? failed->message : failed->detail) << "\n";
      return 1;
    }
    scene = std::move(std::get<ViewerScene>(loaded));
  }
  // For a tree this is the count declared by the file, not the size of the cut, which does not
  // exist yet. The camera mode and the closing message both use it.
  const auto splatCount = treeCount ? *treeCount : static_cast<std::int64_t>(scene.splats.size());
  if (scene.fileCount > splatCount)
    std::cout << "The scene was capped: " << splatCount << " of " << scene.fileCount << " splats kept.\n";

  const CameraState state = shotStartCamera(splatCount);
  camera.pose = cameraPose(state);
  camera.sceneScale = state.sceneScale;
  camera.isOpenCV = state.isOpenCV;
  // Only eye, target and view are replaced; the model matrix and scene scale of the start camera
  // stay, and the sort below still applies that model.
  if (options.eye && options.target) {
    camera.pose.eye = *options.eye;
    camera.pose.target = *options.target;
    camera.pose.view = lookAt(*options.eye, *options.target, options.up);
  }
  if (treeCount) {
    // Filled just far enough for lodPixelScale, with the projection and the screen size of the
    // shot.
    Uniforms uniforms;
    const Mat4 projection = perspective(verticalFieldOfView(options.width, options.height),
                                        static_cast<float>(options.width) / static_cast<float>(options.height), 0.01f,
                                        1000.0f);
    std::copy(projection.m.begin(), projection.m.end(), uniforms.projectionMatrix);
    uniforms.screenSize[0] = static_cast<std::uint32_t>(options.width);
    uniforms.screenSize[1] = static_cast<std::uint32_t>(options.height);
    RADShotView view;
    // The cut works in the tree's coordinates, so the scene scale is divided out: at a scale of 2,
    // an eye at (4, 0, 6) becomes (2, 0, 3).
    view.eye = (1.0f / camera.sceneScale) * camera.pose.eye;
    view.budget = level.maxSplatBudget;
    view.lodQualityMultiplier = level.lodQualityMultiplier;
    view.pixelScale = lodPixelScale(uniforms);
    try {
      // Both readers throw on a bad file, which the catch below turns into the same message as a
      // failed ordinary load.
      RADShotScene cut = options.radPages ? pagedRADShotScene(options.file, *options.radPages, view)
                                          : wholeRADShotScene(options.file, view);
      if (options.radPages) {
        std::cout << "Streamed through " << *options.radPages << " pages in " << cut.cycles << " cycles ("
                  << cut.chunkEvents << " chunk loads and re-uses).\n";
      }
      scene.splats = std::move(cut.splats);
      scene.sh = std::move(cut.sh);
      scene.shDegree = cut.shDegree;
    } catch (const std::exception& error) {
      std::cout << "Error loading splats: " << error.what() << "\n";
      return 1;
    }
    // Must follow the moves above, as the sky is made from the splats of the cut.
    scene.sky = skyOf(scene.splats);
    if (!scene.sky) std::cout << "Failed to generate sky texture.\n";
  }
  // Sorted before setScene, because the splats are moved out of the scene there. The product
  // applies the model first and then the view, which gives depth as seen from the camera.
  const std::vector<DepthIndex> order = backToFrontOrder(scene.splats, camera.pose.view * camera.pose.model);

  presenter.setScene(std::move(scene.splats), std::move(scene.sh), scene.shDegree);
  // The order holds indices into the splats just handed over, so the two must come from the same
  // scene.
  presenter.setOrder(order);
  if (scene.sky) presenter.setSky(std::move(*scene.sky));
  const QImage frame = presenter.grabFramebuffer();
  // An empty grab and a failed save end alike, with the output path named.
  if (frame.isNull() || !frame.save(QString::fromStdString(options.output), "PNG")) {
    std::cerr << "splat-shot: cannot write " << options.output << "\n";
    return 1;
  }
  std::cout << "Wrote " << options.output << " (" << splatCount << " splats, "
            << order.size() << " in front of the camera)\n";
  return 0;
}

}  // namespace nimbrel
