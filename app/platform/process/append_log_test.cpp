/*
 * Checks the log against real files in a scratch folder: earlier content stays, raw bytes arrive
 * unchanged, and a log without a usable file ignores writes.
 */
#include "app/platform/process/append_log.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/platform/process/test_scripts.h"

namespace nimbrel::process {
namespace {

TEST(AppendLog, AppendsToAnExistingFileAndCreatesAMissingOne) {
  testing::ScratchFolder scratch;
  const auto file = scratch.path() / "colmap.log";
  std::ofstream(file) << "first\n";
  {
    AppendLog log(file);
    log.write("\n$ cmd\n");
    log.write("");
    log.write(std::string("\xff\x00raw", 5));
  }
  // The explicit length counts past the zero byte: 6 + 7 + 5 = 18, the empty write adding nothing.
  EXPECT_EQ(testing::readText(file), std::string("first\n\n$ cmd\n\xff\x00raw", 18));

  const auto created = scratch.path() / "new.log";
  AppendLog log(created);
  log.write("x");
  log.close();
  log.write("after close");
  EXPECT_EQ(testing::readText(created), "x");
}

TEST(AppendLog, NoFileOrAnUnopenableFileIsSilentlyClosed) {
  testing::ScratchFolder scratch;
  AppendLog none(std::nullopt);
  EXPECT_FALSE(none.isOpen());
  none.write("ignored");
  AppendLog folder(scratch.path());  // a folder cannot be opened for writing
  EXPECT_FALSE(folder.isOpen());
  folder.write("ignored");
  // O_CREAT makes a missing file but not its missing folder, so this open fails.
  AppendLog missingParent(scratch.path() / "no" / "such.log");
  EXPECT_FALSE(missingParent.isOpen());
}

}  // namespace
}  // namespace nimbrel::process
