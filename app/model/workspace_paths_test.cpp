/*
 * Checks the containment rules first on plain path texts that need no disk, then on real folders
 * and links made in a temporary fake world. The cases pair each accepted path with near misses,
 * such as a sibling sharing a name's beginning or the root itself, so a plain prefix comparison
 * would fail them.
 */
#include <gtest/gtest.h>

#include "app/model/model_test_support.h"
#include "app/model/workspace_paths.h"

namespace nimbrel::model {
namespace {

using namespace testing;
using base::testing::writeText;

TEST(WorkspacePaths, TheInsideTestAndTheInputsAWorkspaceRefuses) {
  EXPECT_TRUE(isPathInside("/W/Extracted", "/W/Extracted"));
  EXPECT_TRUE(isPathInside("/W/Extracted/clip.mov", "/W/Extracted"));
  EXPECT_TRUE(isPathInside("/W/Extracted/clip.mov", "/W/Extracted/"));
  // The texts agree up to the "2", where a separator would have to be.
  EXPECT_FALSE(isPathInside("/W/Extracted2/clip.mov", "/W/Extracted"));
  EXPECT_FALSE(isPathInside("/W", "/W/Extracted"));

  FakeWorld world;
  fs::path workspace = world.root() / "W_NimbrelStudio";
  fs::create_directories(workspace / "SFM/colmap-work/images");
  // The expected texts tell which of the two tests refused. Extracted is never created here, so
  // its case also covers a path whose end does not exist. A folder beside the app's outputs, such
  // as photos, stays allowed although it lies in the workspace.
  const std::pair<fs::path, std::optional<std::string>> cases[] = {
      {workspace / "Extracted/clip.mov",
       "Choose an output workspace that does not contain the selected input inside Extracted."},
      {workspace / "SFM/colmap-work/images",
       "Choose an output workspace that does not contain the selected input inside SFM."},
      {world.documents, "Choose an input that does not contain the output workspace."},
      {workspace, "Choose an input that does not contain the output workspace."},
      {workspace / "photos", std::nullopt},
      {world.temp.path() / "inputs/clip.mov", std::nullopt},
  };
  for (const auto& [input, refusal] : cases) {
    EXPECT_EQ(workspaceInputRefusal(input, workspace), refusal) << input;
  }
  // A link into the SFM folder is seen through.
  fs::create_directory_symlink(workspace / "SFM/colmap-work", world.temp.path() / "shortcut");
  // Checks that there is a refusal, not which one.
  EXPECT_TRUE(workspaceInputRefusal(world.temp.path() / "shortcut/images", workspace));
}

TEST(WorkspacePaths, TheRootTestResolvesLinksAndExcludesTheRootItself) {
  FakeWorld world;
  fs::path root = world.root();
  fs::create_directories(root / "A");
  fs::create_directory_symlink(root, world.temp.path() / "rootLink");
  EXPECT_TRUE(isInsideWorkspaceRootResolved(root / "A", root));
  EXPECT_TRUE(isInsideWorkspaceRootResolved(world.temp.path() / "rootLink/A", root));
  EXPECT_TRUE(isInsideWorkspaceRootResolved(root / "A", world.temp.path() / "rootLink"));
  EXPECT_FALSE(isInsideWorkspaceRootResolved(root, root));
  // Resolves to the root's own path, so it is excluded just as the root is.
  EXPECT_FALSE(isInsideWorkspaceRootResolved(world.temp.path() / "rootLink", root));
  EXPECT_FALSE(isInsideWorkspaceRootResolved(world.documents / "Nimbrel2/A", root));
  // Missing folders are appended to the resolved root, so the test works before they are made.
  EXPECT_TRUE(isInsideWorkspaceRootResolved(root / "Not/Yet/Made", root));

  writeText(root / "A/nimbrelstudio-workspace.json", "{}");
  auto documents = [&] { return world.documents; };
  EXPECT_TRUE(canOpenWorkspaceFolder(root / "A", "Nimbrel", documents));
  EXPECT_FALSE(canOpenWorkspaceFolder(root / "B", "Nimbrel", documents));
  // A passes the folder and record checks, so the throwing lookup is really reached and must come
  // back as false. The lambda names its return type because a body that only throws would deduce
  // void.
  EXPECT_FALSE(canOpenWorkspaceFolder(root / "A", "Nimbrel",
                                      []() -> fs::path { throw std::runtime_error("no home"); }));
}

}  // namespace
}  // namespace nimbrel::model
