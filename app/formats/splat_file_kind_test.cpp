/*
 * Pins down how a splat file's kind is chosen, first through the two pure lookups on tables of
 * extensions and leading bytes, then through real files. The file tests share a fixture that gives
 * each test its own temporary folder, and they check that the extension outranks the contents and
 * that failures to open reach the caller as exceptions. The last test covers how an extension is
 * cut from a path.
 */
#include "app/formats/splat_file_kind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/formats/file_bytes.h"
#include "app/platform/errors/platform_error.h"

namespace nimbrel {
namespace {

// Matching is exact after lower-casing: a trailing space or an extra letter names no kind.
// "tar.gz" fails too, because the lookup expects only the text after the last dot, which
// pathExtension supplies.
TEST(SplatFileKind, ByExtension) {
  struct Case {
    std::string extension;
    SplatFileKind kind;
  };
  const Case cases[] = {
      {"splat", SplatFileKind::splat},
      {"SPLAT", SplatFileKind::splat},
      {"spz", SplatFileKind::spz},
      {"gz", SplatFileKind::spz},
      {"GZip", SplatFileKind::spz},
      {"ply", SplatFileKind::ply},
      {"PLY", SplatFileKind::ply},
      {"Ply", SplatFileKind::ply},
      {"sog", SplatFileKind::sog},
      {"ksplat", SplatFileKind::ksplat},
      {"\xE2\x84\xAAsplat", SplatFileKind::ksplat},  // KELVIN SIGN lower-cases to "k"
      {"\xE2\x84\xAASPLAT", SplatFileKind::ksplat},
      {"rad", SplatFileKind::rad},
      {"RAD", SplatFileKind::rad},
      {"", SplatFileKind::unsupported},
      {"plyx", SplatFileKind::unsupported},
      {"pl", SplatFileKind::unsupported},
      {"ply ", SplatFileKind::unsupported},
      {"\xC5\xBFplat", SplatFileKind::unsupported},      // LONG S stays itself when lower-cased
      {"\xC4\xB0", SplatFileKind::unsupported},          // CAPITAL I WITH DOT: "i" + U+0307
      {"\xEF\xBC\xB0LY", SplatFileKind::unsupported},    // FULLWIDTH P
      {"\xE2\x84", SplatFileKind::unsupported},          // a cut KELVIN SIGN
      {"tar.gz", SplatFileKind::unsupported},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detectSplatFileKind(std::string_view(c.extension)), c.kind) << c.extension;
  }
}

// Signatures are prefixes, so bytes after them change nothing, while one byte too few gives
// unsupported: 'R','A','D' is not yet rad. Unlike extensions, they are case-sensitive, and "ply"
// wins even when 'N','G','S','P' follows it.
TEST(SplatFileKind, ByContents) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    SplatFileKind kind;
  };
  const Case cases[] = {
      {{'p', 'l', 'y'}, SplatFileKind::ply},
      {{'p', 'l'}, SplatFileKind::unsupported},
      {{'p', 'l', 'y', 'N', 'G', 'S', 'P'}, SplatFileKind::ply},
      {{'R', 'A', 'D', '0'}, SplatFileKind::rad},
      {{'R', 'A', 'D', '0', 0, 0}, SplatFileKind::rad},
      {{'R', 'A', 'D'}, SplatFileKind::unsupported},
      {{'N', 'G', 'S', 'P'}, SplatFileKind::spz},
      {{'N', 'G', 'S', 'P', 0xFF}, SplatFileKind::spz},
      {{0x1F, 0x8B}, SplatFileKind::spz},
      {{0x1F, 0x8B, 0x08, 0x00}, SplatFileKind::spz},
      {{0x1F}, SplatFileKind::unsupported},
      {{0x8B, 0x1F}, SplatFileKind::unsupported},
      {{}, SplatFileKind::unsupported},
      {{'P', 'L', 'Y'}, SplatFileKind::unsupported},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detectSplatFileKind(std::span<const std::uint8_t>(c.bytes)), c.kind)
        << std::string(c.bytes.begin(), c.bytes.end());
  }
}

class LocalFileKind : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's folders.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("kind-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(LocalFileKind, ExtensionWinsAndContentsDecideOnlyWithoutOne) {
  EXPECT_EQ(detectSplatFileKindOfLocalFile(write("scene", "ply\nformat ...")), SplatFileKind::ply);
  EXPECT_EQ(detectSplatFileKindOfLocalFile(write("scene.ply", "NGSP....")), SplatFileKind::ply);
  // Only the last extension counts: "gz" gives spz, although both the inner name and the contents
  // say ply.
  EXPECT_EQ(detectSplatFileKindOfLocalFile(write("scene.ply.gz", "ply")), SplatFileKind::spz);
  // "bin" names no kind, so the contents are read.
  EXPECT_EQ(detectSplatFileKindOfLocalFile(write("scene.bin", "RAD0")), SplatFileKind::rad);
  EXPECT_EQ(detectSplatFileKindOfLocalFile(write("empty", "")), SplatFileKind::unsupported);
  // Only the first 4096 bytes are looked at, and of those only the first four.
  EXPECT_EQ(detectSplatFileKindOfLocalFile(write("long", std::string(10000, 'x'))),
            SplatFileKind::unsupported);
  // A named kind is never sniffed: the file need not even exist.
  EXPECT_EQ(detectSplatFileKindOfLocalFile(dir_ / "missing.rad"), SplatFileKind::rad);
}

TEST_F(LocalFileKind, UnreadableFileIsTheCallersFailure) {
  EXPECT_THROW(detectSplatFileKindOfLocalFile(dir_ / "missing"), std::system_error);
  // The folder's own name holds no dot after the test name is added, so detection goes on to open
  // it rather than stopping at an extension.
  EXPECT_THROW(detectSplatFileKindOfLocalFile(dir_), std::system_error);  // a folder
}

// A FIFO with no writer is refused by the sniff and by the file read every loader reads through;
// an open that waited for a writer would hang here.
TEST_F(LocalFileKind, FifoIsRefusedWithoutWaiting) {
  // Without an extension the name settles nothing, and the open is reached.
  const auto fifo = dir_ / "scene";
  // An assertion, because with no FIFO in place the calls below would fail for another reason.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    detectSplatFileKindOfLocalFile(fifo);
    ADD_FAILURE() << "a FIFO was sniffed";
  } catch (const std::system_error& e) {
    // The message is compared as well as the type, so a different system error, such as a missing
    // file, cannot pass for the refusal.
    EXPECT_EQ(e.code().message(), "not a regular file");
  }
  try {
    const FileBytes file(fifo.string());
    ADD_FAILURE() << "a FIFO was read";
  } catch (const PlatformError& e) {
    // This path reports the same refusal through another exception type, with the file's path in
    // front.
    EXPECT_EQ(std::string(e.what()), fifo.string() + ": not a regular file");
  }
}

TEST(SplatFileKind, PathExtension) {
  EXPECT_EQ(pathExtension("/a/scene.ply.gz"), "gz");
  EXPECT_EQ(pathExtension("/a/scene"), "");
  // The dot belongs to a folder, and only the final component is searched.
  EXPECT_EQ(pathExtension("/a.b/scene"), "");
  EXPECT_EQ(pathExtension("/a/.ply"), "");
  EXPECT_EQ(pathExtension("/a/scene."), "");
}

}  // namespace
}  // namespace nimbrel
