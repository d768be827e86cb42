// How the export puts a RAD file in place: whole and atomically, never leaving a partial file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace nimbrel {

// Writes the bytes to a temporary file beside `destination`, flushes it to disk and renames it
// over the destination. Throws std::filesystem::filesystem_error; on failure the destination is
// as it was and the temporary file is gone.
void writeRADFileAtomically(const std::filesystem::path& destination,
                            std::span<const std::uint8_t> bytes);

// Copies a RAD input to the destination through a temporary file and a rename, so the old
// destination is only replaced once the copy is complete. Source and destination naming the same
// file (also through another spelling or a link) is left alone and returns false; true when
// copied. Throws std::filesystem::filesystem_error.
bool copyRADInput(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace nimbrel
