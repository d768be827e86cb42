// Holds a head reader to the contract on a file's bytes: a prefix answers as the whole file does or
// asks for more, and a reader fed what it asks for comes to the whole file's answer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/head-read/head_answer.h"
#include "platform/head-read/head_source.h"

namespace headread::testing {

// An answer with its value said in words, so answers of every format compare alike.
using TextAnswer = HeadAnswer<std::string>;

template <class Value, class Describe>
TextAnswer asText(const HeadAnswer<Value>& answer, Describe describe) {
  if (answer.kind == HeadAnswer<Value>::Kind::value) return TextAnswer::found(describe(answer.value));
  if (answer.kind == HeadAnswer<Value>::Kind::refused) return TextAnswer::refusal(answer.reason);
  return TextAnswer::needs(answer.neededBytes);
}

inline std::string text(const TextAnswer& answer) {
  if (answer.kind == TextAnswer::Kind::value) return answer.value;
  if (answer.kind == TextAnswer::Kind::refused) return "refused: " + answer.reason;
  return "needs " + std::to_string(answer.neededBytes);
}

// A source that counts the bytes read from it.
class CountingSource final : public HeadSource {
 public:
  explicit CountingSource(HeadSource& source) : source_(source) {}
  std::uint64_t fileBytes() const override { return source_.fileBytes(); }
  std::uint64_t heldBytes() const override { return source_.heldBytes(); }
  std::size_t read(std::uint64_t offset, std::span<char> out) override {
    const std::size_t got = source_.read(offset, out);
    bytesRead += got;
    return got;
  }
  std::uint64_t bytesRead = 0;

 private:
  HeadSource& source_;
};

// What `read` answers of the whole of `file` (never that it needs more), after holding every prefix
// of the lengths in `cuts` (those shorter than the file) to that answer or to asking for more than
// it holds and no more than the file, and a prefix grown from nothing as the reader asks to it.
inline std::string expectPrefixesAnswerAsWhole(std::string_view file, const std::function<TextAnswer(HeadSource&)>& read,
                                               std::vector<std::uint64_t> cuts = {}) {
  MemoryHeadSource whole(file);
  const TextAnswer answer = read(whole);
  EXPECT_NE(answer.kind, TextAnswer::Kind::needMore) << text(answer);
  const std::uint64_t size = file.size();
  for (const std::uint64_t standard : std::initializer_list<std::uint64_t>{0, 1, 9, 100, 4096, 65536, 1 << 20, size / 2, size - 1}) {
    cuts.push_back(standard);
  }
  for (const std::uint64_t cut : cuts) {
    if (cut >= size) continue;
    MemoryHeadSource head(file.substr(0, cut), size);
    const TextAnswer part = read(head);
    if (part.kind == TextAnswer::Kind::needMore) {
      EXPECT_GT(part.neededBytes, cut);
      EXPECT_LE(part.neededBytes, size) << "from " << cut << " bytes";
    } else {
      EXPECT_EQ(text(part), text(answer)) << "from " << cut << " bytes";
    }
  }
  std::uint64_t held = 0;
  TextAnswer fed = TextAnswer::needs(0);
  // A hang guard: a reader asks at least twice as much each time.
  for (int ask = 0; ask < 64 && fed.kind == TextAnswer::Kind::needMore; ++ask) {
    held = std::min<std::uint64_t>(std::max(held, fed.neededBytes), size);
    MemoryHeadSource head(file.substr(0, held), size);
    fed = read(head);
  }
  EXPECT_EQ(text(fed), text(answer)) << "fed as asked, through " << held << " bytes";
  return text(answer);
}

}  // namespace headread::testing
