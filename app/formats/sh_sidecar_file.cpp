#include "app/formats/sh_sidecar_file.h"

#include <filesystem>

namespace nimbrel {

std::string shSidecarPath(const std::string& scenePath) {
  return std::filesystem::path(scenePath).replace_extension("shbin").string();
}

}  // namespace nimbrel
