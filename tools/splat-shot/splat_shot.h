// splat-shot: one splat file through the renderer's load, sky and GL frame into a PNG, for
// looking at a scene without the app.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/renderer/camera.h"
#include "app/renderer/presenter/cpu_depth_order.h"
#include "app/renderer/gpu_records.h"
#include "app/renderer/renderer_services.h"
#include "app/renderer/sky_texture.h"
#include "app/splat/splat_records.h"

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
};

// Parses FILE OUT.png [--size WxH] [--quality N] [--camera ex,ey,ez,tx,ty,tz[,ux,uy,uz]]; none (with the
// reason in `error`) for anything else.
std::optional<ShotOptions> parseShotOptions(const std::vector<std::string>& args, std::string& error);

// A loaded scene as the presenter takes it: the records, the SH halves and the sky.
struct ShotScene {
  std::vector<Splat> splats;
  std::vector<std::uint16_t> sh;
  int shDegree = 0;
  std::optional<SkyTexture> sky;
  std::shared_ptr<GpuBuffer> deviceSplats;  // while loading: the splats on the device, for the sky
};

// Loads a .splat or .ksplat file through the renderer's loads, or a .ply through the export's
// reader, and generates its sky on the OpenCL device; none with the reason in `error`
// ("Format not supported." for other kinds).
std::optional<ShotScene> loadShotScene(const std::string& file, std::string& error);

// Loads, draws and writes the shot; 0 on success, 1 when the load or the drawing fails.
int runSplatShot(const ShotOptions& options);

}  // namespace nimbrel
