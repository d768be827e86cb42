// splat-shot: one splat file through the renderer's load, sky and GL frame into a PNG, for
// looking at a scene without the app.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/renderer/camera.h"
#include "app/renderer/presenter/cpu_depth_order.h"
#include "app/renderer/device/gpu_records.h"

namespace nimbrel {

struct ShotOptions {
  std::string file;
  std::string output;
  int width = 1280;
  int height = 800;
  int quality = 3;  // every load starts at level 3
  std::optional<Vec3> eye;
  std::optional<Vec3> target;
  Vec3 up{0, -1, 0};  // the scene's up as the renderer's start pose has it
  // A RAD file with a LOD tree is drawn as the renderer's cut for the eye; with this set, streamed
  // through at most this many pages.
  std::optional<int> radPages;
};

// Parses FILE OUT.png [--size WxH] [--quality N] [--camera ex,ey,ez,tx,ty,tz[,ux,uy,uz]] [--rad-pages N];
// none (with the
// reason in `error`) for anything else.
std::optional<ShotOptions> parseShotOptions(const std::vector<std::string>& args, std::string& error);

// The camera a shot without --camera draws from: the view the app's window comes to rest on after
// loading a scene of this many splats. The window's camera starts elsewhere and glides to its
// targets frame by frame; a shot is one settled frame, so it starts at the targets.
CameraState shotStartCamera(std::int64_t splatCount);

// Loads, draws and writes the shot; 0 on success, 1 when the load or the drawing fails.
int runSplatShot(const ShotOptions& options);

}  // namespace nimbrel
