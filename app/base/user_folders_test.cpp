#include "app/base/user_folders.h"

#include <gtest/gtest.h>

#include "app/base/test_support.h"

namespace nimbrel::base {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TemporaryFolder;
using testing::writeText;

// The lookups read the environment; each case sets HOME and the XDG variables it needs.
TEST(UserFolders, DocumentsFollowUserDirsElseHomeDocuments) {
  TemporaryFolder home;
  ScopedEnvironment homeVariable("HOME", home.path().string());
  ScopedEnvironment config("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(userHomeFolder(), home.path());
  EXPECT_EQ(userDocumentsFolder(), home.path() / "Documents");
  writeText(home.path() / ".config/user-dirs.dirs",
            "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
            "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(userDocumentsFolder(), home.path() / "Dokumente");
  {
    // A relative configuration folder is ignored, as the rules say.
    ScopedEnvironment relative("XDG_CONFIG_HOME", "cfg");
    EXPECT_EQ(userDocumentsFolder(), home.path() / "Dokumente");
  }
  writeText(home.path() / "cfg/user-dirs.dirs",
            "XDG_DOCUMENTS_DIR=relative/docs\n"      // unquoted: ignored
            "  XDG_DOCUMENTS_DIR=\"/srv/old\"\n"
            "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");   // the last one counts
  ScopedEnvironment absolute("XDG_CONFIG_HOME", (home.path() / "cfg").string());
  EXPECT_EQ(userDocumentsFolder(), "/srv/docs");
}

TEST(UserFolders, PicturesAndVideosFollowTheirOwnKeysElseTheHomeFolders) {
  TemporaryFolder home;
  ScopedEnvironment homeVariable("HOME", home.path().string());
  ScopedEnvironment config("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(userPicturesFolder(), home.path() / "Pictures");
  EXPECT_EQ(userVideosFolder(), home.path() / "Videos");
  // Each folder reads its own key only; a key that merely starts like another does not count.
  writeText(home.path() / ".config/user-dirs.dirs",
            "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
            "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
            "XDG_VIDEOS_DIR_OLD=\"/srv/old\"\n");
  EXPECT_EQ(userDocumentsFolder(), home.path() / "Dokumente");
  EXPECT_EQ(userPicturesFolder(), home.path() / "Bilder");
  EXPECT_EQ(userVideosFolder(), home.path() / "Videos");
  writeText(home.path() / ".config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"/media/films\"\n");
  EXPECT_EQ(userVideosFolder(), "/media/films");
  EXPECT_EQ(userPicturesFolder(), home.path() / "Pictures");
}

TEST(UserFolders, CacheIsAnAbsoluteXdgCacheHomeElseHomeCache) {
  TemporaryFolder home;
  ScopedEnvironment homeVariable("HOME", home.path().string());
  {
    ScopedEnvironment cache("XDG_CACHE_HOME", "/var/tmp/cache");
    EXPECT_EQ(userCacheFolder(), "/var/tmp/cache");
  }
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/cache")}) {
    ScopedEnvironment cache("XDG_CACHE_HOME", value);
    EXPECT_EQ(userCacheFolder(), home.path() / ".cache");
  }
  // An empty HOME falls back to the account's home folder, which every test user has.
  ScopedEnvironment emptyHome("HOME", "");
  ScopedEnvironment cache("XDG_CACHE_HOME", std::nullopt);
  const auto accountHome = userHomeFolder();
  ASSERT_TRUE(accountHome);
  EXPECT_TRUE(accountHome->is_absolute());
  EXPECT_EQ(userCacheFolder(), *accountHome / ".cache");
}

}  // namespace
}  // namespace nimbrel::base
