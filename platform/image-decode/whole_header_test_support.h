// Test helper: the header of a whole file in memory, as the header reader answers it from every
// byte of it (none where it refuses). Code that holds a file's first bytes only reads its header
// through a headread::HeadSource that knows the whole file's size, never through this.
#pragma once

#include <optional>
#include <string_view>

#include "platform/head-read/head_source.h"
#include "platform/image-decode/image_header.h"

namespace imagedecode::testing {

inline std::optional<ImageHeader> wholeFileHeader(std::string_view bytes) {
  headread::MemoryHeadSource source(bytes);
  const ImageHeaderAnswer answer = answerImageHeader(source);
  if (answer.kind != ImageHeaderAnswer::Kind::value) return std::nullopt;
  return answer.value;
}

}  // namespace imagedecode::testing
