// Where COLMAP's own log files go. COLMAP logs through glog, which writes a file per run (and a
// "colmap.INFO" link) into its log folder. COLMAP 3.8 takes that folder from GLOG_log_dir; COLMAP 4
// sets glog's folder to its own --log_path option, empty unless given (and a help run reads no
// option), and glog then writes into TMPDIR. So both point at the folder, in the child's
// environment only: the app's own temporary folder keeps nothing of COLMAP's.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::colmap {

// The variables to set on top of the environment of a COLMAP child whose log files go to `folder`.
std::vector<std::pair<std::string, std::string>> colmapLogEnvironment(const std::filesystem::path& folder);

// A folder for the log files of runs nobody reads (the capability probes of the app): made in the
// temporary folder, removed with everything in it when this goes.
class ColmapProbeLogFolder {
 public:
  ColmapProbeLogFolder();
  ~ColmapProbeLogFolder();
  ColmapProbeLogFolder(const ColmapProbeLogFolder&) = delete;
  ColmapProbeLogFolder& operator=(const ColmapProbeLogFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace nimbrel::colmap
