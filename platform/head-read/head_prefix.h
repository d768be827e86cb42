// A head read as the file's first bytes, grown until its reader can tell what they say: a PLY's
// text header, an SPZ's gzip stream, a RAD's metadata. Every such head grows the one way
// (nextHeadBytes), within the bounds its format names.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/head-read/head_answer.h"
#include "platform/head-read/head_source.h"

namespace headread {

// A format's bounds on the prefix its head is read from: the first read, which holds most heads
// (and many whole files), and the most of the file ever read for it.
struct HeadBounds {
  std::uint64_t firstRead = 0;
  std::uint64_t limit = 0;
};

// The first bytes of a source as far as they are read, each byte read once.
class HeadPrefix {
 public:
  HeadPrefix(HeadSource& source, HeadBounds bounds) : source_(source), bounds_(bounds) {}

  std::span<const std::uint8_t> bytes() const { return held_; }
  std::uint64_t fileBytes() const { return source_.fileBytes(); }
  // Whether the prefix can grow no further: it reaches the file's end or the bound. A reader then
  // answers from it, as the whole file would: what lies past the bound is never looked at.
  bool complete() const;
  // The prefix's next length for a reader that needs `needed` bytes in all.
  std::uint64_t next(std::uint64_t needed) const;
  // Reads on through `count` bytes, or as far as the source holds them. False when the source gave
  // fewer than it holds: the file was cut short while it was read.
  bool readThrough(std::uint64_t count);

 private:
  HeadSource& source_;
  HeadBounds bounds_;
  std::vector<std::uint8_t> held_;
};

// The bytes as the head sources take them.
inline std::string_view charsOf(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The file's first `count` bytes, or as many as the source gives of them.
std::vector<std::uint8_t> readHead(HeadSource& source, std::uint64_t count);

// What `answer(prefix, complete)` says of the head of `source`, read as a prefix grown by the one
// policy within `bounds` while the reader answers that it needs more (neededBytes: the bytes in all
// it must see before it can tell). A reader must answer a complete prefix (one that ends where the
// source gave no more is taken as complete, but may still ask for more). From a source that holds
// only the file's first bytes, the answer is the file's first bytes in all to hold where the
// prefix would grow past them.
template <class Value, class Answer>
HeadAnswer<Value> answerFromPrefix(HeadSource& source, HeadBounds bounds, Answer&& answer) {
  using Result = HeadAnswer<Value>;
  HeadPrefix prefix(source, bounds);
  std::uint64_t needed = 0;
  for (;;) {
    const std::uint64_t target = prefix.next(needed);
    // A source that gives fewer bytes than it holds ends there: the reader answers from them, as
    // from a whole file, in its own words where it can.
    const bool cutShort = !prefix.readThrough(target);
    if (!cutShort && prefix.bytes().size() < target && needed > prefix.bytes().size()) return Result::needs(target);
    Result said = answer(prefix.bytes(), prefix.complete() || cutShort);
    if (said.kind != Result::Kind::needMore) return said;
    if (cutShort) return Result::refusal("the file was cut short while its head was read");
    if (prefix.complete()) throw std::logic_error("a head reader asked for more than the whole of its head");
    needed = std::max<std::uint64_t>(said.neededBytes, prefix.bytes().size() + 1);
  }
}

}  // namespace headread
