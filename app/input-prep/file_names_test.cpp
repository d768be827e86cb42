/*
 * Checks the naming rules on plain strings and, in a temporary folder, the search for free names
 * on disk. The disk test is one sequence: each step relies on the folders, files and links that
 * earlier steps left behind, so its lines can't be reordered freely.
 */
#include "app/input-prep/file_names.h"

#include <gtest/gtest.h>

#include "app/input-prep/test_support.h"

namespace nimbrel::inputprep {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

TEST(SanitizedFileStem, KeepsLettersMarksAndDigitsOfAnyScript) {
  // Non-ASCII input is partly spelled as bytes, so that the composed and the combining form of an
  // accent stay distinct in the source. Nothing is normalised: each form comes back byte for byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", "media"},
      {"***", "media"},
      {"__", "media"},
      {"_a_", "a"},
      {"My Trip (2)", "My_Trip__2"},
      {"été-1", "été-1"},
      {"e\xCC\x81t\xC3\xA9", "e\xCC\x81t\xC3\xA9"},          // e + combining acute (a mark)
      {"\xD9\xA3\xE2\x85\xA7x", "\xD9\xA3\xE2\x85\xA7x"},    // Arabic-Indic 3, Roman numeral 8
      {"東京 駅", "東京_駅"},
      {"a.b/c", "a_b_c"},
      {"a\xFF" "b", "a_b"},  // a byte that is no UTF-8
      {"x\xF0\x9F\x98\x80y", "x_y"},  // an emoji is a symbol: one "_" for the whole character
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sanitizedFileStem(text), expected) << text;
}

TEST(FlatStagedFileName, JoinsFoldersAndNumbersRepeats) {
  // The set is shared by the next two calls; the second asks for the same file again and gets "-1"
  // because the first name is now in it.
  std::set<std::string> used;
  EXPECT_EQ(flatStagedFileName("/w/out/images-1024/yaw045_pitch+000/frame 12.JPG",
                               "/w/out/images-1024", used),
            "yaw045_pitch_000__frame_12.jpg");
  EXPECT_EQ(flatStagedFileName("/w/out/images-1024/yaw045_pitch+000/frame 12.JPG",
                               "/w/out/images-1024", used),
            "yaw045_pitch_000__frame_12-1.jpg");
  std::set<std::string> fresh;
  EXPECT_EQ(flatStagedFileName("/base/a/b.c/d.tar.GZ", "/base", fresh), "a__b_c__d_tar.gz");
  EXPECT_EQ(flatStagedFileName("/base/.hidden", "/base", fresh), "media.hidden");
  // This image lies outside the base folder, and its outer folders don't show up in the name.
  EXPECT_EQ(flatStagedFileName("/x/y/IMG.HEIC", "/base", fresh), "IMG.heic");
  EXPECT_EQ(flatStagedFileName("/base/README", "/base", fresh), "README");
}

TEST(FreshNames, FoldersAndFilesTakeTheFirstFreeNumber) {
  TemporaryFolder folder;
  // Each call creates its folder, which is why the same request then yields the next number.
  EXPECT_EQ(makeFreshFolder(folder.path(), "images"), folder.path() / "images");
  EXPECT_EQ(makeFreshFolder(folder.path(), "images"), folder.path() / "images-1");
  EXPECT_EQ(makeFreshFolder(folder.path(), "images"), folder.path() / "images-2");
  EXPECT_TRUE(fs::is_directory(folder.path() / "images-2"));
  // A plain file occupies a name just as a folder does.
  records::testing::writeText(folder.path() / "masks", "a plain file");
  EXPECT_EQ(makeFreshFolder(folder.path(), "masks"), folder.path() / "masks-1");
  // A free plain name is taken even when numbered ones exist.
  fs::remove(folder.path() / "images");
  EXPECT_EQ(makeFreshFolder(folder.path(), "images"), folder.path() / "images");
  // Neither "new" nor "parent" exists yet; both are created on the way.
  EXPECT_EQ(makeFreshFolder(folder.path() / "new" / "parent", "images"),
            folder.path() / "new" / "parent" / "images");

  fs::path photos = folder.path() / "photos";
  EXPECT_EQ(uniqueDestinationPath(photos, "IMG 0001", "JPG"), photos / "IMG_0001.jpg");
  // The file has to be written here, since the call above only proposed the path. The next call
  // passes "JPG" and still meets "IMG_0001.jpg", because the extension is lower-cased before the
  // test.
  records::testing::writeText(photos / "IMG_0001.jpg", "x");
  EXPECT_EQ(uniqueDestinationPath(photos, "IMG 0001", "JPG"), photos / "IMG_0001-1.jpg");
  EXPECT_EQ(uniqueDestinationPath(photos, "notes", ""), photos / "notes");
  // A dangling link still takes its name: writing there would write through it.
  fs::create_symlink(folder.path() / "nowhere", photos / "a.jpg");
  EXPECT_EQ(uniqueDestinationPath(photos, "a", "jpg"), photos / "a-1.jpg");
}

}  // namespace
}  // namespace nimbrel::inputprep
