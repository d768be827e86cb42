// Which reader a splat scene file goes to: by its name's extension, and only when that names no
// kind, by its first bytes. The codes are shared by every caller, so they are fixed values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace nimbrel {

enum class SplatFileKind : int {
  splat = 0,
  spz = 1,  // every gzip-wrapped file
  ply = 2,
  sog = 3,
  ksplat = 4,
  rad = 5,
  unsupported = 6,
};

// The lower-case name of a kind ("splat", "spz", ..., "unsupported").
std::string_view splatFileKindName(SplatFileKind kind);

// From a file name's extension without the dot (empty when there is none). Never fails.
SplatFileKind detectSplatFileKind(std::string_view pathExtension);

// From the first bytes of a file (callers pass at most 4096); looks at four bytes at most.
SplatFileKind detectSplatFileKind(std::span<const std::uint8_t> contents);

// The extension as a file name gives it: the text after the last dot of the final component,
// empty when there is no dot or the name is only a leading dot and a stem (".ply").
std::string pathExtension(const std::filesystem::path& path);

// How every caller combines the two for a local file: the extension, and when that names no kind,
// the first 4096 bytes. A file that cannot be opened or read, or is no regular file (a FIFO is
// refused rather than waited on), throws std::system_error; detection
// itself never fails. (A remote address whose extension names no kind stays unsupported: callers
// use the extension alone for it.)
SplatFileKind detectSplatFileKindOfLocalFile(const std::filesystem::path& path);

}  // namespace nimbrel
