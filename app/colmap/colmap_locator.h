// Finding the installed COLMAP and asking it what it offers: its version banner and the
// sub-commands and options its help texts list.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::colmap {

struct ColmapVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  friend auto operator<=>(const ColmapVersion&, const ColmapVersion&) = default;
};

// The oldest COLMAP the runner drives (Debian 12 ships 3.8; 4.x is the version the command lines
// are written for, older ones get them mapped).
inline constexpr ColmapVersion minimumColmapVersion{3, 8, 0};

// "/usr/local/bin/colmap", "/usr/bin/colmap", then "<entry>/colmap" for every absolute entry of
// the search path, in order (empty and relative entries skipped, duplicates kept).
std::vector<std::filesystem::path> colmapExecutableCandidates(std::string_view searchPath);

// The first candidate that is an executable file, answers "-h" with status 0 and UTF-8 text,
// and names a version of at least minimumColmapVersion. COLMAP's own log files go to
// `glogFolder`. Blocking.
std::optional<std::filesystem::path> locateColmapExecutableAmong(
    const std::vector<std::filesystem::path>& candidates, const std::filesystem::path& glogFolder);
std::optional<std::filesystem::path> locateColmapExecutable(std::string_view searchPath,
                                                            const std::filesystem::path& glogFolder);

// The output of "colmap -h" (or "colmap COMMAND -h"), standard output and standard error
// together; none when it cannot start, exits with another status than 0 or is not UTF-8.
// GLOG_log_dir is set to `glogFolder` (created when missing). Blocking.
std::optional<std::string> probeColmapHelp(const std::filesystem::path& executable,
                                           const std::filesystem::path& glogFolder,
                                           const std::optional<std::string>& command = {});

std::optional<ColmapVersion> colmapVersion(std::string_view helpText);
std::optional<ColmapVersion> colmapVersionComponents(std::string_view versionText);
// Whether a line of the help text, trimmed, is exactly the command name.
bool colmapHelpListsCommand(std::string_view helpText, std::string_view command);

// "3.8" or "4.1.1": the patch number only when it is not 0, as COLMAP's banner writes it.
std::string colmapVersionText(const ColmapVersion& version);

// What the found COLMAP offers that a workspace option depends on, read from its "-h" text the
// way the mapping step reads it, so an option's note and the run agree.
struct ColmapCapabilities {
  std::optional<ColmapVersion> version;
  bool hasGlobalMapper = false;
  friend bool operator==(const ColmapCapabilities&, const ColmapCapabilities&) = default;
};
ColmapCapabilities colmapCapabilities(std::string_view helpText);

// The note shown beside global mapping when this COLMAP cannot run it ("Needs COLMAP 4 (found
// 3.8)"); none when it can.
std::optional<std::string> globalMappingUnavailableNote(const ColmapCapabilities& capabilities);

}  // namespace nimbrel::colmap
