#include "app/colmap/colmap_mapping.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "app/colmap/colmap_sfm_error.h"
#include "app/colmap/fake_colmap.h"
#include "app/colmap/pairs_database_fixture.h"

namespace nimbrel::colmap {
namespace {

namespace fs = std::filesystem;
using testing::FakeColmap;
using testing::readText;
using testing::ScratchFolder;

// The complete text of the no-model error. It is compared both as what() of the thrown error and
// as the reason logged when the global mapper leaves no model.
constexpr const char* noModelText =
    "COLMAP did not reconstruct a sparse model. Try 8 or 12 poses, 1024 or 768 size, sharper "
    "frames, or more overlap.";

// Holds all that one run needs, in an order that matters: the fake is built from the scratch
// folder, and the paths below are derived from it and from each other. The runner's callbacks
// capture this, so a harness must stay where it was built.
struct MappingHarness {
  ScratchFolder scratch;
  FakeColmap fake{scratch};
  tasks::CancelToken token;
  // Guards windowLog and progress while callbacks write to them; the tests read both without the
  // lock, after the run has returned.
  std::mutex mutex;
  std::string windowLog;
  std::vector<std::pair<std::string, double>> progress;
  int launches = 0;
  int cancelAtLaunch = 0;  // cancel when this command (1-based) has started
  std::unique_ptr<ColmapSfMRunner> runner;
  fs::path work = scratch.path() / "SFM" / "colmap-work";
  fs::path matched = work / "matched.db";
  fs::path log = work / "colmap.log";
  fs::path output = work / "sparse";
  records::ColmapPipelineInput input;

  // The default catalog offers both global_mapper and view_graph_calibrator; tests for an older or
  // reduced COLMAP pass their own.
  explicit MappingHarness(bool useGlobalMapping, std::shared_ptr<ColmapHelpCatalog> catalog =
                                                     testing::fixtureCatalog("4")) {
    fs::create_directories(output);
    // This is not a SQLite file, so removing pairs from a copy of it fails and is noted in the
    // log. Tests about pairs replace it with a real database.
    std::ofstream(matched) << "matched\n";
    std::ofstream(log) << "Full COLMAP log for this export.\n";
    input.imageFolder = scratch.path() / "SFM" / "images";
    input.imageCount = 3;
    input.useSequentialMatching = true;
    // Plain images skip the calibration; tests that want it set another kind before run().
    input.flatInputKind = records::ColmapFlatInputKind::images;
    ColmapSfMRunnerSettings settings;
    settings.outputFolder = scratch.path() / "SFM";
    settings.colmapPath = fake.executable();
    settings.useGlobalMapping = useGlobalMapping;
    runner = std::make_unique<ColmapSfMRunner>(
        settings,
        [this](const std::string& text) {
          std::lock_guard lock(mutex);
          windowLog += text;
        },
        [this](std::optional<std::int64_t> pid) {
          // Only calls that carry a pid are counted. The count is raised before the comparison, so
          // it is at least 1 and the default of 0 never cancels.
          if (pid && ++launches == cancelAtLaunch) {
            token.cancel();
            // The runner can be used here although it is assigned only when construction ends,
            // because a command starts no earlier than run().
            runner->cancel();
          }
        },
        token, std::move(catalog));
  }

  // May be called again on the same harness; progress, launches and the window log then keep
  // growing.
  ColmapMappingRunResult run() {
    return runColmapMapping(*runner, matched, input, output, log,
                            [this](const std::string& text, double value) {
                              std::lock_guard lock(mutex);
                              progress.emplace_back(text, value);
                            });
  }
  // Comparing doubles exactly works because the expected values are computed from the same
  // constants as the reported ones.
  bool reported(const std::string& text, double value) const {
    for (const auto& [t, v] : progress) {
      if (t == text && v == value) return true;
    }
    return false;
  }
  // The --database_path of the call of `command`.
  std::string databaseOf(const std::string& command) const {
    for (const auto& call : fake.calls()) {
      // The match is anchored at the start of the call, so "mapper" does not find a call of
      // global_mapper.
      if (call.rfind(command + " ", 0) != 0) continue;
      // 16 is the length of "--database_path " with its trailing space, which puts the position on
      // the first character of the path.
      const auto at = call.find("--database_path ") + 16;
      // The path ends at the next space, so a scratch path containing spaces would be cut short.
      // As the last argument it has no space after it, and substr then stops at the end of the
      // call.
      return call.substr(at, call.find(' ', at) - at);
    }
    return {};
  }
};

// Compares all three flags at once, so a flag set in addition to the expected one fails the test
// too.
bool sameFlags(const ColmapMappingRunResult& r, bool fell, bool unavailable, bool disabled) {
  return r.fellBackFromGlobal == fell && r.usedIncrementalBecauseGlobalUnavailable == unavailable &&
         r.usedIncrementalBecauseGlobalDisabled == disabled;
}

// The catalog offers global_mapper here, so only the setting can lead to the incremental mapper.
TEST(RunColmapMapping, GlobalMappingOffUsesTheMapperEvenWhereGlobalMapperIsOffered) {
  MappingHarness h(false);
  const auto result = h.run();
  EXPECT_EQ(result.mode, ColmapMappingMode::incremental);
  EXPECT_TRUE(sameFlags(result, false, false, true));
  EXPECT_EQ(result.modelFolder, h.output / "0");
  EXPECT_EQ(h.fake.commands(), std::vector<std::string>{"mapper"});
  EXPECT_EQ(h.databaseOf("mapper"), h.matched.string());
  const auto text = readText(h.log);
  EXPECT_NE(text.find("\nNimbrel Studio: Global mapping disabled; using mapper.\n"), std::string::npos);
  // The same note must reach the runner's log handler, not just the file.
  EXPECT_NE(h.windowLog.find("Global mapping disabled"), std::string::npos);
  EXPECT_TRUE(h.reported("COLMAP reconstructing sparse model", globalMappingStart));
}

TEST(RunColmapMapping, WithoutGlobalMapperInTheHelpTheMapperRuns) {
  MappingHarness h(true, testing::fixtureCatalog("3.8"));
  const auto result = h.run();
  EXPECT_TRUE(sameFlags(result, false, true, false));
  EXPECT_EQ(h.fake.commands(), std::vector<std::string>{"mapper"});
  EXPECT_NE(readText(h.log).find(
                "\nNimbrel Studio: COLMAP global_mapper is not available; using mapper.\n"),
            std::string::npos);
}

// Failing to remove pairs must not end the global attempt: the text database cannot be read as
// SQLite, yet the run stays global and the copy keeps its content.
TEST(RunColmapMapping, GlobalMapperSucceedsOnImageInputWithoutCalibration) {
  MappingHarness h(true);
  const auto result = h.run();
  EXPECT_EQ(result.mode, ColmapMappingMode::global);
  EXPECT_TRUE(sameFlags(result, false, false, false));
  EXPECT_EQ(h.fake.commands(), std::vector<std::string>{"global_mapper"});
  // Its own copy, mapped as it is when its pairs cannot be read (the fake's text database).
  const auto copy = h.work / "database_global.db";
  EXPECT_EQ(h.databaseOf("global_mapper"), copy.string());
  EXPECT_EQ(readText(copy), "matched\n");
  EXPECT_NE(readText(h.log).find("\nCould not leave the pairs without baseline out of " + copy.string()),
            std::string::npos);
  EXPECT_TRUE(h.reported("COLMAP global mapping sparse model", globalMappingStart));
}

// Pairs of one view seen twice (the sample clip's twin frames) leave global positioning without
// a solution: the global mapper's copy loses them, the matched database that the incremental
// mapper reads keeps every pair.
TEST(RunColmapMapping, PairsWithoutBaselineAreLeftOutOfTheGlobalMappersCopyOnly) {
  for (const auto kind : {records::ColmapFlatInputKind::images, records::ColmapFlatInputKind::videoFrames}) {
    SCOPED_TRACE(static_cast<int>(kind));
    MappingHarness h(true);
    h.input.flatInputKind = kind;
    fs::remove(h.matched);
    // Of these six pairs the ones with 5 and 6 are to go, which leaves 2, 2, 3 in the copy and
    // gives the count of 3 in the note.
    testing::writePairsDatabase(h.matched, {2, 6, 2, 5, 3, 6});
    // Making the global mapper fail brings both mappers into one run, so the databases they were
    // given can be compared.
    h.fake.set("fail-global_mapper");
    const auto result = h.run();
    EXPECT_TRUE(result.fellBackFromGlobal);
    const auto copy = h.work / "database_global.db";
    EXPECT_EQ(h.databaseOf("global_mapper"), copy.string());
    EXPECT_EQ(h.databaseOf("mapper"), h.matched.string());
    // For video frames only the path is checked, because the fake calibrator appends a line of
    // text to the copy.
    if (kind == records::ColmapFlatInputKind::images) {
      EXPECT_EQ(testing::pairConfigs(copy), (std::vector<int>{2, 2, 3}));
    } else {
      EXPECT_EQ(h.databaseOf("view_graph_calibrator"), copy.string());
    }
    EXPECT_EQ(testing::pairConfigs(h.matched), (std::vector<int>{2, 6, 2, 5, 3, 6}));
    EXPECT_NE(readText(h.log).find(std::string("\n") + pairsWithoutBaselineNote + " 3 pairs.\n"),
              std::string::npos);
  }
}

// A run ended while the copy was being written leaves SQLite's side file beside it; the next
// copy must not take the old database's pages from it (its 3000 pairs, all of them removed).
TEST(RunColmapMapping, SideFilesOfAnEarlierCopyDoNotReachTheFreshOne) {
  for (const std::string suffix : {"-journal", "-wal"}) {
    SCOPED_TRACE(suffix);
    MappingHarness h(true);
    fs::remove(h.matched);
    testing::writePairsDatabase(h.matched, {2, 6, 2, 5, 3, 6, 2, 2});
    const auto copy = h.work / "database_global.db";
    // The side file comes from a database with 3000 pairs, all with 6, so pages taken over from it
    // would change both the remaining pairs and the logged count.
    const auto stale = testing::staleSideFile(h.scratch.path(), suffix, std::vector<int>(3000, 6));
    // Sets the scene of an ended run: a copy under the final name with side files next to it.
    fs::copy_file(h.matched, copy);
    std::ofstream(copy.string() + suffix, std::ios::binary) << stale;
    std::ofstream(copy.string() + "-shm") << "stale index\n";
    const auto result = h.run();
    EXPECT_EQ(result.mode, ColmapMappingMode::global);
    // From 2, 6, 2, 5, 3, 6, 2, 2 the run must remove exactly the 6, 5 and 6 of the fresh
    // database.
    EXPECT_EQ(testing::pairConfigs(copy), (std::vector<int>{2, 2, 3, 2, 2}));
    const auto text = readText(h.log);
    EXPECT_NE(text.find(std::string("\n") + pairsWithoutBaselineNote + " 3 pairs.\n"), std::string::npos)
        << text;
  }
}

// The step's cancel stops the removal of the pairs, which leaves the copy as it was.
TEST(RunColmapMapping, ACancelWhileThePairsAreRemovedEndsTheStep) {
  MappingHarness h(true);
  fs::remove(h.matched);
  std::vector<int> configs;
  // Every second pair is one to remove, 1500 in all, so a removal that went through would show
  // clearly in the copy.
  for (int i = 0; i < 3000; ++i) configs.push_back(i % 2 ? 6 : 2);
  testing::writePairsDatabase(h.matched, configs);
  // Calls the stage directly because run() brings its own progress handler, and this test has to
  // cancel from inside it.
  EXPECT_THROW(runColmapMapping(*h.runner, h.matched, h.input, h.output, h.log,
                                [&](const std::string& text, double) {
                                  // This text is reported after the copy has been written and
                                  // before the removal begins, so the cancel falls exactly between
                                  // the two.
                                  if (text == "Preparing the view graph for global mapping") {
                                    h.token.cancel();
                                    h.runner->cancel();
                                  }
                                }),
               tasks::CancellationError);
  EXPECT_EQ(testing::pairConfigs(h.work / "database_global.db"), configs);
  // The cancel must end the whole stage: neither the global mapper nor the incremental fallback
  // may be started.
  EXPECT_TRUE(h.fake.calls().empty());
  EXPECT_EQ(readText(h.log).find(pairsWithoutBaselineNote), std::string::npos);
}

TEST(RunColmapMapping, VideoInputIsCalibratedOnAFreshCopyAndFallsBackOnTheMatchedDatabase) {
  MappingHarness h(true);
  h.input.flatInputKind = records::ColmapFlatInputKind::videoFrames;
  // A copy from an earlier run already has the name; its text must be gone afterwards.
  std::ofstream(h.work / "database_global.db") << "old calibration\n";
  // The global mapper now ends without an error but writes no model, so the failure arises while
  // the model is being selected.
  h.fake.set("nomodel-global_mapper");
  const auto result = h.run();
  EXPECT_EQ(h.fake.commands(),
            (std::vector<std::string>{"view_graph_calibrator", "global_mapper", "mapper"}));
  const auto copy = (h.work / "database_global.db").string();
  EXPECT_EQ(h.databaseOf("view_graph_calibrator"), copy);
  EXPECT_EQ(h.databaseOf("global_mapper"), copy);
  EXPECT_EQ(h.databaseOf("mapper"), h.matched.string());
  // The fake calibrator appends its own name to the database it is given. The fresh copy therefore
  // shows one such line and the matched file none.
  EXPECT_EQ(readText(copy), "matched\nview_graph_calibrator\n");
  EXPECT_EQ(readText(h.matched), "matched\n");
  EXPECT_TRUE(h.reported("COLMAP calibrating video view graph", globalMappingStart / 2));
  // A global run that leaves no model is a failure: the note carries the no-model text.
  EXPECT_TRUE(sameFlags(result, true, false, false));
  EXPECT_NE(readText(h.log).find(std::string("\nNimbrel Studio: COLMAP global_mapper failed; "
                                             "falling back to mapper.\n") +
                                 noModelText + "\n"),
            std::string::npos);
  EXPECT_TRUE(h.reported("Global mapper failed; incremental mapper reconstructing sparse model",
                         fallbackMappingStart));
}

TEST(RunColmapMapping, VideoInputWithoutTheCalibratorMapsTheCopyUncalibrated) {
  // The second argument takes the calibrator out of the offered commands while global_mapper stays
  // available.
  MappingHarness h(true, testing::fixtureCatalog("4", {"view_graph_calibrator"}));
  // Mixed input has to count as video-like; otherwise the calibrator would not be asked for and
  // the note would be missing.
  h.input.flatInputKind = records::ColmapFlatInputKind::mixed;
  const auto result = h.run();
  EXPECT_EQ(result.mode, ColmapMappingMode::global);
  EXPECT_EQ(h.fake.commands(), std::vector<std::string>{"global_mapper"});
  EXPECT_EQ(h.databaseOf("global_mapper"), (h.work / "database_global.db").string());
  EXPECT_NE(readText(h.log).find("\nNimbrel Studio: COLMAP view_graph_calibrator is not available; "
                                 "global mapping reads the view graph uncalibrated.\n"),
            std::string::npos);
}

TEST(RunColmapMapping, AFailedGlobalMapperEmptiesTheOutputAndFallsBack) {
  MappingHarness h(true);
  h.fake.set("fail-global_mapper");
  // Stands for whatever a failed global attempt leaves behind; the folder must be emptied before
  // the mapper writes to it.
  std::ofstream(h.output / "leftover") << "x";
  const auto result = h.run();
  EXPECT_TRUE(sameFlags(result, true, false, false));
  EXPECT_FALSE(fs::exists(h.output / "leftover"));
  EXPECT_NE(readText(h.log).find("falling back to mapper.\nCOLMAP failed while running " +
                                 h.fake.executable().string() + " global_mapper"),
            std::string::npos);

  // On this second run both mappers fail. The mapper's output does not say that no model was made,
  // so the error stays a process failure.
  h.fake.set("fail-mapper");
  try {
    h.run();
    FAIL();
  } catch (const ColmapSfMError& error) {
    EXPECT_EQ(error.kind(), ColmapSfMError::Kind::processFailed);
    // The space before the word matters: without it the text would also match a call of
    // global_mapper.
    EXPECT_NE(error.detail().find(" mapper "), std::string::npos);
  }
}

// The global mapper can place every image and triangulate nothing ("no 3D points to optimize");
// such a model, here made by the test in the mapper's output, is a failed global attempt.
TEST(RunColmapMapping, AGlobalModelWithTooFewPointsIsAFailedGlobalAttempt) {
  // The pairs 42/41 and 42/42 lie on either side of the limit of one point per image. The rows
  // with 1 image and with 1 point check the singular wording.
  const struct {
    std::uint64_t images, points;
    const char* reason;  // null: the global model is kept
    const char* fallback;  // the fallback's progress text
  } cases[] = {
      {42, 0, "COLMAP's global mapper registered 42 images but made no 3D points.",
       "Global mapper made no 3D points; incremental mapper reconstructing sparse model"},
      {42, 41, "COLMAP's global mapper registered 42 images but made only 41 3D points.",
       "Global mapper made only 41 3D points; incremental mapper reconstructing sparse model"},
      {1, 0, "COLMAP's global mapper registered 1 image but made no 3D points.",
       "Global mapper made no 3D points; incremental mapper reconstructing sparse model"},
      {3, 1, "COLMAP's global mapper registered 3 images but made only 1 3D point.",
       "Global mapper made only 1 3D point; incremental mapper reconstructing sparse model"},
      {42, 42, nullptr, nullptr},
      {2, 15944, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.images) + " images, " + std::to_string(c.points) + " points");
    MappingHarness h(true);
    // The fake global mapper writes no model of its own, so the selection finds the one placed in
    // the output folder below.
    h.fake.set("nomodel-global_mapper");
    const auto model = h.output / "0";
    fs::create_directories(model);
    // Writes the count as eight bytes, lowest byte first: 42 becomes 0x2a followed by seven zero
    // bytes. The files hold nothing else, as only the counts are read from them.
    const auto writeCount = [&](const char* name, std::uint64_t count) {
      std::string bytes(8, '\0');
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((count >> (8 * i)) & 0xff);
      std::ofstream(model / name, std::ios::binary) << bytes;
    };
    writeCount("cameras.bin", 1);
    writeCount("images.bin", c.images);
    writeCount("points3D.bin", c.points);

    const auto result = h.run();
    if (!c.reason) {
      EXPECT_EQ(result.mode, ColmapMappingMode::global);
      EXPECT_TRUE(sameFlags(result, false, false, false));
      // The counts are reported only for a model that was set aside, not for one that is kept.
      EXPECT_EQ(result.sparseGlobalModel, std::nullopt);
      EXPECT_EQ(result.modelFolder, model);
      continue;
    }
    EXPECT_EQ(result.mode, ColmapMappingMode::incremental);
    EXPECT_TRUE(sameFlags(result, true, false, false));
    ASSERT_TRUE(result.sparseGlobalModel.has_value());
    EXPECT_EQ(result.sparseGlobalModel->imageCount, c.images);
    EXPECT_EQ(result.sparseGlobalModel->pointCount, c.points);
    EXPECT_EQ(h.fake.commands(), (std::vector<std::string>{"global_mapper", "mapper"}));
    // The mapper's own model (3 images, 42 points) in a freshly emptied output.
    EXPECT_EQ(result.modelFolder, model);
    // None of the rejected cases has 42 points, so this count can only come from the mapper's
    // model, although its folder has the same name.
    EXPECT_EQ(readBinarySparseStats(model).pointCount, 42u);
    EXPECT_NE(readText(h.log).find(std::string("\nNimbrel Studio: COLMAP global_mapper failed; "
                                               "falling back to mapper.\n") +
                                   c.reason + "\n"),
              std::string::npos);
    EXPECT_TRUE(h.reported(c.fallback, fallbackMappingStart));
  }
}

TEST(RunColmapMapping, AMapperThatSaysItMadeNoModelFailsWithTheNoModelError) {
  const struct {
    const char* name;
    const char* output;
    bool leavesModel;
    bool cancel;
    std::optional<ColmapSfMError::Kind> kind;  // none: cancellation
  } cases[] = {
      {"says so, no model", "Finding good initial image pair\nERROR: failed to create sparse model\n",
       false, false, ColmapSfMError::Kind::noSparseModel},
      {"4.1 says so, no model", "No images with matches\nE sfm.cc:288] Failed to create any sparse model\n",
       false, false, ColmapSfMError::Kind::noSparseModel},
      {"says so but left a model", "ERROR: failed to create sparse model\n", true, false,
       ColmapSfMError::Kind::processFailed},
      {"another failure", "Segmentation fault\n", false, false, ColmapSfMError::Kind::processFailed},
      {"a cancel wins", "ERROR: failed to create sparse model\n", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With global mapping off, the mapper is the only command and the output folder is not emptied
    // first, so a model placed there below is still present when the failure is judged.
    MappingHarness h(false);
    h.fake.set("output-mapper", c.output);
    h.fake.set("fail-mapper");
    if (c.leavesModel) {
      fs::create_directories(h.output / "0");
      for (const char* f : {"cameras.bin", "images.bin", "points3D.bin"}) {
        std::ofstream(h.output / "0" / f) << std::string(8, '\1');
      }
    }
    // The mapper is cancelled as soon as it starts; its output also claims that no model was made,
    // and the cancellation must still win.
    if (c.cancel) h.cancelAtLaunch = 1;
    try {
      h.run();
      // Reached when nothing was thrown. ADD_FAILURE lets the remaining cases run, where FAIL
      // would leave the test.
      ADD_FAILURE();
    } catch (const ColmapSfMError& error) {
      ASSERT_TRUE(c.kind.has_value());
      EXPECT_EQ(error.kind(), *c.kind);
      if (*c.kind == ColmapSfMError::Kind::noSparseModel) {
        EXPECT_EQ(std::string(error.what()), noModelText);
      }
    } catch (const tasks::CancellationError&) {
      // Only the case without an expected kind may end in a cancellation.
      EXPECT_FALSE(c.kind.has_value());
    }
  }
}

TEST(RunColmapMapping, ACancelDuringGlobalMappingStartsNoMapper) {
  MappingHarness h(true);
  // Image input needs no calibration, so the first command started is the global mapper itself.
  h.cancelAtLaunch = 1;
  EXPECT_THROW(h.run(), tasks::CancellationError);
  EXPECT_EQ(h.launches, 1);
  const auto commands = h.fake.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "mapper"), 0);
  // A cancel must not be logged as a failed global attempt either.
  EXPECT_EQ(readText(h.log).find("falling back"), std::string::npos);
}

TEST(MakeNextSparseFolder, TakesTheLowestFreeNumber) {
  ScratchFolder scratch;
  EXPECT_EQ(makeNextSparseFolder(scratch.path()), scratch.path() / "sparse" / "0");
  // The first call has made 0; adding 1 and 3 leaves 2 as the lowest gap.
  for (const char* n : {"1", "3"}) fs::create_directories(scratch.path() / "sparse" / n);
  EXPECT_EQ(makeNextSparseFolder(scratch.path()), scratch.path() / "sparse" / "2");
  EXPECT_TRUE(fs::is_directory(scratch.path() / "sparse" / "2"));
  std::ofstream(scratch.path() / "sparse" / "4") << "a file takes the number too";
  // 0 to 3 are folders by now and 4 is a file, so 5 is next.
  EXPECT_EQ(makeNextSparseFolder(scratch.path()), scratch.path() / "sparse" / "5");
}

TEST(AppendColmapLogNote, AddsALineFeedAndRecreatesADeletedLog) {
  MappingHarness h(false);
  // The harness has already written a first line to the log; deleting the file shows that a note
  // creates it anew.
  fs::remove(h.log);
  appendColmapLogNote(*h.runner, "note", h.log);
  EXPECT_EQ(readText(h.log), "note\n");
  appendColmapLogNote(*h.runner, "second\n", h.log);
  EXPECT_EQ(readText(h.log), "note\nsecond\n");
  appendColmapLogNote(*h.runner, "no file", std::nullopt);
  // The third note had no file to go to, yet the handler received it, with the line feed added as
  // for the first one.
  EXPECT_EQ(h.windowLog, "note\nsecond\nno file\n");
}

}  // namespace
}  // namespace nimbrel::colmap
