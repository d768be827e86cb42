/*
 * Runs COLMAP as a child process for its help text, then turns that text into a version, a set of
 * capabilities and the notes shown to the user. The search filters candidate paths by file checks
 * first, then by a help probe, then by the version read from the banner. The capability probe asks
 * for the general help, and only when that succeeds starts a second child for the viewer. The
 * parsing functions work on plain text and start nothing. Failures to launch or wait become
 * ordinary answers here, so callers see an empty optional or a default instead of an exception.
 */
#include "app/colmap/colmap_locator.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "app/base/utf8.h"
#include "app/colmap/colmap_log_folder.h"
#include "app/colmap/icu_text.h"
#include "app/platform/process/child_process.h"

namespace nimbrel::colmap {
namespace {

// The pieces are views into `text`, so the characters behind it must outlive the result. Empty
// pieces are dropped, so "::/usr/bin:" split at ':' yields just "/usr/bin", and an empty text
// yields nothing.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find(separator);
    const auto piece = text.substr(0, at);
    // colmapExecutableCandidates calls front() on each piece without a check and relies on this
    // filter.
    if (!piece.empty()) pieces.push_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

// Compares with the six characters directly, so neither the locale nor a negative char value can
// affect the result.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The regular-file test is needed beside access(), because a directory that may be entered also
// passes X_OK. With the error_code overload a missing or unreadable path answers false instead of
// throwing.
bool isExecutableFile(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Waits for the probe's child, handing on its output; the child's group is sent SIGTERM once the
// cancel is raised (the token itself reaches the child: no thread watches it) or `timeout` (when
// given) has passed, whichever comes first.
process::ChildProcessExit waitForProbe(process::ChildProcess& child,
                                       const process::ChildProcess::OutputHandler& onOutput,
                                       const tasks::CancelToken& cancel,
                                       std::optional<std::chrono::milliseconds> timeout) {
  // Captures the child by reference. The caller owns the child, so it outlives this local hook,
  // which is gone once the wait returns.
  const tasks::CancelHook stopOnCancel(cancel.stopToken(), [&child] { child.terminate(); });
  std::optional<std::chrono::steady_clock::time_point> stopAt;
  // The timeout becomes a fixed point on the steady clock, so changes to the system time do not
  // move it. Without a timeout, `stopAt` stays empty and only the child's end or a cancel finishes
  // the wait.
  if (timeout) stopAt = std::chrono::steady_clock::now() + *timeout;
  return child.waitForExit(onOutput, stopAt);
}

}  // namespace

std::vector<std::filesystem::path> colmapExecutableCandidates(std::string_view searchPath) {
  std::vector<std::filesystem::path> candidates{"/usr/local/bin/colmap", "/usr/bin/colmap"};
  for (const auto piece : split(searchPath, ':')) {
    // A relative entry would make the choice depend on the working directory.
    if (piece.front() != '/') continue;
    candidates.push_back(std::filesystem::path(piece) / "colmap");
  }
  return candidates;
}

// Order decides, not the highest version: the first candidate to pass every check is returned and
// later ones are never started. A candidate that fails a check is skipped without a report.
std::optional<std::filesystem::path> locateColmapExecutableAmong(
    const std::vector<std::filesystem::path>& candidates, const std::filesystem::path& glogFolder,
    const tasks::CancelToken& cancel) {
  for (const auto& candidate : candidates) {
    // A cancelled probe returns no help, which looks the same as a candidate that failed. This
    // check then ends the search on the next round instead of going through the remaining paths.
    if (cancel.isCancelled()) return std::nullopt;
    if (!isExecutableFile(candidate)) continue;
    const auto help = probeColmapHelp(candidate, glogFolder, std::nullopt, cancel);
    if (!help) continue;
    const auto version = colmapVersion(*help);
    // Versions compare field by field as numbers, so 3.10 ranks above 3.8, while 3.7.9 is refused
    // because 7 < 8 decides before the patch is looked at.
    if (!version || *version < minimumColmapVersion) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> locateColmapExecutable(std::string_view searchPath,
                                                            const std::filesystem::path& glogFolder,
                                                            const tasks::CancelToken& cancel) {
  return locateColmapExecutableAmong(colmapExecutableCandidates(searchPath), glogFolder, cancel);
}

std::optional<std::string> probeColmapHelp(const std::filesystem::path& executable,
                                           const std::filesystem::path& glogFolder,
                                           const std::optional<std::string>& command,
                                           const tasks::CancelToken& cancel) {
  if (cancel.isCancelled()) return std::nullopt;
  std::error_code ignored;
  // A folder that cannot be created does not stop the probe; the child is still launched with the
  // same log environment.
  std::filesystem::create_directories(glogFolder, ignored);
  process::ChildProcessSpec spec{executable, {}, colmapLogEnvironment(glogFolder)};
  if (command) spec.arguments.push_back(*command);
  spec.arguments.push_back("-h");
  std::string output;
  try {
    auto child = process::ChildProcess::launch(spec);
    const auto exit = waitForProbe(
        *child, [&](process::OutputStream, std::string_view chunk) { output.append(chunk); }, cancel,
        std::nullopt);
    // The cancel is looked at again after the wait, since the child may have finished with status
    // 0 just as the cancel was raised, and that still has to count as no answer.
    if (exit.endedBySignal || exit.terminationStatus != 0 || cancel.isCancelled()) return std::nullopt;
  } catch (const process::ProcessLaunchError&) {
    return std::nullopt;
  } catch (const process::ProcessWaitError&) {
    // How it ended is unknown: not an answer.
    return std::nullopt;
  }
  if (!base::isValidUtf8(output)) return std::nullopt;
  return output;
}

std::optional<ColmapVersion> colmapVersion(std::string_view helpText) {
  static const IcuRegex banner("COLMAP\\s+[0-9]+(?:\\.[0-9]+){0,2}");
  const auto match = banner.firstMatch(helpText);
  if (!match) return std::nullopt;
  std::string_view text = *match;
  std::string_view last;
  // Keeps the last space-separated piece: "COLMAP 3.9.1" leaves "3.9.1". For "COLMAP\n3.7" there
  // is no space to split at, so the whole match stays and the loop below cuts it at the line break
  // to "3.7".
  for (const auto piece : split(text, ' ')) last = piece;
  // The pattern's \s also matches tabs and line breaks: take what follows the last of them.
  while (!last.empty()) {
    std::size_t at = 0;
    while (at < last.size() && !isSpace(last[at])) ++at;
    if (at == last.size()) break;
    last.remove_prefix(at + 1);
  }
  return colmapVersionComponents(last);
}

// Missing numbers count as 0, so "4" gives {4, 0, 0}, and anything after the third number is
// ignored. With no number at all there is no version.
std::optional<ColmapVersion> colmapVersionComponents(std::string_view versionText) {
  std::vector<std::int64_t> numbers;
  for (const auto piece : split(versionText, '.')) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars stops at the first character that is not a digit and reports overflow as an
    // error, so a piece counts only when it was read to its end and fits 64 bits.
    if (error == std::errc() && end == piece.data() + piece.size()) numbers.push_back(value);
  }
  if (numbers.empty()) return std::nullopt;
  return ColmapVersion{numbers[0], numbers.size() > 1 ? numbers[1] : 0,
                       numbers.size() > 2 ? numbers[2] : 0};
}

// Compares whole lines, so a longer name that starts with the command, or a sentence that mentions
// it, does not count.
bool colmapHelpListsCommand(std::string_view helpText, std::string_view command) {
  for (auto line : split(helpText, '\n')) {
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    if (line == command) return true;
  }
  return false;
}

std::string colmapVersionText(const ColmapVersion& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor);
  if (version.patch != 0) text += "." + std::to_string(version.patch);
  return text;
}

// Leaves hasGraphicalInterface at its default of true, because the general help does not settle
// it; probeColmapCapabilities fills it in from the second probe.
ColmapCapabilities colmapCapabilities(std::string_view helpText) {
  return {colmapVersion(helpText), colmapHelpListsCommand(helpText, "global_mapper")};
}

bool colmapGuiAnswerSaysNoGui(int terminationStatus, std::string_view output) {
  if (terminationStatus == 0) return false;
  // Lowercased before the search so that one phrase covers any capitalisation of "GUI". The cast
  // to unsigned char matters because std::tolower is undefined for negative values other than EOF,
  // which bytes above 127 can be.
  std::string lower(output);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("built without gui") != std::string::npos;
}

bool probeColmapGraphicalInterface(const std::filesystem::path& executable,
                                   const std::filesystem::path& glogFolder,
                                   std::chrono::milliseconds timeout,
                                   const tasks::CancelToken& cancel) {
  // True here means only that the viewer is not refused. probeColmapCapabilities checks the cancel
  // afterwards, so this placeholder does not end up in its result.
  if (cancel.isCancelled()) return true;
  std::error_code ignored;
  std::filesystem::create_directories(glogFolder, ignored);
  process::ChildProcessSpec spec{executable, {"gui", "-h"}, colmapLogEnvironment(glogFolder)};
  spec.environmentOverrides.emplace_back("QT_QPA_PLATFORM", "offscreen");
  // The size is tested before each append, so the text can pass 65536 bytes by at most one chunk.
  // Later chunks are dropped.
  std::string output;
  process::ChildProcessExit exit;
  try {
    auto child = process::ChildProcess::launch(spec);
    exit = waitForProbe(
        *child,
        [&](process::OutputStream, std::string_view chunk) {
          // The help of a COLMAP with a GUI lists every option; only the start can say there is none.
          if (output.size() < 64 * 1024) output.append(chunk);
        },
        cancel, timeout);
  } catch (const process::ProcessLaunchError&) {
    return true;
  } catch (const process::ProcessWaitError&) {
    // Not COLMAP's word that it has no GUI.
    return true;
  }
  // A child ended by the timeout's signal counts as having a GUI, whatever it printed. One that
  // catches the signal and exits by itself is judged by its status and text.
  return exit.endedBySignal || !colmapGuiAnswerSaysNoGui(exit.terminationStatus, output);
}

// The general help comes first because a COLMAP that cannot answer it has no capabilities to
// report, and the viewer probe, which may take up to 20 seconds, is then not started.
std::optional<ColmapCapabilities> probeColmapCapabilities(const std::filesystem::path& executable,
                                                          const std::filesystem::path& glogFolder,
                                                          const tasks::CancelToken& cancel) {
  const auto help = probeColmapHelp(executable, glogFolder, std::nullopt, cancel);
  if (!help) return std::nullopt;
  auto capabilities = colmapCapabilities(*help);
  capabilities.hasGraphicalInterface =
      probeColmapGraphicalInterface(executable, glogFolder, std::chrono::seconds(20), cancel);
  // Without this check a cancel during the viewer probe would return capabilities with a GUI
  // answer nobody gave.
  if (cancel.isCancelled()) return std::nullopt;
  return capabilities;
}

std::optional<std::string> colmapViewerUnavailableNote(const ColmapCapabilities& capabilities) {
  if (capabilities.hasGraphicalInterface) return std::nullopt;
  std::string found = "This COLMAP";
  if (capabilities.version) found += " (" + colmapVersionText(*capabilities.version) + ")";
  return found +
         " was built without its graphical interface, so it cannot show the sparse model. A "
         "COLMAP built with its GUI opens it here.";
}

// The listed command decides whether there is a note and the version only its wording: a COLMAP
// that lists global_mapper gets none even when its banner could not be read.
std::optional<std::string> globalMappingUnavailableNote(const ColmapCapabilities& capabilities) {
  if (capabilities.hasGlobalMapper) return std::nullopt;
  // One short line under the toggle.
  if (!capabilities.version) return std::string("Needs COLMAP's global_mapper");
  const std::string version = colmapVersionText(*capabilities.version);
  // The global mapper came with 4.0: an older COLMAP is told by its version.
  if (capabilities.version->major < 4) return "Needs COLMAP 4 (found " + version + ")";
  return "Needs global_mapper (COLMAP " + version + ")";
}

}  // namespace nimbrel::colmap
