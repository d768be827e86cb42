#include "app/colmap/colmap_log_folder.h"

#include <stdlib.h>

namespace nimbrel::colmap {

std::vector<std::pair<std::string, std::string>> colmapLogEnvironment(const std::filesystem::path& folder) {
  return {{"GLOG_log_dir", folder.string()}, {"TMPDIR", folder.string()}};
}

ColmapProbeLogFolder::ColmapProbeLogFolder() {
  std::error_code error;
  const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  std::string pattern = ((error ? std::filesystem::path("/tmp") : temporary) / "nimbrel-colmap-probe-XXXXXX").string();
  // Without a folder of its own the probe still runs; its log files then land in the folder COLMAP
  // picks for itself.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ColmapProbeLogFolder::~ColmapProbeLogFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace nimbrel::colmap
