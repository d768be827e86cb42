// Finding the installed COLMAP and asking it what it offers: its version banner and the
// sub-commands and options its help texts list.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/tasks/cancel_token.h"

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

// Every probe below is blocking and takes a cancel: a raised cancel ends the child it runs
// (SIGTERM to its group, sent by the cancel itself) and starts no other, and the probe answers as
// for a COLMAP that does not answer.

// The first candidate that is an executable file, answers "-h" with status 0 and UTF-8 text,
// and names a version of at least minimumColmapVersion. COLMAP's own log files go to
// `glogFolder`.
std::optional<std::filesystem::path> locateColmapExecutableAmong(
    const std::vector<std::filesystem::path>& candidates, const std::filesystem::path& glogFolder,
    const tasks::CancelToken& cancel = {});
std::optional<std::filesystem::path> locateColmapExecutable(std::string_view searchPath,
                                                            const std::filesystem::path& glogFolder,
                                                            const tasks::CancelToken& cancel = {});

// The output of "colmap -h" (or "colmap COMMAND -h"), standard output and standard error
// together; none when it cannot start, exits with another status than 0 or is not UTF-8.
// COLMAP's log files go to `glogFolder` (created when missing). Blocking until it ends or `cancel`
// is raised, which ends its process group.
std::optional<std::string> probeColmapHelp(const std::filesystem::path& executable,
                                           const std::filesystem::path& glogFolder,
                                           const std::optional<std::string>& command = {},
                                           const tasks::CancelToken& cancel = {});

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
  // False only when COLMAP said it was built without its graphical interface ("colmap gui"
  // then exits at once), so "View in COLMAP" would show nothing.
  bool hasGraphicalInterface = true;
  friend bool operator==(const ColmapCapabilities&, const ColmapCapabilities&) = default;
};
ColmapCapabilities colmapCapabilities(std::string_view helpText);

// Whether what "colmap gui -h" answered (exit status and output) says COLMAP has no graphical
// interface: a failing exit whose output says it was built without GUI support (3.8: "colmap was
// built without GUI support", 4.x: "COLMAP was built without GUI support"). Any other answer
// counts as having one: the viewer is only refused on COLMAP's own word.
bool colmapGuiAnswerSaysNoGui(int terminationStatus, std::string_view output);

// Runs "colmap gui -h": a COLMAP with a GUI prints the viewer's options and exits, one without
// exits at once saying so. The child gets the offscreen Qt platform and is ended after
// `timeout`, so a COLMAP that opened its window instead of answering neither shows nor blocks
// (it counts as having a GUI). GLOG_log_dir is `glogFolder`.
bool probeColmapGraphicalInterface(const std::filesystem::path& executable,
                                   const std::filesystem::path& glogFolder,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                   const tasks::CancelToken& cancel = {});

// The capabilities from "colmap -h" and "colmap gui -h"; none when "-h" gives no text or the
// cancel was raised.
std::optional<ColmapCapabilities> probeColmapCapabilities(const std::filesystem::path& executable,
                                                          const std::filesystem::path& glogFolder,
                                                          const tasks::CancelToken& cancel = {});

// Why "View in COLMAP" cannot open this COLMAP's viewer; none when it can.
std::optional<std::string> colmapViewerUnavailableNote(const ColmapCapabilities& capabilities);

// The note shown beside global mapping when this COLMAP cannot run it ("Needs COLMAP 4 (found
// 3.8)"); none when it can.
std::optional<std::string> globalMappingUnavailableNote(const ColmapCapabilities& capabilities);

}  // namespace nimbrel::colmap
