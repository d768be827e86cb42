// A text file's lines read a piece at a time, so a model of hundreds of megabytes costs its
// longest line, not its size.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace nimbrel::colmap {

// Hands `onLine` the pieces of the file split at every line feed, in order and without the line
// feed, empty pieces kept (the piece after the last line feed too, so "a\n" gives "a" and "").
// A piece is valid only during its call. Throws std::filesystem::filesystem_error when the file
// cannot be read or is not UTF-8 (checked line by line: a line feed never lies inside a UTF-8
// character, so the file is UTF-8 exactly when each piece is); lines before the fault have been
// handed on by then.
void forEachTextLine(const std::filesystem::path& file,
                     const std::function<void(std::string_view line)>& onLine);

}  // namespace nimbrel::colmap
