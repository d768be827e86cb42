// What both programs say of an image file they cannot read for a reason that is no header's: the
// file is empty, its picture data is damaged or cut short, or the path names something other than
// a file. The app's and the trainer's readers give these same words, so a user reads one reason
// for one file whichever program refused it.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace imagedecode {

inline constexpr std::string_view kEmptyFileReason = "the file is empty";
// The codec found the picture's data broken or ending early; a header that ends early is the
// header reader's to name.
inline constexpr std::string_view kDamagedDataReason = "its image data is damaged or cut short";

// What a path names when it is no regular file, by its st_mode: "a folder", "a FIFO (a named
// pipe)", "a socket", "a device"; empty for a regular file and for a kind without a name here.
inline std::string_view fileKindName(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO (a named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return {};
}

// The reason both programs give for an image path that names no regular file: "it is a folder";
// empty for a regular file.
inline std::string notAFileReason(mode_t mode) {
  if (S_ISREG(mode)) return {};
  const std::string_view name = fileKindName(mode);
  return name.empty() ? std::string("it is not a regular file") : "it is " + std::string(name);
}

}  // namespace imagedecode
