#include "platform/head-read/head_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/head-read/head_answer.h"
#include "platform/head-read/head_prefix.h"

namespace headread {
namespace {

// An unnamed file holding `bytes`, gone when the test ends.
struct ScratchFile {
  explicit ScratchFile(const std::string& bytes) : file(std::tmpfile(), &std::fclose) {
    if (!file || ::write(fd(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("no scratch file");
    }
  }
  int fd() const { return ::fileno(file.get()); }
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file;
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

struct ToldShortRead {
  std::uint64_t offset = 0;
  std::size_t asked = 0;
  FileRead read;
};

// The file's bytes where asked, ending at the size taken at the open however the file has grown;
// a file cut short since gives fewer bytes, and its owner is told of that read to say it in its
// own words (or let the head reader say it was cut short).
TEST(FileHeadSource, ReadsWhereAskedWithinTheSizeAtTheOpen) {
  const std::string bytes = pattern(10000);
  ScratchFile scratch(bytes);
  std::optional<ToldShortRead> told;
  FileHeadSource source(scratch.fd(), 8000, [&](std::uint64_t offset, std::size_t asked, FileRead read) {
    told = ToldShortRead{offset, asked, read};
  });
  EXPECT_EQ(source.fileBytes(), 8000u);
  EXPECT_EQ(source.heldBytes(), 8000u);

  std::string out(3000, '\0');
  ASSERT_EQ(source.read(6000, out), 2000u);
  EXPECT_EQ(out.substr(0, 2000), bytes.substr(6000, 2000));
  ASSERT_EQ(source.read(8000, out), 0u);
  EXPECT_FALSE(told) << "the size at the open ends the file, and no read was cut short";

  ASSERT_EQ(::ftruncate(scratch.fd(), 7000), 0);
  ASSERT_EQ(source.read(6000, out), 1000u);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->offset, 6000u);
  EXPECT_EQ(told->asked, 2000u);
  EXPECT_EQ(told->read.count, 1000u);
  EXPECT_EQ(told->read.error, 0);

  // Without an owner's words the head reader says it: fewer bytes than the prefix holds.
  FileHeadSource plain(scratch.fd(), 8000);
  EXPECT_EQ(plain.read(6000, out), 1000u);
  HeadBounds bounds{.firstRead = 64, .limit = kMostHeadReadBytes};
  const HeadAnswer<int> cut = answerFromPrefix<int>(plain, bounds, [](std::span<const std::uint8_t> head, bool) {
    return head.size() < 7500 ? HeadAnswer<int>::needs(7500) : HeadAnswer<int>::found(1);
  });
  EXPECT_EQ(cut.kind, HeadAnswer<int>::Kind::refused);
  EXPECT_EQ(cut.reason, "the file was cut short while its head was read");
}

// The owner's error passes through the head reader; a read that fails is told with its errno.
TEST(FileHeadSource, AReadThatEndsEarlyIsThrownInItsOwnersWords) {
  ScratchFile scratch(pattern(100));
  FileHeadSource source(scratch.fd(), 200, [](std::uint64_t offset, std::size_t asked, FileRead read) {
    throw std::runtime_error("cut short at " + std::to_string(offset + read.count) + " of " +
                             std::to_string(offset + asked));
  });
  std::string out(150, '\0');
  try {
    source.read(10, out);
    ADD_FAILURE() << "read past the file's end";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cut short at 100 of 160");
  }

  const FileRead failed = readFileAt(-1, 0, out);
  EXPECT_EQ(failed.count, 0u);
  EXPECT_EQ(failed.error, EBADF);
}

// A prefix that must grow past what its source holds asks for its next length by the one growth
// policy, not for what its reader needed: twice what it held here, so a caller that holds what is
// asked reads the head in a few steps however little the reader asks for at a time.
TEST(AnswerFromPrefix, AsksForItsNextLengthPastWhatTheSourceHolds) {
  const std::string bytes = pattern(10000);
  MemoryHeadSource held(std::string_view(bytes).substr(0, 1000), bytes.size());
  const HeadBounds bounds{.firstRead = 64, .limit = kMostHeadReadBytes};
  const auto onePastTheHead = [](std::span<const std::uint8_t> head, bool) {
    return HeadAnswer<int>::needs(head.size() + 1);
  };
  const HeadAnswer<int> answer = answerFromPrefix<int>(held, bounds, onePastTheHead);
  ASSERT_EQ(answer.kind, HeadAnswer<int>::Kind::needMore);
  EXPECT_EQ(answer.neededBytes, nextHeadBytes(1000, 1001, bounds.firstRead, bounds.limit, bytes.size()));
  EXPECT_EQ(answer.neededBytes, 2000u);
}

}  // namespace
}  // namespace headread
