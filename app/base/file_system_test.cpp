#include "app/base/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "app/base/test_support.h"

namespace nimbrel::base {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TemporaryFolder;
using testing::writeText;

ino_t inode(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return info.st_ino;
}

TEST(ExistsWithoutFollowingLinks, EveryKindOfEntryAndNothingElse) {
  TemporaryFolder folder;
  const fs::path& f = folder.path();
  writeText(f / "file", "x");
  fs::create_directory(f / "folder");
  fs::create_symlink(f / "file", f / "link");
  fs::create_symlink(f / "nowhere", f / "dangling");  // writing there would write through it
  fs::create_symlink(f / "loop", f / "loop");
  struct Case {
    fs::path path;
    bool exists;
  };
  const Case cases[] = {
      {f / "file", true},        {f / "folder", true},  {f / "link", true},
      {f / "dangling", true},    {f / "loop", true},    {f / "missing", false},
      {f / "file" / "x", false}, {f / "missing" / "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(existsWithoutFollowingLinks(c.path), c.exists) << c.path;
}

// A FIFO with no writer is the case that matters: a plain open of it waits for ever, so this test
// would hang rather than fail if the refusal came after the open.
TEST(OpenRegularFileForReading, TakesRegularFilesAndRefusesEveryOtherKindWithoutWaiting) {
  TemporaryFolder folder;
  const fs::path& f = folder.path();
  writeText(f / "file", "bytes");
  fs::create_directory(f / "folder");
  fs::create_symlink(f / "file", f / "link");
  fs::create_symlink(f / "fifo", f / "link-to-fifo");
  ASSERT_EQ(::mkfifo((f / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::error_code error;  // none: opens
  };
  const Case cases[] = {
      {f / "file", {}},
      {f / "link", {}},
      {f / "fifo", notARegularFileError()},
      {f / "link-to-fifo", notARegularFileError()},
      {"/dev/null", notARegularFileError()},
      {f / "folder", std::error_code(EISDIR, std::generic_category())},
      {f / "missing", std::error_code(ENOENT, std::generic_category())},
  };
  for (const Case& c : cases) {
    try {
      const int fd = openRegularFileForReading(c.path);
      char buffer[8] = {};
      EXPECT_EQ(::read(fd, buffer, sizeof buffer), 5) << c.path;
      ::close(fd);
      EXPECT_FALSE(c.error) << c.path << " opened";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), c.error) << c.path << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.path.string()), std::string::npos) << e.what();
    }
    // The check without an open agrees, except that a missing path is left to the caller's open.
    try {
      checkRegularFileIfPresent(c.path);
      EXPECT_TRUE(!c.error || c.error == std::errc::no_such_file_or_directory) << c.path << " passed";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), c.error) << c.path << ": " << e.what();
    }
  }
  EXPECT_EQ(notARegularFileError().message(), "not a regular file");
}

TEST(FirstFreeName, TheNameItselfElseTheFirstFreeNumber) {
  struct Case {
    std::set<std::string> taken;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "clip"},
      {{"clip"}, "clip-1"},
      {{"clip", "clip-1", "clip-2"}, "clip-3"},
      {{"clip", "clip-2"}, "clip-1"},
      {{"clip-1"}, "clip"},  // numbered names taken do not hide a free plain one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(firstFreeName("clip", [&](const std::string& name) { return c.taken.count(name) > 0; }),
              c.expected);
  }
}

TEST(LinkOrCopyItem, HardLinkSharesTheFileAndAFailedLinkFallsBackToACopy) {
  TemporaryFolder folder;
  fs::path source = folder.path() / "a.jpg";
  writeText(source, "pixels");

  fs::path linked = folder.path() / "deep" / "er" / "a.jpg";
  linkOrCopyItem(source, linked);
  EXPECT_EQ(inode(linked), inode(source));

  int attempts = 0;
  HardLinker refusing = [&](const fs::path&, const fs::path&) {
    ++attempts;
    return std::make_error_code(std::errc::cross_device_link);
  };
  fs::path copied = folder.path() / "other" / "a.jpg";
  linkOrCopyItem(source, copied, refusing);
  EXPECT_EQ(attempts, 1);
  EXPECT_NE(inode(copied), inode(source));
  EXPECT_EQ(readText(copied), "pixels");

  // An existing destination is kept, even with other contents, and nothing is tried.
  writeText(folder.path() / "kept.jpg", "older");
  linkOrCopyItem(source, folder.path() / "kept.jpg", refusing);
  EXPECT_EQ(readText(folder.path() / "kept.jpg"), "older");
  EXPECT_EQ(attempts, 1);
}

TEST(LinkOrCopyItem, AFailedCopyThrowsAndLeavesNoFile) {
  TemporaryFolder folder;
  HardLinker refusing = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::operation_not_permitted);
  };
  fs::path destination = folder.path() / "out" / "missing.jpg";
  EXPECT_THROW(linkOrCopyItem(folder.path() / "missing.jpg", destination, refusing),
               fs::filesystem_error);
  EXPECT_FALSE(fs::exists(destination));
  // The parent cannot be made where a file stands.
  writeText(folder.path() / "file", "x");
  writeText(folder.path() / "a.jpg", "x");
  EXPECT_THROW(linkOrCopyItem(folder.path() / "a.jpg", folder.path() / "file" / "a.jpg"),
               fs::filesystem_error);
}

std::size_t entryCount(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST(AtomicReplace, ReplacesWholeAndFailuresKeepTheOldFileAndLeaveNoTemporary) {
  TemporaryFolder folder;
  const fs::path file = folder.path() / "record.json";
  for (bool sync : {true, false}) {
    const AtomicWriteOptions options{.syncToDisk = sync};
    writeFileAtomically(file, "first", options);
    EXPECT_EQ(readText(file), "first");
    writeFileAtomically(file, std::string(1 << 20, 'x'), options);
    EXPECT_EQ(readText(file), std::string(1 << 20, 'x'));
    writeFileAtomically(file, "", options);
    EXPECT_EQ(readText(file), "");
    EXPECT_EQ(entryCount(folder.path()), 1u);
  }

  // The permissions are those of any new file: the umask decides, not the temporary file's.
  const mode_t mask = ::umask(022);
  writeFileAtomically(file, "mode");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // A private file stays private whatever it replaces.
  writeFileAtomically(file, "private", {.permissions = 0600});
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ::umask(mask);

  // A filler that fails: the error reaches the caller, the old file stays, nothing is left over.
  writeFileAtomically(file, "kept");
  try {
    replaceFileAtomically(file, [](int fd) {
      EXPECT_EQ(writeAllBytes(fd, "partial", 7), 0);
      return ENOSPC;
    });
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    EXPECT_EQ(error.path1(), file);
  }
  EXPECT_EQ(readText(file), "kept");
  EXPECT_EQ(entryCount(folder.path()), 1u);

  // No folder to write into; a folder standing where the file should go cannot be replaced.
  EXPECT_THROW(writeFileAtomically(folder.path() / "missing" / "x", "x"), fs::filesystem_error);
  fs::create_directories(folder.path() / "taken" / "inside");
  EXPECT_THROW(writeFileAtomically(folder.path() / "taken", "x"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(folder.path() / "taken"));
  EXPECT_EQ(entryCount(folder.path()), 2u);
}

}  // namespace
}  // namespace nimbrel::base
