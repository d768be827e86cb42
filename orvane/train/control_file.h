// The live control file through which a parent stops or cancels a run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvane {

enum class ControlAction { none = 0, cancel = 1, stopAndExport = 2 };

// Only this many leading bytes are read: the file holds one short word, and whatever else is
// there (a huge file, a device, a pipe) must neither stall nor grow the run.
inline constexpr std::size_t kControlFileReadLimit = 64;

// The action of a control text: its first line, trimmed of ASCII whitespace at both ends, exactly
// "cancel" or "stopAndExport"; anything else is none.
ControlAction parseControlText(std::string_view text);

// Reads the control file anew. No path, a missing or unreadable file, or anything that is not a
// regular file means none. Never writes, truncates or removes the file.
ControlAction readControlAction(const std::optional<std::filesystem::path>& controlFile);

}  // namespace orvane
