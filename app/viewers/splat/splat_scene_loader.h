// The seam through which the viewer loads its scene. The loader runs on a worker thread and hands
// back either the scene as the presenter takes it or the failure to show; the program decides
// which load stands behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/renderer/sky/sky_texture.h"
#include "app/splat/splat_records.h"

namespace nimbrel {

struct ViewerScene {
  std::vector<Splat> splats;
  std::vector<std::uint16_t> sh;
  int shDegree = 0;
  std::optional<SkyTexture> sky;
  std::int64_t fileCount = 0;  // the file's splats; above splats.size() when the load capped it
  bool droppedSH = false;      // the load also dropped the SH coefficients to fit
  // The splats the cap kept, where the scene holds more than those (a LOD tree's own nodes).
  std::optional<std::int64_t> keptCount;
  // Splats left out for a value that is not finite (they draw nothing); the view says so once.
  std::int64_t nonFiniteSplats = 0;
};

struct ViewerLoadFailure {
  std::string title = "Load Failed";
  std::string message = "Format not supported.";
  std::string detail;  // the error's own text
};

using ViewerLoadResult = std::variant<ViewerScene, ViewerLoadFailure>;
using SplatSceneLoader = std::function<ViewerLoadResult(const std::string& path)>;

}  // namespace nimbrel
