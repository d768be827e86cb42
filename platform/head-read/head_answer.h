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
  // For needMore: how many of the file's first bytes, in all, to hold before the reader is asked
  // again; always more than it held and never more than the file. At least what the reader must see
  // to tell, and for a head read as a grown prefix (answerFromPrefix) the prefix's next length by
  // nextHeadBytes, up to twice what it held: a caller that holds what is asked reads the head in a
  // few steps, however few bytes the reader asks for at a time.
  std::uint64_t neededBytes = 0;

  static HeadAnswer found(Value value) { return HeadAnswer{.kind = Kind::value, .value = std::move(value)}; }
  static HeadAnswer refusal(std::string reason) { return HeadAnswer{.kind = Kind::refused, .reason = std::move(reason)}; }
  static HeadAnswer needs(std::uint64_t bytes) { return HeadAnswer{.kind = Kind::needMore, .neededBytes = bytes}; }
};

// The most bytes of a file any reader reads to find its head, in both programs and every format: a
// walk that seeks past segments, chunks or boxes counts the bytes it reads; a head read as the file's
// first bytes (a PLY's text header, an SPZ's gzip stream, a SOG image entry) reads no further than
// this. Heads are kilobytes, but what writers put before and in them (colour profiles, EXIF
// thumbnails, a tool's settings in PLY comments) runs to megabytes. One bound, so a file is read as
// far by every reader of it and refused by all alike when it has not said what it holds within it.
inline constexpr std::uint64_t kMostHeadReadBytes = std::uint64_t{16} << 20;

// The one growth policy for a prefix read again and again until its reader answers: at least what
// the reader needs, at least twice what is held (a reader that asks a few bytes at a time still
// reads the file's head in a few steps), at least `firstRead`, and never past `limit` or the file.
inline std::uint64_t nextHeadBytes(std::uint64_t held, std::uint64_t needed, std::uint64_t firstRead,
                                   std::uint64_t limit, std::uint64_t fileBytes) {
  const std::uint64_t doubled = held > UINT64_MAX / 2 ? UINT64_MAX : 2 * held;
  return std::min({std::max({needed, doubled, firstRead}), limit, fileBytes});
}

}  // namespace headread
