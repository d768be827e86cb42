#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/model/step_test_harness.h"
#include "app/records/record_files.h"

namespace nimbrel::model {
namespace {

using testing::FakeWorld;
using testing::SfMHarness;
namespace fs = std::filesystem;

std::string viewerCall(const SfMHarness& h) {
  for (const std::string& call : h.fake.calls()) {
    if (call.rfind("gui ", 0) == 0) return call;
  }
  return "";
}

TEST(ColmapViewer, TheViewerGetsTheModelTheImagesAndAnExistingWorkspaceDatabase) {
  SfMHarness h;
  h.completeSfM();
  ASSERT_TRUE(h.model->canOpenSparseModelInColmap());
  const records::ExportSummary summary = *h.model->summary();
  const std::string expected = "gui --import_path " + summary.sparseFolder + " --image_path " +
                               summary.imageFolder;
  h.model->openSparseModelInColmapGUI();
  EXPECT_FALSE(h.model->isShowingError()) << h.model->errorMessage();
  EXPECT_EQ(viewerCall(h),
            expected + " --database_path " + h.model->sfmMatchingMetadata()->databasePath);
  // Its log files go where those of the COLMAP runs that made the model went, not into the
  // user's temporary folder.
  const auto viewerLogFolders = [&h] {
    return base::testing::readText(h.fake.control() / "environment-gui");
  };
  const std::string work = h.model->sfmFeatureMetadata()->workFolder;
  EXPECT_EQ(viewerLogFolders(), "GLOG_log_dir=" + work + " TMPDIR=" + work + "\n");

  // The matching database gone: none is passed, even though the features one exists.
  fs::remove(h.model->sfmMatchingMetadata()->databasePath);
  fs::remove(h.fake.control() / "calls");
  h.model->openSparseModelInColmapGUI();
  EXPECT_EQ(viewerCall(h), expected);

  // A record naming a database outside the workspace: not handed on.
  records::SFMMatchingMetadata foreign = *h.model->sfmMatchingMetadata();
  foreign.databasePath = (h.scratch.path() / "elsewhere.db").string();
  base::testing::writeText(foreign.databasePath, "db");
  ModelTestAccess{*h.model}.setSfmMatchingMetadata(foreign);
  fs::remove(h.fake.control() / "calls");
  h.model->openSparseModelInColmapGUI();
  EXPECT_EQ(viewerCall(h), expected);

  // A record naming a work folder outside the workspace: the logs go to the workspace's SFM folder.
  records::SFMFeatureMetadata foreignFeatures = *h.model->sfmFeatureMetadata();
  foreignFeatures.workFolder = h.scratch.path().string();
  ModelTestAccess{*h.model}.setSfmFeatureMetadata(foreignFeatures);
  h.model->openSparseModelInColmapGUI();
  const std::string sfm = (*h.model->outputFolder() / records::sfmFolderName).string();
  EXPECT_EQ(viewerLogFolders(), "GLOG_log_dir=" + sfm + " TMPDIR=" + sfm + "\n");
}

TEST(ColmapViewer, RefusalsAndLaunchFailure) {
  SfMHarness h;
  h.completeSfM();
  const records::ExportSummary summary = *h.model->summary();
  // A COLMAP that cannot be started (the executable is not runnable).
  fs::permissions(h.fake.executable(), fs::perms::owner_exec | fs::perms::group_exec |
                                           fs::perms::others_exec, fs::perm_options::remove);
  h.model->openSparseModelInColmapGUI();
  EXPECT_EQ(h.model->errorMessage().rfind("Could not open COLMAP GUI: ", 0), 0u)
      << h.model->errorMessage();
  fs::remove_all(summary.sparseFolder);
  h.model->openSparseModelInColmapGUI();
  EXPECT_EQ(h.model->errorMessage(), "Sparse model folder no longer exists.");
  EXPECT_TRUE(h.model->canOpenSparseModelInColmap());
  fs::create_directories(summary.sparseFolder);
  fs::remove_all(summary.imageFolder);
  h.model->openSparseModelInColmapGUI();
  EXPECT_EQ(h.model->errorMessage(), "SFM image folder no longer exists.");
  fs::create_directories(summary.imageFolder);


  ModelTestAccess{*h.model}.setSummary(std::nullopt);
  h.model->openSparseModelInColmapGUI();
  EXPECT_EQ(h.model->errorMessage(), "Run SFM before opening the COLMAP viewer.");
  ModelTestAccess{*h.model}.setColmapExecutablePath(std::nullopt);
  h.model->openSparseModelInColmapGUI();
  EXPECT_EQ(h.model->errorMessage(), "COLMAP not found.");
}

TEST(ColmapViewer, TheLookupPublishesWhatTheFoundColmapOffers) {
  FakeWorld world;
  auto model = testing::makeModel(world);
  const fs::path debian("/usr/bin/colmap"), built("/usr/local/bin/colmap");
  const colmap::ColmapCapabilities old{colmap::ColmapVersion{3, 8, 0}, false};
  const colmap::ColmapCapabilities current{colmap::ColmapVersion{4, 1, 1}, true};
  world.colmapCapabilitiesAt = {{debian, old}, {built, current}};
  int changes = 0;
  QObject::connect(model.get(), &NimbrelStudioModel::colmapCapabilitiesChanged, [&] { ++changes; });

  world.locatedColmap = debian;
  model->refreshColmapExecutableIfIdle();
  world.finishBackgroundWork();
  EXPECT_EQ(model->colmapCapabilities(), old);
  world.locatedColmap = built;
  model->refreshColmapExecutableIfIdle();
  world.finishBackgroundWork();
  EXPECT_EQ(model->colmapCapabilities(), current);
  EXPECT_EQ(changes, 2);
  // The same answer again changes nothing the options follow.
  model->refreshColmapExecutableIfIdle();
  world.finishBackgroundWork();
  EXPECT_EQ(changes, 2);

  // A COLMAP that cannot be asked, and none at all: nothing is claimed.
  world.locatedColmap = fs::path("/opt/silent/colmap");
  model->refreshColmapExecutableIfIdle();
  world.finishBackgroundWork();
  EXPECT_FALSE(model->colmapCapabilities());
  world.locatedColmap = built;
  model->refreshColmapExecutableIfIdle();
  world.finishBackgroundWork();
  world.locatedColmap.reset();
  model->refreshColmapExecutableIfIdle();
  world.finishBackgroundWork();
  EXPECT_FALSE(model->colmapCapabilities());
}

TEST(ColmapViewer, OnlyTheNewestLookupIsPublished) {
  FakeWorld world;
  auto model = testing::makeModel(world);
  world.locatedColmap = fs::path("/opt/first/colmap");
  model->refreshColmapExecutableIfIdle();
  world.locatedColmap = fs::path("/opt/second/colmap");
  model->refreshColmapExecutableIfIdle();
  world.finishBackgroundWork();
  EXPECT_EQ(model->colmapExecutablePath(), std::optional<fs::path>("/opt/second/colmap"));
  EXPECT_FALSE(ModelTestAccess{*model}.colmapRefreshTask());

  // While a step runs the lookup is skipped.
  auto step = ModelTestAccess{*model}.beginWorkspaceTask(WorkspaceTask::sfm);
  world.locatedColmap.reset();
  model->refreshColmapExecutableIfIdle();
  world.finishBackgroundWork();
  EXPECT_EQ(model->colmapExecutablePath(), std::optional<fs::path>("/opt/second/colmap"));
  ModelTestAccess{*model}.endWorkspaceTask(WorkspaceTask::sfm, step);
  model->refreshColmapExecutableIfIdle();
  world.finishBackgroundWork();
  EXPECT_FALSE(model->colmapExecutablePath());
}

// The app's quit raises the lookup's cancel, so the COLMAP being asked is ended rather than
// waited for; nothing it answers is published, and no lookup starts after it.
TEST(ColmapViewer, TheQuitRaisesTheLookupsCancelAndStartsNoOther) {
  FakeWorld world;
  ModelServices services = world.services();
  std::vector<bool> raised;  // the cancel as each probe saw it
  services.locateColmap = [&](const tasks::CancelToken& cancel) {
    raised.push_back(cancel.isCancelled());
    return std::optional<fs::path>("/opt/colmap/colmap");
  };
  services.probeColmapCapabilities = [&](const fs::path&, const tasks::CancelToken& cancel) {
    raised.push_back(cancel.isCancelled());
    return std::optional<colmap::ColmapCapabilities>(colmap::ColmapCapabilities{colmap::ColmapVersion{4, 1, 1}, true});
  };
  auto model = std::make_unique<NimbrelStudioModel>(NimbrelStudioConfiguration{}, services);
  world.finishBackgroundWork();
  raised.clear();
  model->refreshColmapExecutableIfIdle();
  model->cancelAllWorkForQuit();
  world.finishBackgroundWork();
  EXPECT_EQ(raised, (std::vector<bool>{true, true}));
  EXPECT_FALSE(model->colmapCapabilities());
  model->refreshColmapExecutableIfIdle();
  EXPECT_TRUE(world.background.empty());
}

}  // namespace
}  // namespace nimbrel::model
