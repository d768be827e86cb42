/*
 * Runs superviseTrainer against a fake trainer whose behaviour is chosen by a "fake-mode" file in
 * the dataset folder, and checks the path helpers directly on scratch folders. The fixture builds
 * a run, starts it on a serial queue and records its progress and process identifiers, while the
 * test thread steers it through the token. Tests that act on a live trainer first wait for the
 * recorder's `launched` future, because a cancel asked earlier would prevent the launch. Loops
 * over several modes remove the work folder between runs, since a leftover PLY could be found by
 * the next search.
 */
#include "app/trainer-runner/trainer_supervision.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/platform/process/child_process.h"
#include "app/tasks/cancel_token.h"
#include "app/tasks/serial_queue.h"
#include "app/trainer-runner/runner_test_support.h"

namespace nimbrel::trainer {
namespace {

using testing::readText;
using testing::writeText;
using Phase = SplatConversionPhase;

class Supervision : public ::testing::Test {
 protected:
  // Builds a complete run for one mode. The file naming the mode lies in the dataset folder,
  // inside the run folder, so it must be written again whenever the work space was removed.
  TrainerRun makeRun(const std::string& mode, std::int64_t iterations = 20) {
    TrainerRun run;
    run.executable = FAKE_ORVANE_PATH;
    run.runFolder = scratch.path() / "work space" / "splats" / "0";
    run.datasetFolder = run.runFolder / stagedDatasetName;
    run.sparseFolder = scratch.path() / "SFM" / "sparse" / "0";
    run.imageFolder = scratch.path() / "SFM" / "images";
    run.workingDirectory = scratch.path() / "runtime";
    std::filesystem::create_directories(run.workingDirectory);
    writeText(run.datasetFolder / "fake-mode", mode + "\n");
    run.config.totalIterations = iterations;
    // Differs from the default 0, so a record that carries 5 shows the identifier was passed on.
    run.runId = 5;
    run.waits.controlPoll = std::chrono::milliseconds(10);
    run.waits.filePoll = std::chrono::milliseconds(10);
    // A run that exports nothing uses up the whole search, so this costs such a test 300 ms
    // instead of the default 15 s.
    run.waits.plySearch = std::chrono::milliseconds(300);
    return run;
  }

  // Runs on a serial queue, as the app does; the test thread stays free to steer.
  std::future<SplatConversionSummary> start(const TrainerRun& run) {
    // The run is copied into the task, since the caller's may be gone before the queue reaches it;
    // the token and recorder are the fixture's own.
    return queue.submit([this, run] {
      return superviseTrainer(run, token, recorded.sink(), recorded.pidHandler());
    });
  }

  SplatConversionSummary finish(const TrainerRun& run) {
    auto future = start(run);
    if (!testing::finishesInTime(future)) {
      // Without the cancel, get() below would block for as long as the trainer hangs. With it the
      // run ends, and get() throws the cancellation.
      token.requestCancel();
      ADD_FAILURE() << "the run did not end";
    }
    return future.get();
  }

  // Turns every expected outcome into a text, so tables can compare them. The angle brackets keep
  // the two markers apart from real messages; an exception of another type passes through and
  // fails the test.
  std::string failureText(const TrainerRun& run) {
    try {
      finish(run);
    } catch (const SplatConversionError& error) {
      return error.what();
    } catch (const tasks::CancellationError&) {
      return "<cancelled>";
    }
    return "<succeeded>";
  }

  testing::ScratchFolder scratch;
  SplatConversionControlToken token;
  testing::ReportRecorder recorded;
  // Declared last and so destroyed first, while the token and recorder that its task uses still
  // exist.
  tasks::SerialQueue queue;
};

TEST_F(Supervision, ACleanRunReportsItsPhasesAndBuildsTheSummaryFromTheLines) {
  const auto before = std::filesystem::current_path();
  const auto run = makeRun("normal");
  const auto summary = finish(run);
  EXPECT_EQ(summary.plyFile, (run.runFolder / "model.ply").string());
  EXPECT_EQ(summary.splatFolder, run.runFolder.string());
  EXPECT_EQ(summary.sparseFolder, run.sparseFolder.string());
  EXPECT_EQ(summary.imageFolder, run.imageFolder.string());
  EXPECT_EQ(summary.iterationsCompleted, 20);
  EXPECT_EQ(summary.inputPointCount, 100);
  EXPECT_EQ(summary.outputSplatCount, 8);
  // EXPECT_EQ compares doubles exactly. 0.5f / 20 is rounded to float and then widened, which
  // differs from the double 0.025, so the expected value has to take the same way.
  EXPECT_EQ(summary.finalLoss, double(0.5f / 20));
  EXPECT_EQ(summary.spzFile, std::nullopt);
  EXPECT_EQ(summary.radFile, std::nullopt);
  // The form is UTC to the second: ten characters of date, a "T", eight of time and a "Z" make 20.
  EXPECT_EQ(summary.exportedAt.size(), 20u);
  EXPECT_EQ(recorded.phases(), (std::vector<Phase>{Phase::loading, Phase::initializing, Phase::training,
                                                   Phase::exporting, Phase::complete}));
  for (const auto& record : recorded.records) EXPECT_EQ(record.runId, 5u);
  // The handler is called twice: with the identifier after the launch, and with nothing once the
  // trainer has ended.
  ASSERT_EQ(recorded.pids.size(), 2u);
  EXPECT_TRUE(recorded.pids[0]);
  EXPECT_FALSE(recorded.pids[1]);
  // Only the trainer ran in the runtime folder; the app's own directory never moved.
  EXPECT_EQ(readText(run.runFolder / "fake-cwd"), run.workingDirectory.string());
  EXPECT_EQ(std::filesystem::current_path(), before);
  // No request was made, so the empty word from before the launch is still there.
  EXPECT_EQ(readText(run.runFolder / controlFileName), "");
}

TEST_F(Supervision, OutputModes) {
  const struct {
    const char* mode;
    std::function<void(const TrainerRun&, const SplatConversionSummary&, testing::ReportRecorder&)> check;
  } cases[] = {
      {"json",
       [](const auto& run, const auto& summary, auto&) {
         // The result's own folders and its foreign SPZ do not choose where the app writes.
         EXPECT_EQ(summary.outputSplatCount, 8);
         // The run is set to 20 iterations, so 3 can only come from the trainer's structured
         // result.
         EXPECT_EQ(summary.iterationsCompleted, 3);
         EXPECT_EQ(summary.splatFolder, run.runFolder.string());
         EXPECT_EQ(summary.sparseFolder, run.sparseFolder.string());
         EXPECT_EQ(summary.spzFile, std::nullopt);
         EXPECT_EQ(summary.plyFile, (run.runFolder / "model.ply").string());
       }},
      // The "è" of the exported path reaches the runner in two reads: the trainer writes its
      // second byte only once the runner has taken the first out of the pipe. A newer PLY lies
      // beside it, so the summary names this one only when the line came through whole.
      {"split",
       [](const auto& run, const auto& summary, auto& recorded) {
         // The two escapes are the UTF-8 bytes of "è". A hex escape takes every hex digit that
         // follows, which works here only because "n" is not one.
         EXPECT_EQ(summary.plyFile, (run.runFolder / "sc\xC3\xA8ne.ply").string());
         EXPECT_EQ(recorded.phases().back(), Phase::complete);
         EXPECT_EQ(recorded.phases()[recorded.phases().size() - 2], Phase::exporting);
       }},
      {"nonewline",
       [](const auto& run, const auto& summary, auto& recorded) {
         EXPECT_EQ(summary.plyFile, (run.runFolder / "model.ply").string());
         // No `complete` record arrives in this mode, yet the clean exit is enough for a summary.
         EXPECT_EQ(recorded.phases().back(), Phase::exporting);
       }},
      {"outside",
       [](const auto& run, const auto& summary, auto&) {
         EXPECT_EQ(summary.plyFile, (run.runFolder / "model.ply").string());
       }},
      {"noisy",
       [](const auto& run, const auto& summary, auto&) {
         EXPECT_EQ(summary.plyFile, (run.runFolder / "model.ply").string());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The recorder is shared by all cases; emptied here, its last phases belong to this case
    // alone.
    recorded.records.clear();
    recorded.pids.clear();
    recorded.launched = {};
    std::filesystem::remove_all(scratch.path() / "work space");
    const auto run = makeRun(c.mode);
    c.check(run, finish(run), recorded);
  }
}

TEST_F(Supervision, FailuresAndTheirTexts) {
  // "exit2" is told as a cancel although the token was never asked: status 2 is the trainer's own
  // word for it. "exit3" leaves no message behind, so the text falls back to the status.
  const struct {
    const char* mode;
    std::string text;
  } cases[] = {
      {"fail", "Orvane splat training failed. warning: few images\nerror: Dataset has no usable views"},
      {"exit3", "Orvane splat training failed. orvane exited with status 3."},
      {"exit2", "<cancelled>"},
      {"noply", "Could not finish splat artifact export. Orvane did not export a PLY file in "},
  };
  for (const auto& c : cases) {
    // Without this, "noply" could find a PLY exported by an earlier case and succeed.
    std::filesystem::remove_all(scratch.path() / "work space");
    const auto run = makeRun(c.mode);
    const auto text = failureText(run);
    // This message ends with the run folder, whose scratch path is known only at run time, so the
    // table holds just its beginning.
    if (std::string(c.mode) == "noply") {
      EXPECT_EQ(text, c.text + run.runFolder.string() + ".");
    } else {
      EXPECT_EQ(text, c.text) << c.mode;
    }
  }
}

TEST_F(Supervision, ACancelBeforeTheStartLaunchesNothing) {
  token.requestCancel();
  const auto run = makeRun("normal");
  EXPECT_EQ(failureText(run), "<cancelled>");
  // The missing file shows that the token is looked at before the first write, and the empty list
  // below that the handler is not called at all, not even to withdraw.
  EXPECT_FALSE(std::filesystem::exists(run.runFolder / controlFileName));
  EXPECT_TRUE(recorded.pids.empty());
}

TEST_F(Supervision, ACancelIsWrittenAndTerminatesATrainerThatIgnoresIt) {
  const auto run = makeRun("hang");
  auto future = start(run);
  // Taking the future after the start loses nothing: a promise keeps its value if it is set first.
  auto launched = recorded.launched.get_future();
  ASSERT_EQ(launched.wait_for(testing::runBound), std::future_status::ready);
  // Asked only after the launch; earlier, the run could end at its first check and never reach the
  // running trainer.
  token.requestCancel();
  ASSERT_TRUE(testing::finishesInTime(future));
  EXPECT_THROW(future.get(), tasks::CancellationError);
  EXPECT_EQ(readText(run.runFolder / controlFileName), "cancel");
}

TEST_F(Supervision, ASignalFromElsewhereIsAFailureThatNamesIt) {
  const auto run = makeRun("hang");
  auto future = start(run);
  auto launched = recorded.launched.get_future();
  // The identifier comes from the handler, so the signal goes to the trainer itself and the token
  // stays unasked.
  ASSERT_EQ(launched.wait_for(testing::runBound), std::future_status::ready);
  ::kill(static_cast<pid_t>(launched.get()), SIGINT);
  ASSERT_TRUE(testing::finishesInTime(future));
  try {
    future.get();
    ADD_FAILURE() << "the run succeeded";
  } catch (const SplatConversionError& error) {
    // SIGINT has the same number as the trainer's cancel status. The run must look at how the
    // trainer ended before it reads the 2, or this would be told as a cancel.
    EXPECT_STREQ(error.what(), "Orvane splat training failed. orvane was ended by signal 2 (SIGINT).");
  }
}

// The trainer reaped behind the runner's back, as a process that ignores SIGCHLD or reaps every
// child would: how it ended is unknown. Its identifier is withdrawn first, then the error names
// Orvane; a cancelled run is told as a cancel.
TEST_F(Supervision, AnEndThatCannotBeLearntWithdrawsTheTrainerAndNamesIt) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "not cancelled");
    std::filesystem::remove_all(scratch.path() / "work space");
    // Each turn has its own token, so the cancel of the second stays out of the fixture's.
    SplatConversionControlToken runToken;
    const auto run = makeRun("exit3");
    std::vector<std::optional<std::int64_t>> pids;
    // superviseTrainer calls this between the launch and its own wait. Reaping the child here
    // leaves that wait nothing to collect, which the system reports as "No child processes".
    const tasks::ProcessIdentifierHandler reaping = [&](std::optional<std::int64_t> pid) {
      pids.push_back(pid);
      if (!pid) return;
      if (cancelled) runToken.requestCancel();
      int status = 0;
      ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), *pid);
    };
    std::string outcome;
    try {
      // Called directly instead of through the queue: the test thread launches the child and stays
      // alive until it has ended.
      superviseTrainer(run, runToken, recorded.sink(), reaping);
      outcome = "succeeded";
    } catch (const tasks::CancellationError&) {
      outcome = "cancelled";
    } catch (const process::ProcessWaitError& error) {
      outcome = error.what();
    }
    // Falls back to 0 when no identifier was recorded, so the comparisons below fail with a
    // readable message instead of reading an empty list.
    const std::int64_t pid = pids.empty() ? 0 : pids.front().value_or(0);
    EXPECT_EQ(outcome, cancelled ? std::string("cancelled")
                                 : "How Orvane (process " + std::to_string(pid) +
                                       ") ended could not be learnt: No child processes");
    EXPECT_EQ(pids, (std::vector<std::optional<std::int64_t>>{pid, std::nullopt}));
  }
}

TEST_F(Supervision, StopAndExportEndsTheRunWithItsExport) {
  // A million iterations is far more than the run should reach, so a lower count in the summary
  // shows that the request ended it.
  const auto run = makeRun("normal", 1000000);
  auto future = start(run);
  auto launched = recorded.launched.get_future();
  ASSERT_EQ(launched.wait_for(testing::runBound), std::future_status::ready);
  token.requestStopAndExport();
  ASSERT_TRUE(testing::finishesInTime(future));
  const auto summary = future.get();
  EXPECT_EQ(summary.plyFile, (run.runFolder / "model.ply").string());
  EXPECT_LT(summary.iterationsCompleted, 1000000);
  EXPECT_EQ(readText(run.runFolder / controlFileName), "stopAndExport");
}

// Every write replaces the file with a new one. The test holds the file it saw open, so its inode
// cannot be handed to a replacement: the same inode at the path eight polls later shows the request
// was written once. The polls are counted, not timed: on a busy machine the test waits for all
// eight, however long they take.
TEST_F(Supervision, TheControlFileIsWrittenOnlyWhenTheRequestChanges) {
  auto run = makeRun("hang");
  std::mutex mutex;
  std::condition_variable polledAgain;
  std::int64_t polls = 0;
  // Called on the control loop's thread, hence the mutex. It refers to locals of this test, so the
  // run has to end before they go; the wait for the future near the end sees to that.
  run.waits.controlPolled = [&] {
    {
      std::lock_guard guard(mutex);
      ++polls;
    }
    polledAgain.notify_all();
  };
  const auto pollsReach = [&](std::int64_t count) {
    std::unique_lock lock(mutex);
    // The bound keeps a loop that has stopped polling from hanging the test; the result is then
    // false.
    return polledAgain.wait_for(lock, testing::runBound, [&] { return polls >= count; });
  };
  const auto pollsSoFar = [&] {
    std::lock_guard guard(mutex);
    return polls;
  };
  auto future = start(run);
  ASSERT_EQ(recorded.launched.get_future().wait_for(testing::runBound), std::future_status::ready);
  const auto file = run.runFolder / controlFileName;
  const auto sameFileAfterPolls = [&](int count) {
    const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(held, 0);
    struct stat seen {};
    EXPECT_EQ(::fstat(held, &seen), 0);
    // The target is worked out first: pollsSoFar() releases the mutex before pollsReach() takes
    // it. With 7 polls so far and a count of 8, it waits for the 15th.
    EXPECT_TRUE(pollsReach(pollsSoFar() + count));
    struct stat later {};
    EXPECT_EQ(::stat(file.c_str(), &later), 0);
    ::close(held);
    return seen.st_ino == later.st_ino;
  };
  // A poll that finds the request unchanged leaves the file as the run wrote it before the launch.
  EXPECT_TRUE(sameFileAfterPolls(2));

  token.requestStopAndExport();
  // The poll after the one under way sees the request and has written it by the time it counts.
  ASSERT_TRUE(pollsReach(pollsSoFar() + 2));
  ASSERT_EQ(readText(file), "stopAndExport");
  EXPECT_TRUE(sameFileAfterPolls(8));
  token.requestCancel();
  // The turn that handles a cancel returns without calling the hook, so the end of the run is
  // awaited here and not another poll.
  ASSERT_TRUE(testing::finishesInTime(future));
  EXPECT_THROW(future.get(), tasks::CancellationError);
  EXPECT_EQ(readText(file), "cancel");
}

TEST_F(Supervision, AStopAskedBeforeTheLaunchReachesTheFirstSteps) {
  // The run first writes the empty word, then the control loop's first turn finds the request and
  // replaces it without waiting a period.
  token.requestStopAndExport();
  const auto run = makeRun("normal", 1000000);
  const auto summary = finish(run);
  // The limit is a thousandth of the configured total: the stop has to arrive near the beginning,
  // not merely before the end.
  EXPECT_LT(summary.iterationsCompleted, 1000);
}

TEST(TrainerFiles, NewestPlyIgnoresHiddenFilesAndTakesAnyCase) {
  testing::ScratchFolder scratch;
  // A folder that cannot be listed gives no file instead of an exception, so a search can go on
  // polling.
  EXPECT_EQ(newestPLYFile(scratch.path() / "missing"), std::nullopt);
  writeText(scratch.path() / "notes.txt", "x");
  EXPECT_EQ(newestPLYFile(scratch.path()), std::nullopt);
  writeText(scratch.path() / "old.ply", "x");
  writeText(scratch.path() / "NEW.PLY", "x");
  writeText(scratch.path() / ".hidden.ply", "x");
  // The times are set by hand because files written in quick succession may share one. The hidden
  // file is made the newest, an hour ahead, so it would win if it were not skipped.
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(scratch.path() / "old.ply", now - std::chrono::hours(1));
  std::filesystem::last_write_time(scratch.path() / "NEW.PLY", now);
  std::filesystem::last_write_time(scratch.path() / ".hidden.ply", now + std::chrono::hours(1));
  EXPECT_EQ(newestPLYFile(scratch.path()), scratch.path() / "NEW.PLY");
}

TEST(TrainerFiles, InsideTheRunFolder) {
  testing::ScratchFolder scratch;
  const auto run = scratch.path() / "splats" / "1";
  std::filesystem::create_directories(run);
  // The link leads from the run folder back up to the scratch folder, so "up/m.ply" lies inside by
  // its text but outside once resolved.
  std::filesystem::create_symlink(scratch.path(), run / "up");
  // "../10/m.ply" would pass a plain text comparison with the folder "1", and "../1/m.ply" leaves
  // the folder and comes back. "relative.ply" counts from the test's working directory, which is
  // not the run folder.
  const struct {
    std::filesystem::path path;
    bool inside;
  } cases[] = {
      {run / "model.ply", true},           {run / "sub" / "a.ply", true},
      {run, false},                        {run / "..", false},
      {run / ".." / "1" / "m.ply", true},  {run / ".." / "10" / "m.ply", false},
      {scratch.path() / "m.ply", false},   {run / "up" / "m.ply", false},
      {"relative.ply", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isInsideFolder(c.path, run), c.inside) << c.path;
}

// The file appears during the search's first pause, after it has looked once and found nothing:
// the search goes on looking rather than answering from its first look.
TEST(TrainerFiles, ExportedPlySearchWaitsForALateFile) {
  testing::ScratchFolder scratch;
  TrainerWaits waits;
  // Only an upper limit: the hook replaces the sleep, so the search does not really wait between
  // its looks.
  waits.plySearch = testing::runBound;
  int pauses = 0;
  waits.pauseBetweenLooks = [&](std::chrono::nanoseconds) {
    if (++pauses == 1) {
      EXPECT_FALSE(std::filesystem::exists(scratch.path() / "model.ply"));
      writeText(scratch.path() / "model.ply", "x");
    }
  };
  const auto found = findExportedPLY(std::nullopt, scratch.path(), "model.ply", waits);
  // Exactly one pause means that the second look found the file and the search stopped there.
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(found, scratch.path() / "model.ply");
}

TEST(TrainerFiles, TheTrainerIsFoundBesideTheApp) {
  testing::ScratchFolder scratch;
  EXPECT_EQ(locateOrvaneExecutable(scratch.path() / "nimbrel-studio"), std::nullopt);
  writeText(scratch.path() / "orvane", "#!/bin/sh\n");
  // The file exists now but has no execute permission yet, so it must still be refused; the next
  // step adds the permission and nothing else.
  EXPECT_EQ(locateOrvaneExecutable(scratch.path() / "nimbrel-studio"), std::nullopt);
  std::filesystem::permissions(scratch.path() / "orvane", std::filesystem::perms::owner_all);
  EXPECT_EQ(locateOrvaneExecutable(scratch.path() / "nimbrel-studio"), scratch.path() / "orvane");
}

}  // namespace
}  // namespace nimbrel::trainer
