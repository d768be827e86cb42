/*
 * Checks the stored text and its decoding directly, then the list as a model keeps it. The model
 * tests run on a `FakeWorld`, with real folders in a temporary place and the stored bytes in
 * `storedRecent`, so a test can plant a list before the model is made and read back what was
 * saved. Expected lists are mostly compared by path, in order, because the newest has to come
 * first.
 */
#include <gtest/gtest.h>

#include "app/model/model_test_support.h"
#include "app/model/recent_workspaces.h"

namespace nimbrel::model {
namespace {

using namespace testing;
using base::testing::writeText;

// Creates a folder inside the workspace root with a complete workspace record, so that it can
// really be opened. The name is pasted into the JSON as it stands and must not contain quotes or
// backslashes.
fs::path makeWorkspace(FakeWorld& world, const std::string& name) {
  fs::path folder = world.root() / name;
  fs::create_directories(folder);
  writeText(folder / "nimbrelstudio-workspace.json",
            R"({"schemaVersion":19,"updatedAt":"2026-01-01T00:00:00Z","workspaceName":")" + name +
                R"(","sfmBackend":"colmap","maskPeopleIn360":true,"maskBottomIn360":false,)"
                R"("preparedSphericalResolutionLimit":1024,"sphericalPoseCount":16,)"
                R"("sphericalFramesPerSecond":3,"splatTrainingSteps":10000})");
  return folder;
}

std::vector<std::string> paths(const std::vector<RecentWorkspace>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.path);
  return out;
}

TEST(RecentWorkspaces, TheStoredBytesAreACompactJSONArray) {
  // The bookmark bytes 01 02 ff encode to "AQL/", whose slash is then escaped like those in the
  // paths. The length is given explicitly, and the third entry is there to be cut.
  std::vector<RecentWorkspace> list{{"Garden", "/home/u/Documents/Nimbrel/Garden_NimbrelStudio", std::nullopt},
                                    {"Old", "/x/Old", std::string("\x01\x02\xff", 3)},
                                    {"Third", "/x/Third", std::nullopt}};
  std::string bytes = encodeRecentWorkspaces(list);
  EXPECT_EQ(bytes,
            R"([{"name":"Garden","path":"\/home\/u\/Documents\/Nimbrel\/Garden_NimbrelStudio"},)"
            R"({"bookmarkData":"AQL\/","name":"Old","path":"\/x\/Old"}])");
  auto decoded = decodeRecentWorkspaces(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, std::vector<RecentWorkspace>(list.begin(), list.begin() + 2));
}

TEST(RecentWorkspaces, UndecodableBytesGiveNothing) {
  // In turn: no text, no JSON, an object instead of an array, a missing path, a name that is a
  // number, a bookmark that is not Base64, and an element that is not an object.
  for (const char* bytes : {"", "garbage", "{}", R"([{"name":"A"}])", R"([{"name":1,"path":"/a"}])",
                            R"([{"name":"A","path":"/a","bookmarkData":"**"}])", "[1]"}) {
    EXPECT_FALSE(decodeRecentWorkspaces(bytes)) << bytes;
  }
  // An empty array is a valid list without entries, distinct from none.
  EXPECT_EQ(decodeRecentWorkspaces("[]"), std::optional<std::vector<RecentWorkspace>>(std::vector<RecentWorkspace>{}));
}

TEST(RecentWorkspaces, LaunchKeepsUsableEntriesCutsToTwoAndSavesTheCleanList) {
  FakeWorld world;
  fs::path a = makeWorkspace(world, "A");
  fs::path b = makeWorkspace(world, "B");
  fs::path c = makeWorkspace(world, "C");
  // Has a record file but lies outside the workspace root, so it is dropped at launch.
  fs::path moved = world.temp.path() / "Moved";
  fs::create_directories(moved);
  writeText(moved / "nimbrelstudio-workspace.json", "{}");
  // The encoder would cut a longer list, so B and C are spliced in as text just before the closing
  // bracket. Of Moved, A, B and C, the first is dropped and C falls to the limit.
  world.storedRecent = encodeRecentWorkspaces({{"Moved", moved.string(), std::nullopt},
                                               {"A", a.string(), std::string("stale bookmark")}});
  // Only two are ever written; a hand-made list of three is cut at launch.
  world.storedRecent->insert(world.storedRecent->size() - 1,
                             R"(,{"name":"B","path":")" + b.string() + R"("},{"name":"C","path":")" +
                                 c.string() + R"("})");
  auto model = makeModel(world);
  EXPECT_EQ(paths(model->recentWorkspaces()), (std::vector<std::string>{a.string(), b.string()}));
  EXPECT_EQ(model->recentWorkspaces()[0].bookmarkData, std::optional<std::string>("stale bookmark"));
  EXPECT_EQ(decodeRecentWorkspaces(*world.storedRecent), model->recentWorkspaces());

  // Garbage is an empty list, replaced at the next save.
  world.storedRecent = "garbage";
  auto fresh = makeModel(world);
  EXPECT_TRUE(fresh->recentWorkspaces().empty());
  // Loading alone does not overwrite text it could not decode; opening a workspace below does.
  EXPECT_EQ(world.storedRecent, "garbage");
  ASSERT_TRUE(fresh->openWorkspace(c));
  EXPECT_EQ(paths(*decodeRecentWorkspaces(*world.storedRecent)), std::vector<std::string>{c.string()});
}

TEST(RecentWorkspaces, OpeningWorkspacesKeepsTheTwoNewestFirst) {
  FakeWorld world;
  fs::path a = makeWorkspace(world, "A");
  fs::path b = makeWorkspace(world, "B");
  fs::path c = makeWorkspace(world, "C");
  auto model = makeModel(world);
  for (const fs::path& folder : {a, b, c}) ASSERT_TRUE(model->openWorkspace(folder));
  EXPECT_EQ(paths(model->recentWorkspaces()), (std::vector<std::string>{c.string(), b.string()}));
  // B stands second after C was opened last; reopening it swaps the two rather than adding a third
  // entry.
  model->openRecentWorkspace(model->recentWorkspaces()[1]);
  EXPECT_EQ(model->outputFolder(), std::optional<Path>(b));
  EXPECT_EQ(paths(model->recentWorkspaces()), (std::vector<std::string>{b.string(), c.string()}));
  EXPECT_EQ(model->activeWorkspaceAccess(), std::optional<Path>(b));
  EXPECT_FALSE(model->pendingWorkspaceAccess());
  EXPECT_EQ(paths(*decodeRecentWorkspaces(*world.storedRecent)), paths(model->recentWorkspaces()));
}

TEST(RecentWorkspaces, AnEmptyNameIsListedUnderTheFolderName) {
  FakeWorld world;
  fs::path folder = makeWorkspace(world, "Unnamed_NimbrelStudio");
  auto model = makeModel(world);
  // Calls the model's method directly, since a workspace made by the helper always has a name in
  // its record.
  ModelTestAccess{*model}.addRecentWorkspace(folder, "");
  ASSERT_EQ(model->recentWorkspaces().size(), 1u);
  EXPECT_EQ(model->recentWorkspaces()[0].name, "Unnamed_NimbrelStudio");
  // A folder that cannot be opened is not added.
  ModelTestAccess{*model}.addRecentWorkspace(world.temp.path(), "Outside");
  EXPECT_EQ(model->recentWorkspaces().size(), 1u);
}

TEST(RecentWorkspaces, AnEntryThatCannotBeReopenedIsRemovedWithItsReason) {
  FakeWorld world;
  fs::path gone = makeWorkspace(world, "Gone");
  fs::path plain = makeWorkspace(world, "Plain");
  auto model = makeModel(world);
  ASSERT_TRUE(model->openWorkspace(gone));
  ASSERT_TRUE(model->openWorkspace(plain));
  // Leaves no workspace open, so the last check can show that neither failed attempt set a folder.
  model->chooseOutputFolder(std::nullopt);
  // The two ways to fail: one folder disappears altogether, the other stays but loses its record.
  // Each has its own message.
  fs::remove_all(gone);
  fs::remove(plain / "nimbrelstudio-workspace.json");

  // The entry is written out by hand; removal goes by path, so the name and bookmark need not
  // match the listed one.
  model->openRecentWorkspace({"Gone", gone.string(), std::nullopt});
  EXPECT_EQ(model->errorMessage(), "Recent workspace folder no longer exists.");
  model->openRecentWorkspace({"Plain", plain.string(), std::nullopt});
  EXPECT_EQ(model->errorMessage(), "Recent workspace is no longer inside the Nimbrel workspace folder.");
  EXPECT_TRUE(model->recentWorkspaces().empty());
  EXPECT_EQ(world.storedRecent, "[]");
  EXPECT_FALSE(model->outputFolder());
}

}  // namespace
}  // namespace nimbrel::model
