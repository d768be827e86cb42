// What every splat file reader says of a file that holds less than its header declares, or
// nothing at all: one text for every format and every program (the viewer, splat-dump, splat-shot
// and rad-convert), so one file gets one reason whichever reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel {

inline constexpr std::string_view kEmptyFileText = "the file is empty";

// "the file is cut short: its header declares N bytes, the file holds M".
inline std::string cutShortText(std::uint64_t declaredBytes, std::uint64_t fileBytes) {
  return "the file is cut short: its header declares " + std::to_string(declaredBytes) + " bytes, the file holds " +
         std::to_string(fileBytes);
}

}  // namespace nimbrel
