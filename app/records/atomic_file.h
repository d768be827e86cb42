// Whole-file writes that never leave a half-written file behind: the bytes go to a temporary
// file in the same folder, which is then renamed over the destination.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace nimbrel::records {

// Writes `bytes` to `file` atomically, replacing an older file. Throws
// std::filesystem::filesystem_error; on failure the older file (if any) is unchanged and no
// temporary file is left behind.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

// Hides a record file from file browsers. Names beginning with "nimbrelstudio-" carry no
// hidden meaning on Linux and renaming the file would break every reader, so this is a no-op
// that always succeeds; it stays a separate step so the writers keep their order.
std::error_code markFileHidden(const std::filesystem::path& file);

}  // namespace nimbrel::records
