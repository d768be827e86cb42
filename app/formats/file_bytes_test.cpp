#include "app/formats/file_bytes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <span>
#include <string>

#include "app/base/file_system.h"
#include "app/base/test_support.h"
#include "app/platform/errors/platform_error.h"
#include "platform/head-read/head_prefix.h"
#include "platform/image-decode/budget_wait_test_support.h"

namespace nimbrel {
namespace {

using imagedecode::testing::bytesReadByThisThread;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

class FileBytesTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (folder_.path() / name).string();
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  base::testing::TemporaryFolder folder_;
};

// A file cut short by another program between the open and the read ends the read with an error
// naming it and how far into the file it got, never with a signal, wherever the read started.
TEST_F(FileBytesTest, AFileCutShortWhileItIsReadGivesAnErrorNamingIt) {
  for (const std::uint64_t offset : {0, 30000}) {
    SCOPED_TRACE(offset);
    const std::string path = write("scene.ply", pattern(100000));
    const int fd = base::openRegularFileForReading(path);
    std::string out(100000 - offset, '\0');
    ASSERT_EQ(::truncate(path.c_str(), 40000), 0);
    try {
      readExactly(fd, offset, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}, path);
      ADD_FAILURE() << "read past the file's end";
    } catch (const PlatformError& e) {
      EXPECT_TRUE(e.is("POSIX", EIO)) << e.domain() << " " << e.code();
      EXPECT_EQ(e.message(), path + ": the file was cut short while it was read (40000 of 100000 bytes)");
    }
    ::close(fd);
  }
}

// A toy format: a header whose first eight bytes hold its own length H and the length C of the
// content after it (two little-endian u32), so the header is read in two steps as a KSplat's table
// is. A header shorter than those eight bytes is refused there.
std::uint64_t toyDeclaredBytes(std::span<const std::uint8_t> head) {
  if (head.size() < 8) return 8;
  const auto u32 = [&](int at) {
    return std::uint32_t{head[at]} | std::uint32_t{head[at + 1]} << 8 | std::uint32_t{head[at + 2]} << 16 |
           std::uint32_t{head[at + 3]} << 24;
  };
  if (u32(0) < 8) return 8;
  if (head.size() < u32(0)) return u32(0);
  return std::uint64_t{u32(0)} + u32(4);
}

std::string toyFile(std::uint32_t headerBytes, std::uint32_t contentBytes, std::size_t written) {
  std::string bytes = pattern(written);
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>(headerBytes >> (8 * i));
    bytes[4 + i] = static_cast<char>(contentBytes >> (8 * i));
  }
  return bytes;
}

// Only the header and what it declares are read, and one byte more (so a reader refusing a longer
// file still sees it longer): a file of gigabytes behind a small header costs the header's bytes.
// A file shorter than its header declares is read no further than the header: its reader refuses
// it as cut short from that. The reads are counted, not only what is shown.
TEST_F(FileBytesTest, AHeaderFirstThenOnlyWhatItDeclares) {
  constexpr std::uint64_t kSparse = 1'500'000'000;  // a hole: no disk, and never read
  // Reading the count itself, and the open, cost far less than this; every whole read far more.
  constexpr std::uint64_t kCountingSlack = 16384;
  const struct {
    const char* name;
    std::string written;
    std::uint64_t fileSize;
    std::size_t held;
  } cases[] = {
      {"gigabytes behind a small header", toyFile(16, 100, 200), kSparse, 117},
      {"a header of two reads", toyFile(70000, 10, 70100), kSparse, 70011},
      {"a refused header", toyFile(3, 100, 200), kSparse, 9},
      {"exactly the declared bytes", toyFile(16, 100, 116), 116, 116},
      {"declaring more than the file holds", toyFile(16, 2'000'000'000, 200), kSparse, 17},
      {"declaring one byte more than the file", toyFile(16, 100, 115), 115, 17},
      {"a header longer than the file", toyFile(2'000'000'000, 0, 600), kSparse, 9},
      {"smaller than the first ask", std::string("\x10\x00\x00", 3), 3, 3},
      {"empty", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("scene.toy", c.written);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.fileSize)), 0);
    const std::uint64_t before = bytesReadByThisThread();
    const FileBytes file(path, toyDeclaredBytes);
    const std::uint64_t read = bytesReadByThisThread() - before;
    EXPECT_GE(read, c.held);
    EXPECT_LE(read, c.held + kCountingSlack);
    EXPECT_EQ(file.fileSize(), c.fileSize);
    ASSERT_EQ(file.bytes().size(), c.held);
    std::string expected = c.written.substr(0, std::min(c.held, c.written.size()));
    expected.resize(c.held, '\0');  // the hole reads as zeros
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.bytes().data()), file.bytes().size()), expected);
    if (c.fileSize <= c.written.size()) {
      const auto whole = std::span(reinterpret_cast<const std::uint8_t*>(c.written.data()), c.fileSize);
      EXPECT_EQ(declaredPart(whole, toyDeclaredBytes).size(), c.held);
    }
  }
}

// A head held is read on from, not read again: what a later hold asks for of the same open file
// costs only the bytes past those held (a 1 MiB head, a part shorter than it, then the whole
// file of 3 MiB), whatever part was shown in between.
TEST_F(FileBytesTest, WhatIsHeldIsReadOnFromNotReadAgain) {
  const std::string contents = pattern(3 << 20);
  const std::string path = write("scene.bin", contents);
  const OpenedFile opened(path);
  const std::uint64_t before = bytesReadByThisThread();
  FileBytes file(opened);
  std::uint64_t headBytes = 0;
  file.holdWhatIsRead(opened, [&](headread::HeadSource& source) { headBytes = headread::readHead(source, 1 << 20).size(); });
  EXPECT_EQ(file.bytes().size(), headBytes);
  file.holdDeclared(opened, [](headread::HeadSource&) { return DeclaredAnswer::found(100); });
  EXPECT_EQ(file.bytes().size(), 101u);
  file.holdDeclared(opened, [](headread::HeadSource&) { return DeclaredAnswer::found(2 << 20); });
  EXPECT_EQ(file.bytes().size(), (2u << 20) + 1);
  file.holdWhole(opened);
  const std::uint64_t read = bytesReadByThisThread() - before;
  EXPECT_GE(read, contents.size());
  EXPECT_LE(read, contents.size() + 16384);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.bytes().data()), file.bytes().size()), contents);
}

// The bytes are the file's as it was read: cutting it short, or writing over it, afterwards
// changes nothing a reader holds (where a mapping would have ended the app at the next access).
TEST_F(FileBytesTest, TheBytesStayTheFilesAsItWasRead) {
  const std::string contents = pattern(3 * 4096 + 17);
  const std::string path = write("scene.spz", contents);
  const FileBytes file(path);
  ASSERT_EQ(::truncate(path.c_str(), 10), 0);
  write("scene.spz", "other");
  ASSERT_EQ(file.bytes().size(), contents.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.bytes().data()), file.bytes().size()), contents);
  EXPECT_TRUE(FileBytes(write("empty", "")).bytes().empty());
}

}  // namespace
}  // namespace nimbrel
