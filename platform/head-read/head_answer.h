// What every reader of a file's head answers, whatever the format: what the head says, a refusal
// with its reason, or how many of the file's first bytes it must hold before it can tell. One shape,
// so a caller that reads a head from a prefix grows it the same way for every format.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace headread {

template <class Value>
struct HeadAnswer {
  enum class Kind { value, refused, needMore };
  Kind kind = Kind::refused;
  Value value{};
  // For refused: said of the file ("the JPEG has no frame header").
  std::string reason{};
  // For needMore: the file's first bytes, in all, the reader must hold before it is asked again;
  // always more than it held.
  std::uint64_t neededBytes = 0;

  static HeadAnswer found(Value value) { return HeadAnswer{.kind = Kind::value, .value = std::move(value)}; }
  static HeadAnswer refusal(std::string reason) { return HeadAnswer{.kind = Kind::refused, .reason = std::move(reason)}; }
  static HeadAnswer needs(std::uint64_t bytes) { return HeadAnswer{.kind = Kind::needMore, .neededBytes = bytes}; }
};

// The one growth policy for a prefix read again and again until its reader answers: at least what
// the reader needs, at least twice what is held (a reader that asks a few bytes at a time still
// reads the file's head in a few steps), at least `firstRead`, and never past `limit` or the file.
inline std::uint64_t nextHeadBytes(std::uint64_t held, std::uint64_t needed, std::uint64_t firstRead,
                                   std::uint64_t limit, std::uint64_t fileBytes) {
  const std::uint64_t doubled = held > UINT64_MAX / 2 ? UINT64_MAX : 2 * held;
  return std::min({std::max({needed, doubled, firstRead}), limit, fileBytes});
}

}  // namespace headread
