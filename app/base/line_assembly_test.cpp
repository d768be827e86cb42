#include "app/base/line_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/base/utf8.h"

namespace nimbrel::base {
namespace {

// However a pipe cuts the bytes, the same lines come out; a line past the limit goes whole, up
// to its end, and what waits for an end never grows past the limit.
TEST(LineAssembler, ReadsCutTheSameLinesAndLongLinesGoWhole) {
  constexpr std::size_t limit = 8;
  const auto bytewise = [](std::string_view text) {
    std::vector<std::string> chunks;
    for (const char c : text) chunks.emplace_back(1, c);
    return chunks;
  };
  const struct {
    const char* name;
    const char* ends;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string rest;
  } cases[] = {
      {"cut inside a line", "\n", {"ab", "c\nd", "e\n"}, {"abc", "de"}, ""},
      {"cut inside a character", "\n", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}, ""},
      {"byte by byte", "\n", bytewise("a\n\nbc\nd"), {"a", "", "bc"}, "d"},
      {"a carriage return ends a line where asked", "\r\n", {"1/3\r2/3\r\n"}, {"1/3", "2/3", ""}, ""},
      {"and stays in the line elsewhere", "\n", {"1/3\r2/3\n"}, {"1/3\r2/3"}, ""},
      {"a line at the limit is kept", "\n", {"abcd", "efgh", "\n"}, {"abcdefgh"}, ""},
      {"one byte over goes, across reads", "\n", {"abcd", "efgh", "i", "jk\nnext\n"}, {"next"}, ""},
      {"one byte over goes, in one read", "\n", {"abcdefghi\nnext\n"}, {"next"}, ""},
      {"an unended line over the limit leaves nothing", "\n", {"ok\nabcdefgh", "ij"}, {"ok"}, ""},
  };
  for (const auto& c : cases) {
    LineAssembler assembler(limit, c.ends);
    std::vector<std::string> lines;
    for (const auto& chunk : c.chunks) {
      assembler.append(chunk, [&](std::string_view line) { lines.emplace_back(line); });
      EXPECT_LE(assembler.pendingBytes(), limit) << c.name;
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(assembler.takeRest(), c.rest) << c.name;
    EXPECT_EQ(assembler.pendingBytes(), 0u) << c.name;
  }
}

// However a pipe cuts the bytes, each line keeps its first `limit` bytes and a note of what went
// stands where it was cut, before the line's end; an unended last line gets its note at the end.
TEST(LineLimiter, KeepsTheHeadOfEachLongLineAndNotesWhatWent) {
  constexpr std::size_t limit = 4;
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::string kept;
  } cases[] = {
      {"short lines pass whole", {"ab\ncd", "\r\n", "e"}, "ab\ncd\r\ne"},
      {"a line at the limit passes, across reads", {"ab", "cd", "\nx"}, "abcd\nx"},
      {"one byte over", {"abcde\nok\n"}, "abcd[1]\nok\n"},
      {"over the limit across reads", {"abc", "def", "gh", "\rok"}, "abcd[4]\rok"},
      {"the end comes in a read of its own", {"abcdef", "\n"}, "abcd[2]\n"},
      {"two long lines in one read", {"ab\nabcdefg\nabcdefgh\nz"}, "ab\nabcd[3]\nabcd[4]\nz"},
      {"byte by byte", {"a", "b", "c", "d", "e", "f", "\n", "g"}, "abcd[2]\ng"},
      {"an unended long line is noted at the end", {"ok\nabc", "defghij"}, "ok\nabcd[6]"},
  };
  for (const auto& c : cases) {
    LineLimiter limiter(limit, "\r\n",
                        [](std::uint64_t leftOut) { return "[" + std::to_string(leftOut) + "]"; });
    std::string kept;
    const auto write = [&](std::string_view bytes) { kept.append(bytes); };
    for (const auto& chunk : c.chunks) limiter.append(chunk, write);
    limiter.finish(write);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// A character that the limit falls in goes whole with the rest of its line: the head keeps only
// whole characters, and the note counts the character's bytes among those left out. Every
// length of character, at every place across the limit, however the reads cut the bytes.
TEST(LineLimiter, TheCutNeverSplitsACharacter) {
  constexpr std::size_t limit = 8;
  const auto note = [](std::uint64_t leftOut) { return "[" + std::to_string(leftOut) + "]"; };
  for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    // `before`: the line's bytes ahead of the character; the character starts `limit - before`
    // bytes before the limit.
    for (std::size_t before = limit - character.size() - 1; before <= limit + 1; ++before) {
      const std::string line = std::string(before, 'x') + character + "yz";
      // Where the character fits, the bytes after it fill the head up to the limit; where the
      // limit falls in it, the head ends before it.
      const std::size_t head = before + character.size() <= limit ? limit : std::min(before, limit);
      const std::string expected =
          line.substr(0, head) + (line.size() > head ? note(line.size() - head) : "") + "\nok\n";
      const std::string output = line + "\nok\n";
      std::vector<std::vector<std::string>> readings = {{output}, {}};
      for (const char c : output) readings[1].emplace_back(1, c);
      for (std::size_t at = 1; at < output.size(); ++at) {
        readings.push_back({output.substr(0, at), output.substr(at)});
      }
      for (const auto& chunks : readings) {
        LineLimiter limiter(limit, "\r\n", note);
        std::string written;
        const auto write = [&](std::string_view bytes) { written.append(bytes); };
        for (const auto& chunk : chunks) limiter.append(chunk, write);
        limiter.finish(write);
        ASSERT_EQ(written, expected) << character.size() << "-byte character after " << before << " bytes, read in "
                                     << chunks.size() << " pieces starting " << chunks.front().size();
      }
      // A line that never ends is cut the same, its note at the end; one that ends at the limit
      // waits for nothing.
      LineLimiter limiter(limit, "\r\n", note);
      std::string written;
      const auto write = [&](std::string_view bytes) { written.append(bytes); };
      limiter.append(line, write);
      limiter.finish(write);
      EXPECT_EQ(written, line.substr(0, head) + (line.size() > head ? note(line.size() - head) : ""));
    }
  }
}

TEST(DecodeUtf8Lossy, ReplacesEachByteThatStartsNoCharacter) {
  EXPECT_EQ(decodeUtf8Lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(decodeUtf8Lossy("Latin-1 caf\xE9.jpg"), "Latin-1 caf\xEF\xBF\xBD.jpg");
  EXPECT_EQ(decodeUtf8Lossy("cut \xE2\x82"), "cut \xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace nimbrel::base
