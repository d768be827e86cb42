/*
 * Runs naming, conversion and clean-up against real files, with a cache folder and a scratch
 * folder set up anew for each fixture test. Sources and bystander files go into the scratch
 * folder; what the module creates is looked for in the cache folder. Most checks compare what is
 * on disk afterwards, including things that must survive: links, their targets, folders and files
 * with other names.
 */
#include "app/rad-export/rad_view_optimization.h"

#include <gtest/gtest.h>

#include "app/base/test_support.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "app/rad-export/rad_export_test_support.h"
#include "app/rad/rad_reader.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
const fs::path kFixtures = fs::path(NIMBREL_SOURCE_DIR) / "testdata" / "formats";
// Has the required shape and upper-case digits but is not a version 4 UUID; the name check looks
// at the shape only.
const std::string kUUID = "0123ABCD-4567-89EF-0123-456789ABCDEF";

class ViewOptimization : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folder; the remove_all below clears what an aborted run may have left.
    root_ = fs::temp_directory_path() /
            ("view-opt-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only the path is formed. The folder must not be created here, because one test asserts that
    // viewing a RAD file creates nothing.
    folder_ = cache_.path() / "NimbrelStudio" / "RADViewOptimizations";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // next line runs.
  void touch(const fs::path& path) { std::ofstream(path) << "x"; }
  // Sorted because directory order is unspecified; a folder that does not exist gives an empty
  // list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (!fs::exists(folder_)) return out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  const base::testing::FreshCacheFolder cache_;
  fs::path root_, folder_;
};

TEST(ViewOptimizedStem, NamingTable) {
  // Some literals are split before "b" because a hex escape takes in every hex digit that follows,
  // and b is one.
  const std::pair<std::string, std::string> cases[] = {
      {"My Scan (final)", "My-Scan--final"},
      {"___", "scene"},
      {"", "scene"},
      {"-_a_-", "a"},
      {"Caf\xC3\xA9 \xC3\xA9t\xC3\xA9", "Caf\xC3\xA9-\xC3\xA9t\xC3\xA9"},     // accented letters
      {"e\xCC\x81", "e\xCC\x81"},                                              // a combining mark
      {"\xD9\xA3\xE6\x97\xA5", "\xD9\xA3\xE6\x97\xA5"},                        // Arabic-Indic 3, a CJK letter
      {"a\xF0\x9F\x98\x80\xF0\x9F\x98\x80" "b", "a--b"},                      // one "-" per emoji scalar
      {"a\xFF" "b", "a-b"},                                                    // a byte that is no UTF-8
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(viewOptimizedStem(in), out) << in;

  // A name long enough to push the file name past 255 bytes is cut at a scalar boundary.
  std::string long_;
  // 600 bytes of a two-byte letter: an odd stem length would mean a letter cut in half, and the
  // prefix check shows that nothing else was altered.
  for (int i = 0; i < 300; ++i) long_ += "\xC3\xA9";
  const std::string stem = viewOptimizedStem(long_);
  EXPECT_LE(stem.size() + 41, 255u);
  EXPECT_EQ(stem.size() % 2, 0u);
  EXPECT_EQ(stem, long_.substr(0, stem.size()));
}

TEST_F(ViewOptimization, RADSourcesAreViewedInPlace) {
  std::vector<double> progress;
  const fs::path rad = root_ / "scan.rad";
  touch(rad);
  EXPECT_EQ(optimizeSplatFileForViewing(rad, [&](double v) { progress.push_back(v); }), rad);
  // The extension names no kind, so the file has to be recognized by its first bytes.
  writeBytes(root_ / "scan.bin", {'R', 'A', 'D', '0', 0, 0, 0, 0});
  EXPECT_EQ(optimizeSplatFileForViewing(root_ / "scan.bin", [&](double v) { progress.push_back(v); }),
            root_ / "scan.bin");
  // One report per call, at completion; no intermediate values appear when nothing is converted.
  EXPECT_EQ(progress, (std::vector<double>{1.0, 1.0}));
  // Even the parent is missing, which shows that the folder code was never reached.
  EXPECT_FALSE(fs::exists(folder_.parent_path()));
  EXPECT_THROW(optimizeSplatFileForViewing(root_ / "missing.bin"), std::exception);
}

TEST_F(ViewOptimization, ConversionLandsInTheUsersOwnFolder) {
  // The name contains characters that must be replaced, so the stem mapping is tested through the
  // whole conversion as well.
  fs::copy_file(kFixtures / "scene.splat", root_ / "My Scan (final).splat");
  const fs::path out = optimizeSplatFileForViewing(root_ / "My Scan (final).splat");
  EXPECT_EQ(out.parent_path(), folder_);
  EXPECT_TRUE(std::regex_match(out.filename().string(),
                               std::regex("My-Scan--final-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.rad")))
      << out;
  // Decoding the output shows that it is a readable container and not merely a file with the right
  // name.
  EXPECT_NO_THROW(decodeRADContainer(readBytes(out), 1 << 20, false));
  struct stat st {};
  ASSERT_EQ(::lstat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(isViewOptimizedFile(out));
  // Every conversion is a new file.
  EXPECT_NE(optimizeSplatFileForViewing(root_ / "My Scan (final).splat"), out);

  // A failed conversion leaves nothing behind and passes the driver's error on.
  writeBytes(root_ / "odd.splat", std::vector<std::uint8_t>(33, 1));
  // 33 bytes is not a whole number of 32-byte records, so the conversion fails after its
  // destination has been named.
  EXPECT_THROW(optimizeSplatFileForViewing(root_ / "odd.splat"), std::exception);
  // The two files are those of the successful conversions; a third would be a leftover of the
  // failed one.
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(ViewOptimization, FolderMustBeTheUsersOwnRealFolder) {
  // Just the parent is made, leaving the last component free to become a symbolic link.
  fs::create_directories(folder_.parent_path());
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", folder_);
  // mkdir meets the link and reports that the entry exists, which is tolerated; the lstat check
  // that follows is what must refuse it.
  EXPECT_THROW(makeViewOptimizedPath("a.ply"), fs::filesystem_error);
  // Clean-up does not follow the link either.
  touch(root_ / "elsewhere" / ("a-" + kUUID + ".rad"));
  // The file behind the link has a fully valid converted name, so only the refusal to open a
  // linked folder protects it.
  removeViewOptimizationsDirectory();
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / ("a-" + kUUID + ".rad")));
  fs::remove(folder_);

  // A folder left open to others is closed again.
  fs::create_directory(folder_);
  // Sets 0774, which must come back as 0700 while the folder itself is kept.
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read);
  makeViewOptimizedPath("a.ply");
  EXPECT_EQ(fs::status(folder_).permissions(), fs::perms::owner_all);
}

TEST_F(ViewOptimization, CleanUpUnlinksOnlyConvertedRegularFiles) {
  // Called for its side effect of creating the folder; no file named after x.ply appears.
  makeViewOptimizedPath("x.ply");
  const std::string converted = "scan-" + kUUID + ".rad";
  touch(folder_ / converted);
  touch(folder_ / ("other-" + kUUID + ".RAD"));
  touch(folder_ / "notes.txt");
  touch(folder_ / "scan-not-a-uuid.rad");
  // A directory whose name matches in full: it must be spared for its type, not its name.
  fs::create_directory(folder_ / ("sub-" + kUUID + ".rad"));
  touch(folder_ / ("sub-" + kUUID + ".rad") / "inner.txt");
  touch(root_ / "outside.rad");
  // The link matches by name as well, so both it and its target have to survive.
  fs::create_symlink(root_ / "outside.rad", folder_ / ("link-" + kUUID + ".rad"));

  // One file: only a converted file inside the folder goes, the extension in any case.
  removeViewOptimizedFile(root_ / "outside.rad");
  removeViewOptimizedFile(folder_ / "notes.txt");
  removeViewOptimizedFile(folder_ / ("link-" + kUUID + ".rad"));
  removeViewOptimizedFile(folder_ / ("other-" + kUUID + ".RAD"));
  EXPECT_TRUE(fs::exists(root_ / "outside.rad"));
  // Six entries were made and just the one with the upper-case extension was removed.
  EXPECT_EQ(names().size(), 5u);

  removeViewOptimizationsDirectory();
  // The valid converted file is gone and the four others keep the folder from being removed. The
  // list is in sorted order to match names().
  EXPECT_EQ(names(), (std::vector<std::string>{"link-" + kUUID + ".rad", "notes.txt",
                                               "scan-not-a-uuid.rad", "sub-" + kUUID + ".rad"}));
  EXPECT_TRUE(fs::exists(folder_ / ("sub-" + kUUID + ".rad") / "inner.txt"));
  EXPECT_TRUE(fs::exists(root_ / "outside.rad"));

  // An emptied folder goes too; a missing one is no error.
  for (const auto& n : names()) fs::remove_all(folder_ / n);
  // A single converted file, so that unlinking it empties the folder and the folder can go as
  // well.
  touch(folder_ / converted);
  removeViewOptimizationsDirectory();
  EXPECT_FALSE(fs::exists(folder_));
  removeViewOptimizationsDirectory();
}

}  // namespace
}  // namespace nimbrel
