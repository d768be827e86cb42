/*
 * Exercises the three ways of reading a file, whole, by ranges and as a stream, on files in a
 * temporary folder. Small stretches force reads across their borders, and counting stop functions
 * show how many stretches a read asked for. The texts are running numbers, so bytes taken from a
 * wrong offset would differ from the expected ones. A large sparse file gives a stop something to
 * interrupt.
 */
#include "app/base/file_reads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "app/base/file_system.h"
#include "app/base/test_support.h"

namespace nimbrel::base {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;
using testing::writeText;

constexpr std::size_t MiB = std::size_t{1} << 20;

// A sparse file: its size costs no disk.
void makeSparse(const fs::path& file, std::uint64_t size) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A fatal assertion leaves only this helper, not the test that called it.
  ASSERT_GE(fd, 0);
  // Growing the file this way writes no data; the gap reads as zeros.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

TEST(FileReads, WhatIsNotARegularFileIsRefusedByItsPathWithoutWaiting) {
  TemporaryFolder folder;
  const fs::path& f = folder.path();
  fs::create_directory(f / "folder");
  ASSERT_EQ(::mkfifo((f / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::error_code error;
  };
  // The FIFO and the folder are refused by their kind after the open, while the missing path fails
  // in the open itself, so both routes to an error are covered.
  const Case cases[] = {
      {f / "fifo", notARegularFileError()},
      {f / "folder", std::error_code(EISDIR, std::generic_category())},
      {f / "missing", std::error_code(ENOENT, std::generic_category())},
  };
  for (const Case& c : cases) {
    // Opening a FIFO without a writer could block for ever, so the attempts run inside the hang
    // guard.
    testing::withinFifoHangGuard(f / "fifo", [&] {
      try {
        readRegularFile(c.path);
        ADD_FAILURE() << c.path << " was read whole";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), c.error) << e.what();
        // Searching backwards from position 0 can match only at the start, so the message must
        // begin with the path.
        EXPECT_EQ(std::string(e.what()).rfind(c.path.string(), 0), 0u) << e.what();
      }
      try {
        RegularFileStream stream(c.path);
        ADD_FAILURE() << c.path << " was opened as a stream";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), c.error) << e.what();
      }
      try {
        RegularFileReader reader(c.path);
        ADD_FAILURE() << c.path << " was opened for reading in ranges";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), c.error) << e.what();
      }
    });
  }
}

TEST(FileReads, WholeReadsKeepTheBytesAndTheLimit) {
  TemporaryFolder folder;
  std::string text;
  // This comes to exactly 10000 bytes: 20 for one digit, 270 for two, 3600 for three, and 1222
  // numbers of four digits with their commas. Stretches of 999 then make ten full reads and one of
  // 10.
  for (int i = 0; text.size() < 10000; ++i) text += std::to_string(i) + ",";
  writeText(folder.path() / "numbers", text);
  // Stretches that do not divide the size.
  const std::vector<std::uint8_t> bytes = readRegularFile(folder.path() / "numbers", {.stretchBytes = 999});
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
  try {
    // One byte below the size is the tightest limit that must refuse, since the check is for
    // larger than the maximum.
    readRegularFile(folder.path() / "numbers", {.maximumBytes = text.size() - 1});
    ADD_FAILURE() << "read past the maximum";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::error_code(EFBIG, std::generic_category()));
  }
}

// Ranges are read where asked, across stretches and backwards; one past the file's end is refused
// as a file cut short, by its path and how far it went.
TEST(FileReads, RangesAreReadWhereAsked) {
  TemporaryFolder folder;
  std::string text;
  for (int i = 0; text.size() < 5000; ++i) text += std::to_string(i) + ":";
  writeText(folder.path() / "numbers", text);
  int asked = 0;
  // The comma expression counts the question and answers false, so the reads run to their end
  // while `asked` records the stretches.
  const RegularFileReader reader(folder.path() / "numbers", [&asked] { return ++asked, false; }, 100);
  EXPECT_EQ(reader.size(), text.size());
  struct Range {
    std::size_t at, count;
    int stretches;
  };
  // The last number is the range's size divided by 100, rounded up: 777 bytes need 8 stretches.
  for (const Range range : {Range{0, 10, 1}, Range{1000, 777, 8}, Range{40, 3, 1}, Range{text.size() - 5, 5, 1}}) {
    std::string got(range.count, '\0');
    asked = 0;
    reader.read(range.at, got);
    EXPECT_EQ(got, text.substr(range.at, range.count)) << range.at;
    EXPECT_EQ(asked, range.stretches) << range.at;
  }
  std::string past(10, '\0');
  try {
    // The text is 5000 bytes long, so the read starts at 4996, gets 4 bytes, then finds nothing at
    // 5000. The message therefore gives 5000 of 5000.
    reader.read(text.size() - 4, past);
    ADD_FAILURE() << "read past the end";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), (folder.path() / "numbers").string() +
                                         ": the file was cut short while it was read (" + std::to_string(text.size()) +
                                         " of " + std::to_string(text.size()) + " bytes)");
  }
}

TEST(FileReads, AStreamSeeksAndReadsAsTheFileHoldsIt) {
  TemporaryFolder folder;
  std::string text;
  for (int i = 0; text.size() < 5000; ++i) text += std::to_string(i) + ";";
  writeText(folder.path() / "numbers", text);
  RegularFileStream stream(folder.path() / "numbers", {}, 100);
  // Seeking to the end and asking the position gives the size without reading a byte.
  stream.seekg(0, std::ios::end);
  EXPECT_EQ(static_cast<std::size_t>(stream.tellg()), text.size());
  struct Step {
    std::size_t at, count;
  };
  // Within one stretch, across stretches, longer than a stretch, backwards, up to the end.
  for (const Step step : {Step{0, 10}, Step{95, 10}, Step{1000, 777}, Step{40, 3}, Step{text.size() - 5, 5}}) {
    std::string got(step.count, '\0');
    // A step that came up short would leave failbit set, and seekg does nothing while it is, so
    // one failure would spread to the steps after it.
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(step.at));
    stream.read(got.data(), static_cast<std::streamsize>(step.count));
    EXPECT_EQ(got, text.substr(step.at, step.count)) << step.at;
  }
  std::string past(10, '\0');
  // The last step ended exactly at the end of the file, so nothing is left; stopped() must still
  // be false, as no stop was raised.
  stream.read(past.data(), 10);
  EXPECT_EQ(stream.gcount(), 0);
  EXPECT_FALSE(stream.stopped());
}

// The stop raised while a large file is being read ends the read at the next stretch, for a
// whole read and for a stream read alike.
TEST(FileReads, AStopRaisedDuringAReadEndsItAtTheNextStretch) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "large.jpg";
  makeSparse(file, 64 * MiB);
  int asked = 0;
  // Raised from inside the read, as a cancel from another thread lands between two stretches.
  const ReadStopRequested stopAtThirdStretch = [&asked] { return ++asked == 3; };
  EXPECT_THROW(readRegularFile(file, {.stretchBytes = MiB, .stopRequested = stopAtThirdStretch}), FileReadStopped);
  EXPECT_EQ(asked, 3);

  // Without the reset the next question would make it 4, and the stop would not be raised at all.
  asked = 0;
  RegularFileStream stream(file, stopAtThirdStretch, MiB);
  std::vector<char> whole(64 * MiB);
  stream.read(whole.data(), static_cast<std::streamsize>(whole.size()));
  // Two stretches of 1 MiB arrived before the third question ended the read.
  EXPECT_EQ(static_cast<std::size_t>(stream.gcount()), 2 * MiB);
  EXPECT_TRUE(stream.stopped());
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace nimbrel::base
