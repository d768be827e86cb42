/*
 * Drives the model through creating, opening, changing and losing workspaces, with real folders
 * and records under a temporary world. Most tests write a record as JSON, open its folder and
 * compare the model's state, then wait for the saver before reading the record back, because saves
 * run on another thread. Two entry points behave differently: openWorkspace refuses a bad folder
 * and keeps the current workspace, while chooseOutputFolder assigns the folder first and closes
 * the workspace if it turns out to be unusable.
 */
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/model/model_test_support.h"
#include "app/records/record_json.h"
#include "app/records/workspace_metadata.h"
#include "app/records/workspace_settings_testing.h"

namespace nimbrel::model {
namespace {

using namespace testing;
using base::testing::readText;
using base::testing::writeText;
using records::InputKind;

// A workspace folder in the root holding the given record text.
fs::path workspaceWithRecord(FakeWorld& world, const std::string& name, const std::string& record) {
  // The name is used as it stands, without the suffix that createWorkspace adds: the tests open
  // such folders by the record they hold.
  fs::path folder = world.root() / name;
  fs::create_directories(folder);
  writeText(folder / "nimbrelstudio-workspace.json", record);
  return folder;
}

// A record with ten keys that still opens; settings it leaves out take their defaults. Its name,
// "Stored", differs from the folder names most tests use, which shows whether a name came from the
// record or from the folder.
nlohmann::json minimalRecord() {
  return {{"schemaVersion", 19},         {"updatedAt", "2026-01-01T00:00:00Z"},
          {"workspaceName", "Stored"},   {"sfmBackend", "colmap"},
          {"maskPeopleIn360", false},    {"maskBottomIn360", true},
          {"preparedSphericalResolutionLimit", 1600}, {"sphericalPoseCount", 8},
          {"sphericalFramesPerSecond", 2},            {"splatTrainingSteps", 12000}};
}

TEST(WorkspaceSelection, CreatingMakesTheFolderRecordAndRecentEntry) {
  FakeWorld world;
  auto model = makeModel(world);
  // The spaces around the name are dropped before the suffix is added, so both the folder and the
  // record use "Garden".
  ASSERT_TRUE(model->createWorkspace(" Garden "));
  fs::path folder = world.root() / "Garden_NimbrelStudio";
  EXPECT_EQ(model->outputFolder(), std::optional<Path>(folder));
  EXPECT_EQ(model->workspaceName(), "Garden");
  records::WorkspaceMetadata record = records::readWorkspaceMetadata(folder);
  EXPECT_EQ(record.workspaceName, "Garden");
  EXPECT_FALSE(record.inputPath);
  EXPECT_EQ(record.schemaVersion, 19);
  EXPECT_EQ(record.updatedAt, "2023-11-14T22:13:20Z");  // the injected clock
  EXPECT_EQ(model->extractionStatusMessage(), "Choose an input for this workspace.");
  ASSERT_EQ(model->recentWorkspaces().size(), 1u);
  EXPECT_EQ(model->recentWorkspaces()[0], (RecentWorkspace{"Garden", folder.string(), std::nullopt}));
  // createWorkspace sets no pending access, so this value comes from the last branch of
  // updateWorkspaceAccess.
  EXPECT_EQ(model->activeWorkspaceAccess(), std::optional<Path>(folder));
}

TEST(WorkspaceSelection, CreatingRefusesTakenAndInvalidNames) {
  FakeWorld world;
  fs::create_directories(world.root() / "Folder_NimbrelStudio");
  // A plain file takes the name just as a folder does, and is reported with the same text.
  writeText(world.root() / "File_NimbrelStudio", "x");
  const std::pair<const char*, const char*> cases[] = {
      {"Folder", "A folder named Folder_NimbrelStudio already exists."},
      {"File", "A folder named File_NimbrelStudio already exists."},
      {"a:b", "Workspace names cannot contain / or :."},
      {"  ", "Enter a workspace name."},
  };
  for (auto [name, message] : cases) {
    // A new model for each case, so an error left by the case before cannot satisfy the checks.
    auto model = makeModel(world);
    EXPECT_FALSE(model->createWorkspace(name));
    EXPECT_EQ(model->errorMessage(), message);
    EXPECT_TRUE(model->isShowingError());
    EXPECT_FALSE(model->outputFolder());
  }
  EXPECT_FALSE(fs::exists(world.root() / "a:b_NimbrelStudio"));
}

TEST(WorkspaceSelection, OpeningRefusesTheRootForeignFoldersAndFoldersWithoutRecord) {
  FakeWorld world;
  auto model = makeModel(world);
  ASSERT_TRUE(model->createWorkspace("Kept"));
  fs::path kept = *model->outputFolder();
  fs::create_directories(world.root() / "Plain");
  fs::create_directories(world.temp.path() / "Elsewhere");
  // This folder holds a valid record, so its place outside the root is the one reason left to
  // refuse it.
  writeText(world.temp.path() / "Elsewhere/nimbrelstudio-workspace.json", minimalRecord().dump());
  const std::pair<fs::path, std::string> cases[] = {
      {world.root(), "Workspaces must be inside " + world.root().string() + "."},
      {world.temp.path() / "Elsewhere", "Workspaces must be inside " + world.root().string() + "."},
      {world.root() / "Plain", "Plain is not an Nimbrel Studio workspace."},
      {world.root() / "Missing", "Missing is not a folder."},
  };
  for (const auto& [folder, message] : cases) {
    EXPECT_FALSE(model->openWorkspace(folder));
    EXPECT_EQ(model->errorMessage(), message);
    EXPECT_EQ(model->outputFolder(), std::optional<Path>(kept));
    // The pending access is set after the folder has passed its check, so a refusal must leave
    // none behind.
    EXPECT_FALSE(model->pendingWorkspaceAccess());
  }
}

TEST(WorkspaceSelection, AssigningAFolderOutsideTheRootClosesTheWorkspace) {
  FakeWorld world;
  auto model = makeModel(world);
  ASSERT_TRUE(model->createWorkspace("Open"));
  // Gives the closing something to clear, so the empty input checked below is a result and not the
  // starting state.
  model->chooseInput(world.input("photos", InputKind::imageFolder));
  fs::create_directories(world.temp.path() / "Outside");
  // The folder is assigned without openWorkspace's check up front. outputFolderDidChange finds it
  // outside the root and closes the workspace, where openWorkspace would have kept the old one.
  model->chooseOutputFolder(world.temp.path() / "Outside");
  EXPECT_FALSE(model->outputFolder());
  EXPECT_FALSE(model->activeWorkspaceAccess());
  EXPECT_FALSE(model->pendingWorkspaceAccess());
  EXPECT_EQ(model->workspaceName(), "");
  EXPECT_FALSE(model->inputPath());
  EXPECT_EQ(model->extractionStatusMessage(), "Choose a workspace to begin.");
  EXPECT_TRUE(model->isShowingError());
}

TEST(WorkspaceSelection, StoredValuesAreMappedAndLimitedWhenApplied) {
  // Each case edits a copy of the minimal record, opens it, and checks what the model made of it.
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    std::function<void(const NimbrelStudioModel&)> check;
  };
  const Case cases[] = {
      {"apple backend and masks off",
       [](nlohmann::json& r) {
         // applyWorkspaceSettings overrides both values, whatever the record holds.
         r["sfmBackend"] = "apple";
         r["maskInSfM"] = false;
       },
       [](const NimbrelStudioModel& m) {
         EXPECT_EQ(m.workspaceSettings().sfmBackend.value, SfMBackend::colmap);
         EXPECT_TRUE(m.workspaceSettings().maskInSfM);
       }},
      {"schema 5 with the old default",
       [](nlohmann::json& r) {
         // Together with the next case this fixes the boundary: up to schema 5 a stored 15000 is
         // taken for the old default and becomes 10000, while from schema 6 on it counts as a
         // choice and stays.
         r["schemaVersion"] = 5;
         r["splatTrainingSteps"] = 15000;
       },
       [](const NimbrelStudioModel& m) { EXPECT_EQ(m.workspaceSettings().splatTrainingSteps, 10000); }},
      {"schema 6 keeps 15000",
       [](nlohmann::json& r) {
         r["schemaVersion"] = 6;
         r["splatTrainingSteps"] = 15000;
       },
       [](const NimbrelStudioModel& m) { EXPECT_EQ(m.workspaceSettings().splatTrainingSteps, 15000); }},
      {"too many steps", [](nlohmann::json& r) { r["splatTrainingSteps"] = 40000; },
       [](const NimbrelStudioModel& m) { EXPECT_EQ(m.workspaceSettings().splatTrainingSteps, 30000); }},
      {"too few steps", [](nlohmann::json& r) { r["splatTrainingSteps"] = 500; },
       [](const NimbrelStudioModel& m) { EXPECT_EQ(m.workspaceSettings().splatTrainingSteps, 1000); }},
      {"legacy minutes", [](nlohmann::json& r) { r["yoloVideoDurationLimitMinutes"] = 3; },
       [](const NimbrelStudioModel& m) {
         // Three minutes become 3 * 60 = 180 seconds.
         EXPECT_EQ(m.workspaceSettings().superUserVideoDurationLimitSeconds, 180);
       }},
      {"legacy minutes not positive", [](nlohmann::json& r) { r["yoloVideoDurationLimitMinutes"] = -2; },
       [](const NimbrelStudioModel& m) {
         // A negative limit becomes 0, not -120.
         EXPECT_EQ(m.workspaceSettings().superUserVideoDurationLimitSeconds, 0);
       }},
      {"null optional fields take their defaults",
       [](nlohmann::json& r) {
         // A null here must not make the record unreadable. The check looks at useGlobalMapping
         // alone, since maskInSfM is forced to true in any case.
         r["maskInSfM"] = nullptr;
         r["useGlobalMapping"] = nullptr;
       },
       [](const NimbrelStudioModel& m) { EXPECT_TRUE(m.workspaceSettings().useGlobalMapping); }},
      {"odd enumeration values",
       [](nlohmann::json& r) {
         // Values that name no case fall back to a set choice, not to the nearest one: a pose
         // count of 9 becomes sixteen although eight is closer. Plain numbers are held to their
         // range instead, so 10 splats become 50000 and 99 candidates become 30.
         r["preparedSphericalResolutionLimit"] = 999;
         r["sphericalPoseCount"] = 9;
         r["sphericalFramesPerSecond"] = 7;
         r["standardVideoFramesPerSecond"] = 6;
         r["sphericalSequentialMatchingOverlap"] = 5;
         r["orvaneImageResolutionLimit"] = "huge";
         r["reconstructionMode"] = "remote";
         r["splatMaxSplats"] = 10;
         r["sharpnessCandidateCount"] = 99;
       },
       [](const NimbrelStudioModel& m) {
         EXPECT_EQ(m.workspaceSettings().preparedSphericalResolutionLimit,
                   records::PreparedSphericalResolutionLimit::detail1024);
         EXPECT_EQ(m.workspaceSettings().sphericalPoseCount, records::SphericalPoseCount::sixteen);
         EXPECT_EQ(m.workspaceSettings().sphericalFramesPerSecond, records::SphericalFramesPerSecond::three);
         EXPECT_EQ(m.workspaceSettings().standardVideoFramesPerSecond,
                   records::StandardVideoFramesPerSecond::four);
         EXPECT_EQ(m.workspaceSettings().sphericalSequentialMatchingOverlap,
                   records::SphericalSequentialMatchingOverlap::four);
         EXPECT_EQ(m.workspaceSettings().orvaneImageResolutionLimit.value,
                   trainer::OrvaneImageResolutionLimit::standard1920);
         EXPECT_EQ(m.workspaceSettings().reconstructionMode.value, ReconstructionMode::local);
         EXPECT_EQ(m.workspaceSettings().splatMaxSplats, 50000);
         EXPECT_EQ(m.workspaceSettings().sharpnessCandidateCount, 30);
       }},
      {"the stored values", [](nlohmann::json&) {},
       [](const NimbrelStudioModel& m) {
         EXPECT_EQ(m.workspaceName(), "Stored");
         EXPECT_FALSE(m.workspaceSettings().maskPeopleIn360);
         EXPECT_TRUE(m.workspaceSettings().maskBottomIn360);
         EXPECT_EQ(m.workspaceSettings().preparedSphericalResolutionLimit,
                   records::PreparedSphericalResolutionLimit::full1600);
         EXPECT_EQ(m.workspaceSettings().sphericalPoseCount, records::SphericalPoseCount::eight);
         EXPECT_EQ(m.workspaceSettings().sphericalFramesPerSecond, records::SphericalFramesPerSecond::two);
         EXPECT_EQ(m.workspaceSettings().splatTrainingSteps, 12000);
         EXPECT_EQ(m.extractionStatusMessage(), "Choose an input for this workspace.");
       }},
  };
  for (const Case& c : cases) {
    // Each case gets its own world, so the folder "W" and the recent workspaces start afresh.
    FakeWorld world;
    nlohmann::json record = minimalRecord();
    c.edit(record);
    fs::path folder = workspaceWithRecord(world, "W", record.dump());
    auto model = makeModel(world);
    ASSERT_TRUE(model->openWorkspace(folder)) << c.name;
    EXPECT_FALSE(model->isShowingError()) << c.name;
    // Names the case in failures raised inside its check function, which does not know the name
    // itself.
    SCOPED_TRACE(c.name);
    c.check(*model);
    // Opening never rewrites the record.
    ModelTestAccess{*model}.waitUntilWorkspaceRecordWritten();
    // The text is compared exactly. A rewrite would show even with equal settings, since a saved
    // record also carries the keys this one leaves out.
    EXPECT_EQ(readText(folder / "nimbrelstudio-workspace.json"), record.dump()) << c.name;
  }
}

TEST(WorkspaceSelection, EverySettingOfARecordReachesTheModelAndItsNextSave) {
  // Every setting differs from a new workspace's: one the opening leaves out, or one whose
  // setter stores into another's place, shows in the model's settings or in the saved record.
  FakeWorld world;
  records::WorkspaceMetadata record;
  record.updatedAt = "2026-01-01T00:00:00Z";
  record.workspaceName = "Stored";
  record.settings = records::testing::settingsWithEveryOneChanged();
  fs::path folder = workspaceWithRecord(world, "W", records::toJson(record).dump());
  auto model = makeModel(world);
  ASSERT_TRUE(model->openWorkspace(folder));
  ASSERT_FALSE(model->isShowingError());
  records::WorkspaceSettings expected = record.settings;
  // Whatever a record says, the model runs COLMAP with the masks.
  expected.sfmBackend = SfMBackend::colmap;
  // From here on `expected` differs from what was written to disk wherever the record asked for
  // another backend or for no masks.
  expected.maskInSfM = true;
  EXPECT_EQ(model->workspaceSettings(), expected);
  EXPECT_EQ(model->workspaceSettings().maskPeopleIn360, expected.maskPeopleIn360);
  EXPECT_EQ(model->workspaceSettings().reconstructionMode.value, expected.reconstructionMode.value);

  // The value is set to itself: the aim is to cause a save, not a change. The record read back
  // must then hold the forced backend and masks along with all the other stored settings.
  model->setWorkspaceSetting(&WorkspaceSettings::useGlobalMapping,
                             model->workspaceSettings().useGlobalMapping);
  ModelTestAccess{*model}.waitUntilWorkspaceRecordWritten();
  EXPECT_EQ(records::readWorkspaceMetadata(folder).settings, expected);
}

TEST(WorkspaceSelection, EverySettingSetThroughTheModelIsNotifiedAndSavedAtOnce) {
  // Each setting of the table in turn, through the one setter: one that is not stored in its
  // place, not announced, or not saved by its own change shows here, by its key.
  FakeWorld world;
  auto model = makeModel(world);
  ASSERT_TRUE(model->createWorkspace("Every"));
  const fs::path folder = *model->outputFolder();
  int notified = 0;
  QObject::connect(model.get(), &NimbrelStudioModel::workspaceSettingsChanged, [&] { ++notified; });
  records::WorkspaceSettings expected = model->workspaceSettings();
  records::testing::forEachSettingField([&](const auto& field) {
    SCOPED_TRACE(std::string(field.key));
    const auto changed = records::testing::otherValue(expected.*(field.member));
    // The changes add up over the loop. Every step compares all settings, so a setter that
    // disturbs one changed earlier is caught as well.
    expected.*(field.member) = changed;
    // The model holds these to what this build runs: COLMAP, and local reconstruction for an
    // input that cannot go to the cloud.
    expected.sfmBackend = SfMBackend::colmap;
    expected.reconstructionMode = ReconstructionMode::local;
    // Counts just the notifications of the setter call below.
    notified = 0;
    model->setWorkspaceSetting(field.member, changed);
    // More than one notification is accepted, because setting one value may lead the model to
    // adjust another.
    EXPECT_GE(notified, 1);
    EXPECT_EQ(model->workspaceSettings(), expected);
    // The wait comes inside the loop, so each setting has to be saved by its own change and cannot
    // ride along with the next one.
    ModelTestAccess{*model}.waitUntilWorkspaceRecordWritten();
    EXPECT_EQ(records::readWorkspaceMetadata(folder).settings, expected);
  });

  // What was saved is what the workspace opens with, but for the masks, which an opened
  // workspace always gives COLMAP.
  auto later = makeModel(world);
  ASSERT_TRUE(later->openWorkspace(folder));
  expected.maskInSfM = true;
  EXPECT_EQ(later->workspaceSettings(), expected);
}

TEST(WorkspaceSelection, TheNextChangeRewritesTheRecordInTheCurrentSchema) {
  FakeWorld world;
  nlohmann::json record = minimalRecord();
  // An old schema and a backend that is not run here: the save has to replace both, though the
  // change below concerns neither.
  record["schemaVersion"] = 7;
  record["sfmBackend"] = "apple";
  fs::path folder = workspaceWithRecord(world, "W", record.dump());
  auto model = makeModel(world);
  ASSERT_TRUE(model->openWorkspace(folder));
  // The clock moves after the opening, so the new time in the record can come only from the save.
  world.now = 1800000000;
  model->setWorkspaceSetting(&WorkspaceSettings::useGlobalMapping, false);
  ModelTestAccess{*model}.waitUntilWorkspaceRecordWritten();
  nlohmann::json saved = records::readRecordFile(folder / "nimbrelstudio-workspace.json");
  EXPECT_EQ(saved["schemaVersion"], 19);
  EXPECT_EQ(saved["updatedAt"], "2027-01-15T08:00:00Z");
  EXPECT_EQ(saved["orvaneImageResolutionLimit"], "1920");
  EXPECT_EQ(saved["sfmBackend"], "colmap");
  EXPECT_EQ(saved["useGlobalMapping"], false);
  // The record started with ten keys, so the save filled in fifteen more.
  EXPECT_EQ(saved.size(), 25u);  // every key but the absent input
}

TEST(WorkspaceSelection, TheStoredInputIsRestoredOrReportedMissing) {
  FakeWorld world;
  fs::path input = world.input("photos", InputKind::imageFolder);
  nlohmann::json record = minimalRecord();
  record["inputPath"] = input.string();
  fs::path present = workspaceWithRecord(world, "Present", record.dump());
  // This path was never created, so it stands for an input deleted since the record was written.
  record["inputPath"] = (world.temp.path() / "deleted.mov").string();
  fs::path missing = workspaceWithRecord(world, "Missing", record.dump());

  auto model = makeModel(world);
  ASSERT_TRUE(model->openWorkspace(present));
  EXPECT_EQ(model->inputPath(), std::optional<Path>(input));
  // The restored input must not bring in the defaults for its kind, which would replace the
  // settings just loaded from the record.
  EXPECT_FALSE(model->shouldApplyInputKindDefaults());
  // The input is examined in the background; its result replaces the status text once that work
  // has run.
  world.finishBackgroundWork();
  EXPECT_EQ(model->extractionStatusMessage(), "Images folder is empty");

  ASSERT_TRUE(model->openWorkspace(missing));
  EXPECT_FALSE(model->inputPath());
  EXPECT_EQ(model->extractionStatusMessage(), "Workspace input is missing. Choose an input.");
  // Opening reports the missing input but leaves the record alone, so the stored path is still
  // there if the file comes back.
  EXPECT_EQ(records::readWorkspaceMetadata(missing).inputPath, record["inputPath"].get<std::string>());
  // Once the user chooses again, the usual text is back.
  model->chooseInput(input);
  model->chooseInput(std::nullopt);
  EXPECT_EQ(model->extractionStatusMessage(), "Choose an input for this workspace.");
}

TEST(WorkspaceSelection, AnUnreadableRecordClosesTheWorkspaceAndIsNeverOverwritten) {
  FakeWorld world;
  // The closing brace is left out, so the text fails to parse as JSON.
  const std::string broken = R"({"schemaVersion": 19, "workspaceName": "Half")";
  fs::path folder = workspaceWithRecord(world, "Broken", broken);
  nlohmann::json missingKey = minimalRecord();
  // Valid JSON this time, but without a key the record must have. Both kinds of damage have to end
  // the same way.
  missingKey.erase("sphericalPoseCount");
  fs::path older = workspaceWithRecord(world, "Older", missingKey.dump());
  auto model = makeModel(world);
  ASSERT_TRUE(model->createWorkspace("Previous"));
  // Leaves the previous workspace with a setting of its own, which must not find its way into the
  // unreadable records.
  model->setWorkspaceSetting(&WorkspaceSettings::maskBottomIn360, true);

  for (const fs::path& unreadable : {folder, older}) {
    std::string before = readText(unreadable / "nimbrelstudio-workspace.json");
    // Clears the error of the round before, so the check below sees this round's.
    ModelTestAccess{*model}.setIsShowingError(false);
    // The folder is in the right place, so it passes the folder check and fails when the record is
    // read, which closes the workspace.
    model->chooseOutputFolder(unreadable);
    EXPECT_FALSE(model->outputFolder());
    EXPECT_EQ(model->workspaceName(), "");
    EXPECT_TRUE(model->isShowingError());
    // Compares the beginning only; the rest is the reader's own description of the fault.
    EXPECT_EQ(model->errorMessage().rfind("Workspace metadata could not be read: ", 0), 0u)
        << model->errorMessage();
    // With no folder open, saveWorkspaceMetadata returns before it queues anything. Had the folder
    // stayed open, this change would have replaced the record.
    model->setWorkspaceSetting(&WorkspaceSettings::maskBottomIn360, false);  // nothing to save it into
    ModelTestAccess{*model}.waitUntilWorkspaceRecordWritten();
    EXPECT_EQ(readText(unreadable / "nimbrelstudio-workspace.json"), before);
  }
}

TEST(WorkspaceSelection, ARecordWithoutReadPermissionGetsThePermissionText) {
  // The superuser can read the file whatever its mode, so the failure this test needs would not
  // occur.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  FakeWorld world;
  fs::path folder = workspaceWithRecord(world, "Locked", minimalRecord().dump());
  // The folder stays accessible and just the record cannot be opened, so the error arises in the
  // read and not in the folder check.
  fs::permissions(folder / "nimbrelstudio-workspace.json", fs::perms::none);
  auto model = makeModel(world);
  model->chooseOutputFolder(folder);
  EXPECT_EQ(model->errorMessage(),
            "Workspace metadata could not be read because the system has not granted Nimbrel "
            "access to this folder. Check the folder's permissions, then reopen the workspace "
            "from the picker.");
}

TEST(WorkspaceSelection, ThePreviousInputsDurationDoesNotFitTheOpenedWorkspacesCap) {
  FakeWorld world;
  nlohmann::json record = minimalRecord();
  record["yoloModeEnabled"] = true;
  // The two caps lie on either side of the 120.2 second video used below. Fitting either of them
  // to that video could change it: 0 might be raised, and 600 might be cut to the video's length.
  record["yoloVideoDurationLimitSeconds"] = 0;
  fs::path stored = workspaceWithRecord(world, "Stored", record.dump());
  record["yoloVideoDurationLimitSeconds"] = 600;
  fs::path longer = workspaceWithRecord(world, "Longer", record.dump());

  auto model = makeModel(world);
  fs::path video = world.input("short.mov", InputKind::standardVideo);
  world.durations[video.string()] = 120.2;
  // Opens a first workspace with the video, so the model holds a known duration when the next
  // workspace is opened.
  openWorkspaceWithInput(*model, world, video, "First");
  ASSERT_EQ(model->inputVideoDurationSeconds(), std::optional<double>(120.2));

  ASSERT_TRUE(model->openWorkspace(stored));
  EXPECT_EQ(model->workspaceSettings().superUserVideoDurationLimitSeconds, 0);
  // An unrelated change makes the model save all its settings, which shows that the cap of 0
  // survives in the record too.
  model->setWorkspaceSetting(&WorkspaceSettings::maskBottomIn360, false);
  ModelTestAccess{*model}.waitUntilWorkspaceRecordWritten();
  EXPECT_EQ(records::readWorkspaceMetadata(stored).settings.superUserVideoDurationLimitSeconds, 0);

  ASSERT_TRUE(model->openWorkspace(longer));
  EXPECT_EQ(model->workspaceSettings().superUserVideoDurationLimitSeconds, 600);
}

TEST(WorkspaceSelection, AWorkspaceChangeIsRefusedWhileAStepRuns) {
  FakeWorld world;
  auto model = makeModel(world);
  ASSERT_TRUE(model->createWorkspace("Busy"));
  fs::path busy = *model->outputFolder();
  fs::path other = workspaceWithRecord(world, "Other", minimalRecord().dump());
  // Stands for a running step. The handle is kept because ending the task below needs it.
  TaskHandlePointer task = ModelTestAccess{*model}.beginWorkspaceTask(WorkspaceTask::sfm);
  EXPECT_FALSE(model->openWorkspace(other));
  EXPECT_FALSE(model->createWorkspace("Another"));
  // Closing the workspace and reopening a recent one are refused like the two calls above, so
  // every way tried here leaves "Busy" open.
  model->chooseOutputFolder(std::nullopt);
  model->openRecentWorkspace(model->recentWorkspaces().front());
  EXPECT_EQ(model->outputFolder(), std::optional<Path>(busy));
  EXPECT_EQ(model->errorMessage(), "Stop the running step before choosing another workspace.");
  // The refusal comes first in createWorkspace, before any folder is made.
  EXPECT_FALSE(fs::exists(world.root() / "Another_NimbrelStudio"));
  ModelTestAccess{*model}.endWorkspaceTask(WorkspaceTask::sfm, task);
  // The same call that was refused above now succeeds, so the refusal ends with the step.
  EXPECT_TRUE(model->openWorkspace(other));
}

TEST(WorkspaceSelection, ADocumentsFolderReachedThroughALinkIsTheSameRoot) {
  FakeWorld world;
  fs::path realDocuments = world.temp.path() / "real/Documents";
  fs::create_directories(realDocuments / "Nimbrel");
  // The link below takes this folder's name, and creating it would fail while the folder is there.
  fs::remove_all(world.documents);
  fs::create_directory_symlink(realDocuments, world.documents);
  // The workspace chosen by its real path, the root known through the link.
  fs::path real = realDocuments / "Nimbrel/Trip_NimbrelStudio";
  fs::create_directories(real);
  writeText(real / "nimbrelstudio-workspace.json", minimalRecord().dump());
  // A link inside the root that leads out of it.
  fs::path outside = world.temp.path() / "outside/Escape";
  fs::create_directories(outside);
  writeText(outside / "nimbrelstudio-workspace.json", minimalRecord().dump());
  fs::create_directory_symlink(outside, realDocuments / "Nimbrel/Escape");

  auto model = makeModel(world);
  EXPECT_TRUE(model->openWorkspace(real)) << model->errorMessage();
  // The workspace keeps the real path it was chosen by and is not rewritten to run through the
  // link.
  EXPECT_EQ(model->outputFolder(), std::optional<Path>(real));
  // The link's own path lies inside the root, but its target does not. The valid record at the
  // target makes no difference.
  EXPECT_FALSE(model->openWorkspace(world.root() / "Escape"));
  EXPECT_EQ(model->errorMessage(), "Workspaces must be inside " + world.root().string() + ".");
}

TEST(WorkspaceSelection, ANonStandardizedFolderIsRewrittenAndHandledOnce) {
  FakeWorld world;
  fs::path folder = workspaceWithRecord(world, "Neat", minimalRecord().dump());
  auto model = makeModel(world);
  int recentChanges = 0;
  // Opening a workspace adds it to the recent ones once, so this count tells how often the folder
  // was handled in full.
  QObject::connect(model.get(), &NimbrelStudioModel::recentWorkspacesChanged, [&] { ++recentChanges; });
  // The path reads root/./Neat/../Neat and is reduced to root/Neat. outputFolderDidChange then
  // assigns the reduced path while it is still handling the first, and that inner assignment must
  // not load the workspace again.
  model->chooseOutputFolder(world.root() / "." / "Neat" / ".." / "Neat");
  EXPECT_EQ(model->outputFolder(), std::optional<Path>(folder));
  EXPECT_EQ(recentChanges, 1);
  EXPECT_FALSE(model->isShowingError());
}

}  // namespace
}  // namespace nimbrel::model
