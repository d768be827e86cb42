#include "app/formats/file_bytes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "app/base/file_system.h"
#include "app/base/test_support.h"
#include "app/platform/errors/platform_error.h"

namespace nimbrel {
namespace {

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
// naming it and how far it got, never with a signal.
TEST_F(FileBytesTest, AFileCutShortWhileItIsReadGivesAnErrorNamingIt) {
  const std::string path = write("scene.ply", pattern(100000));
  const int fd = base::openRegularFileForReading(path);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  std::string out(static_cast<std::size_t>(info.st_size), '\0');
  ASSERT_EQ(::truncate(path.c_str(), 40000), 0);
  try {
    readExactly(fd, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}, path);
    ADD_FAILURE() << "read past the file's end";
  } catch (const PlatformError& e) {
    EXPECT_TRUE(e.is("POSIX", EIO)) << e.domain() << " " << e.code();
    EXPECT_EQ(e.message(), path + ": the file was cut short while it was read (40000 of 100000 bytes)");
  }
  ::close(fd);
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
