// libFuzzer target for the header reader the budget reads before any decode: any bytes give a
// picture, a refusal or a request for more, never a read past the data; and a prefix of them
// (its length taken from the last byte) never answers otherwise than the whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/image-decode/image_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  headread::MemoryHeadSource whole(bytes);
  const imagedecode::ImageHeaderAnswer answer = imagedecode::answerImageHeader(whole);
  if (answer.kind == imagedecode::ImageHeaderAnswer::Kind::needMore) std::abort();
  if (size == 0) return 0;
  const std::size_t cut = size * data[size - 1] / 256;
  headread::MemoryHeadSource head(bytes.substr(0, cut), size);
  const imagedecode::ImageHeaderAnswer prefix = imagedecode::answerImageHeader(head);
  if (prefix.kind == imagedecode::ImageHeaderAnswer::Kind::needMore) {
    if (prefix.neededBytes <= cut || prefix.neededBytes > size) std::abort();
    return 0;
  }
  if (prefix.kind != answer.kind || (answer.kind == imagedecode::ImageHeaderAnswer::Kind::value && !(prefix.value == answer.value))) {
    std::abort();
  }
  return 0;
}
