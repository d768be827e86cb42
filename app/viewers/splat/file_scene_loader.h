// The viewer's load of a scene file, shared by the app's splat viewer windows and splat-shot:
// every format (.splat, .ply, .spz, .sog, .ksplat, .rad) through the renderer's own load, and the
// sky generated on the OpenCL device.
#pragma once

#include <string>

#include "app/viewers/splat/splat_scene_loader.h"

namespace nimbrel {

// Loads `path` as a `SplatSceneLoader` does (blocking; run it off the UI thread). A failure reads
// "Format not supported." with the error's own text as its detail; a sky that cannot be made
// leaves the scene without one.
ViewerLoadResult loadSceneFile(const std::string& path);

}  // namespace nimbrel
