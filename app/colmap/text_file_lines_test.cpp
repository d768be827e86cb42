#include "app/colmap/text_file_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/colmap/colmap_test_support.h"

namespace nimbrel::colmap {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

std::vector<std::string> linesOf(const fs::path& file) {
  std::vector<std::string> lines;
  forEachTextLine(file, [&lines](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// The file is read 1 MiB at a time: lines that end on, cross or span the seams of the reads come
// whole, and the piece after the last line feed comes too.
TEST(TextFileLines, PiecesAreTheFileSplitAtEveryLineFeed) {
  constexpr std::size_t read = 1 << 20;
  const std::string spanning(2 * read + 5, 'x');
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", "", {""}},
      {"no line feed", "a", {"a"}},
      {"ends with one", "a\n", {"a", ""}},
      {"empty lines", "\n\nb", {"", "", "b"}},
      {"a line ends at the seam", std::string(read - 1, 'y') + "\nz", {std::string(read - 1, 'y'), "z"}},
      {"a line feed opens the second read", std::string(read, 'y') + "\nz", {std::string(read, 'y'), "z"}},
      {"a line over three reads", "a\n" + spanning + "\nb\n", {"a", spanning, "b", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    const auto file = scratch.path() / "t.txt";
    std::ofstream(file, std::ios::binary) << c.text;
    EXPECT_EQ(linesOf(file), c.lines);
  }
}

// A byte that is no UTF-8 is refused wherever it lies, also in a line that crosses a seam; a
// character cut by a seam is not.
TEST(TextFileLines, TextThatIsNotUtf8IsRefused) {
  constexpr std::size_t read = 1 << 20;
  ScratchFolder scratch;
  const auto file = scratch.path() / "t.txt";
  std::ofstream(file, std::ios::binary) << std::string(read - 1, 'a') << "\xc3\xa9\n";
  EXPECT_EQ(linesOf(file).front().size(), read + 1);
  for (const std::string& text : {std::string("a\xff\n"), std::string(read + 7, 'a') + "\xc3\n"}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    EXPECT_THROW(linesOf(file), fs::filesystem_error);
  }
  fs::remove(file);
  EXPECT_THROW(linesOf(file), fs::filesystem_error);
  EXPECT_THROW(linesOf(scratch.path()), fs::filesystem_error);
}

}  // namespace
}  // namespace nimbrel::colmap
