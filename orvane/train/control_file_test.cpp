#include "orvane/train/control_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orvane/data/test_support.h"

namespace orvane {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(ControlFile, FirstLineTrimmedAndExact) {
  const struct {
    std::string text;
    ControlAction action;
  } cases[] = {
      {"cancel", ControlAction::cancel},
      {"  cancel \t\r\n", ControlAction::cancel},
      {"\v\fstopAndExport\n", ControlAction::stopAndExport},
      {"stopAndExport\ncancel\n", ControlAction::stopAndExport},
      {"Cancel", ControlAction::none},
      {"cancel now", ControlAction::none},
      {"\ncancel", ControlAction::none},
      {"canc", ControlAction::none},  // a word still being written
      {"", ControlAction::none},
      {"stopandexport", ControlAction::none},
  };
  for (const auto& c : cases) EXPECT_EQ(parseControlText(c.text), c.action) << c.text;
}

TEST(ControlFile, ReadsRegularFilesOnly) {
  TempDir dir;
  EXPECT_EQ(readControlAction(std::nullopt), ControlAction::none);
  EXPECT_EQ(readControlAction(dir / "missing"), ControlAction::none);
  EXPECT_EQ(readControlAction(dir.path()), ControlAction::none);  // a folder

  writeFile(dir / "control", " cancel \n");
  EXPECT_EQ(readControlAction(dir / "control"), ControlAction::cancel);
  writeFile(dir / "control", "stopAndExport");
  EXPECT_EQ(readControlAction(dir / "control"), ControlAction::stopAndExport);

  // A FIFO without a writer would block an ordinary open; it reads as nothing.
  const std::filesystem::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readControlAction(fifo), ControlAction::none);

  // A link to a regular file is followed.
  std::filesystem::create_symlink(dir / "control", dir / "link");
  EXPECT_EQ(readControlAction(dir / "link"), ControlAction::stopAndExport);
}

TEST(ControlFile, LargeFileReadsOnlyItsStart) {
  TempDir dir;
  writeFile(dir / "control", "cancel\n" + std::string(8 << 20, 'x'));
  EXPECT_EQ(readControlAction(dir / "control"), ControlAction::cancel);
  // A first line longer than the read limit is no word at all.
  writeFile(dir / "control", std::string(kControlFileReadLimit, 'x') + "cancel\n");
  EXPECT_EQ(readControlAction(dir / "control"), ControlAction::none);
}

TEST(ControlFile, NeverChangesTheFile) {
  TempDir dir;
  writeFile(dir / "control", "cancel\n");
  readControlAction(dir / "control");
  EXPECT_EQ(testing::readFile(dir / "control"), "cancel\n");
}

}  // namespace
}  // namespace orvane
