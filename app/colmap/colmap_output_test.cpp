#include "app/colmap/colmap_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::colmap {
namespace {

TEST(ColmapOutput, CleaningAndProgressOfOneLine) {
  const struct {
    std::string line;
    std::optional<std::string> cleaned;
    std::optional<double> fraction;
  } cases[] = {
      // glog prefixes: a hexadecimal id after "0x" (4.x) and the decimal id of 3.8.
      {"I20240102 10:11:12.123456 0x16b0f3000 feature_extraction.cc:257] Processed file [12/48]",
       "Processed file [12/48]", 0.25},
      {"I20261214 09:38:52.440383 21323 block_sparse_matrix.cc:80] Matching block [2/4]",
       "Matching block [2/4]", 0.5},
      {"W20240102 10:11:12.1 0xABC misc.cc:1]   spaced  ", "spaced", std::nullopt},
      {"Elapsed time: 0.123 [minutes]", "Elapsed time: 0.123 [minutes]", std::nullopt},
      {"\x1b[1;32mProcessed file [1/4]\x1b[0m", "Processed file [1/4]", 0.25},
      {"Matching 3/0 done 40%", "Matching 3/0 done 40%", 0.4},
      {"ratio 1.5/2", "ratio 1.5/2", std::nullopt},
      {"blocks 10/20/30", "blocks 10/20/30", 0.5},
      {"load 150%", "load 150%", 1.0},
      {"load 12.5 %", "load 12.5 %", 0.125},
      {"x 99999999999999999999/5 y", "x 99999999999999999999/5 y", std::nullopt},
      {"\x1b[0m   \x1b[2K  ", std::nullopt, std::nullopt},
      {"Usage: colmap feature_extractor", std::nullopt, std::nullopt},
      {"--database_path arg", std::nullopt, std::nullopt},
      {"COLMAP 3.8 -- Structure-from-Motion", std::nullopt, std::nullopt},
      {"Available commands:", std::nullopt, std::nullopt},
      {"-h [ --help ]", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto cleaned = cleanColmapOutputLine(c.line);
    EXPECT_EQ(cleaned, c.cleaned) << c.line;
    if (cleaned) {
      EXPECT_EQ(colmapProgressFraction(*cleaned), c.fraction) << c.line;
    }
  }
}

TEST(ColmapOutput, LongLinesAreShortenedByUserPerceivedCharacters) {
  EXPECT_EQ(cleanColmapOutputLine(std::string(96, 'a')), std::string(96, 'a'));
  EXPECT_EQ(cleanColmapOutputLine(std::string(200, 'b')), std::string(93, 'b') + "...");
  // "e" with a combining acute accent is one character of two code points.
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "e\xcc\x81";
  std::string expected;
  for (int i = 0; i < 93; ++i) expected += "e\xcc\x81";
  EXPECT_EQ(cleanColmapOutputLine(accented), expected + "...");
}

TEST(ColmapOutput, ElapsedText) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "0s"},         {0.4, "0s"},          {-3, "0s"},          {59.4, "59s"},
               {59.5, "1m 00s"},  {125, "2m 05s"},      {3599.6, "1h 00m"},  {3900, "1h 05m"},
               {90061, "25h 01m"}};
  for (const auto& c : cases) EXPECT_EQ(colmapElapsedText(c.seconds), c.text) << c.seconds;
}

TEST(ColmapOutput, LogTextTurnsCarriageReturnsIntoLineFeedsAndDropsEscapes) {
  EXPECT_EQ(colmapLogText("a\r\nb\x1b[32m c\rd"), "a\n\nb c\nd");
  EXPECT_EQ(colmapLogText("I20240102 10:11:12.1 0xA x.cc:1] kept\n"),
            "I20240102 10:11:12.1 0xA x.cc:1] kept\n");
}

TEST(ColmapOutputTracker, KeepsTheLatestCompleteLine) {
  ColmapOutputTracker tracker;
  tracker.append("1/10\r2/10\r3/10");
  EXPECT_EQ(tracker.latestDetail(), (ColmapOutputDetail{"2/10", 0.2}));
  tracker.append("0\r\n");  // the pending "3/10" is completed as "3/100"
  EXPECT_EQ(tracker.latestDetail(), (ColmapOutputDetail{"3/100", 0.03}));
  tracker.append("Usage: ignored\n\n");
  EXPECT_EQ(tracker.latestDetail(), (ColmapOutputDetail{"3/100", 0.03}));
  tracker.append("Loading database\n");  // a line without a count replaces one with it
  EXPECT_EQ(tracker.latestDetail(), (ColmapOutputDetail{"Loading database", std::nullopt}));
}

// A pipe read may end anywhere, and a file name may hold any bytes: each line is read from its
// own bytes, invalid ones replaced, and no read costs the lines around it.
TEST(ColmapOutputTracker, LinesAreAssembledFromBytesAndDecodedOneByOne) {
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    ColmapOutputDetail count;
  } cases[] = {
      {"a read that ends inside a character",
       {"Processed file [4/46] caf\xC3", "\xA9.jpg\nProcessed file [5/46]\n"},
       {"Processed file [5/46]", 5.0 / 46}},
      {"a Latin-1 byte in a file name", {"Processed file [4/46] caf\xE9.jpg\n"},
       {"Processed file [4/46] caf" + replacement + ".jpg", 4.0 / 46}},
      {"a bad line among good ones", {"Processed file [4/46]\nbad \xFF\nProcessed file [6/46]\n"},
       {"Processed file [6/46]", 6.0 / 46}},
  };
  for (const auto& c : cases) {
    ColmapOutputTracker tracker;
    for (const auto& chunk : c.chunks) tracker.append(chunk);
    EXPECT_EQ(tracker.latestCount(), c.count) << c.name;
  }
}

// A COLMAP that never ends a line is not kept without bound: past the limit the line is dropped
// whole, up to its end, and the next line is read as usual.
TEST(ColmapOutputTracker, ALineLongerThanTheLimitIsDroppedWhole) {
  ColmapOutputTracker tracker;
  tracker.append("Processed file [1/4]\nProcessed file [3/4] ");
  const std::string piece(64 * 1024, 'x');
  for (std::size_t sent = 0; sent <= colmapOutputLineLimit; sent += piece.size()) {
    tracker.append(piece);
    EXPECT_LE(tracker.pendingBytes(), colmapOutputLineLimit);
  }
  EXPECT_FALSE(tracker.append("\n"));  // the end of the long line
  EXPECT_EQ(tracker.pendingBytes(), 0u);
  EXPECT_EQ(tracker.latestCount(), (ColmapOutputDetail{"Processed file [1/4]", 0.25}));
  EXPECT_TRUE(tracker.append("Processed file [2/4]\n"));
  EXPECT_EQ(tracker.latestCount(), (ColmapOutputDetail{"Processed file [2/4]", 0.5}));
}

TEST(ColmapOutputTracker, DetailLinesOfCOLMAP38KeepTheCountedLine) {
  ColmapOutputTracker tracker;
  tracker.append(
      "Processed file [3/6]\n"
      "  Name:            view-003.jpg\n"
      "  Dimensions:      320 x 240\n"
      "  Features:        490\n");
  EXPECT_EQ(tracker.latestDetail(), (ColmapOutputDetail{"Processed file [3/6]", 0.5}));
  tracker.append("Elapsed time: 0.005 [minutes]\n");
  EXPECT_EQ(tracker.latestDetail(),
            (ColmapOutputDetail{"Elapsed time: 0.005 [minutes]", std::nullopt}));
  tracker.append("  => No good initial image pair found.\n");  // no count before it
  EXPECT_EQ(tracker.latestDetail(),
            (ColmapOutputDetail{"=> No good initial image pair found.", std::nullopt}));
}

// With the logging prefix the detail lines are not indented once it is cut off, so they replace
// the counted line as the latest detail; the latest count is kept apart for the bar.
TEST(ColmapOutputTracker, TheLatestCountOutlivesThePrefixedDetailLines) {
  ColmapOutputTracker tracker;
  EXPECT_FALSE(tracker.append("I20251216 01:02:03.000001 0x7f3a feature_extraction.cc:100] Loading database\n"));
  EXPECT_EQ(tracker.latestCount(), std::nullopt);
  EXPECT_TRUE(tracker.append(
      "I20251216 01:02:03.123456 0x7f3a feature_extraction.cc:257] Processed file [40/46]\n"
      "I20251216 01:02:03.123457 0x7f3a feature_extraction.cc:258]   Name:            f-040.jpg\n"));
  EXPECT_FALSE(tracker.append(
      "I20251216 01:02:03.123458 0x7f3a feature_extraction.cc:260]   Features:        812\n"));
  EXPECT_EQ(tracker.latestDetail(), (ColmapOutputDetail{"Features:        812", std::nullopt}));
  EXPECT_EQ(tracker.latestCount(), (ColmapOutputDetail{"Processed file [40/46]", 40.0 / 46}));
}

}  // namespace
}  // namespace nimbrel::colmap
