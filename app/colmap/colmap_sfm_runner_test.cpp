#include "app/colmap/colmap_sfm_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "app/colmap/colmap_feature_matching.h"
#include "app/colmap/colmap_mapping.h"
#include "app/colmap/colmap_sfm_error.h"
#include "app/colmap/colmap_test_support.h"

namespace nimbrel::colmap {
namespace {

using namespace std::chrono_literals;
using testing::ScratchFolder;

// A catalog that answers from the committed help texts of one COLMAP version.
std::shared_ptr<ColmapHelpCatalog> fixtureCatalog(const std::string& version) {
  return std::make_shared<ColmapHelpCatalog>(
      [version](const std::optional<std::string>& command, const std::filesystem::path&) {
        return std::optional(testing::helpText(version, command.value_or("colmap")));
      });
}

struct Recorder {
  std::mutex mutex;
  std::string log;
  std::vector<std::optional<std::int64_t>> identifiers;
  std::vector<std::pair<std::string, double>> progress;
};

struct Harness {
  ScratchFolder scratch;
  tasks::CancelToken token;
  Recorder recorded;
  std::function<void(std::optional<std::int64_t>)> onIdentifier;

  std::unique_ptr<ColmapSfMRunner> runner(const std::filesystem::path& colmap,
                                          ColmapHeartbeatTiming timing = {},
                                          const std::string& version = "4") {
    ColmapSfMRunnerSettings settings;
    settings.outputFolder = scratch.path() / "SFM";
    settings.colmapPath = colmap;
    return std::make_unique<ColmapSfMRunner>(
        settings,
        [this](const std::string& text) {
          std::lock_guard lock(recorded.mutex);
          recorded.log += text;
        },
        [this](std::optional<std::int64_t> identifier) {
          {
            std::lock_guard lock(recorded.mutex);
            recorded.identifiers.push_back(identifier);
          }
          if (onIdentifier) onIdentifier(identifier);
        },
        token, fixtureCatalog(version), timing);
  }

  tasks::ProgressHandler progressHandler() {
    return [this](const std::string& text, double value) {
      std::lock_guard lock(recorded.mutex);
      recorded.progress.emplace_back(text, value);
    };
  }
};

// Lets a fake COLMAP blocked on the FIFO go on.
void release(const std::filesystem::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "go\n", 3), 3);
  ::close(fd);
}

// The bound only stops a process that never ends from hanging the test.
bool goneSoon(long pid) {
  for (int i = 0; i < 6000 && process::testing::processExists(pid); ++i) std::this_thread::sleep_for(10ms);
  return !process::testing::processExists(pid);
}

TEST(ColmapSfMRunner, LogsEachCommandStreamsOutputAndPublishesTheProcess) {
  Harness h;
  const auto colmap = h.scratch.script(
      "colmap", "printf 'out \\033[1mbold\\033[0m\\r' ; echo err >&2; echo \"glog=$GLOG_log_dir\"\n");
  const auto work = h.scratch.path() / "SFM" / "colmap-work";
  std::filesystem::create_directories(work);
  const auto log = work / "colmap.log";
  std::ofstream(log) << "Full COLMAP log for this export.\n";
  auto runner = h.runner(colmap, {}, "3.8");
  runner->runColmapCommand({"feature_extractor", "--FeatureExtraction.use_gpu", "0"}, std::nullopt,
                           log, h.progressHandler());
  runner->runColmapCommand({"model_converter", "--output_type", "TXT"}, std::nullopt, log, {});

  const auto text = testing::readText(log);
  const auto first = "\n$ " + colmap.string() + " feature_extractor --SiftExtraction.use_gpu 0\n";
  const auto second = "\n$ " + colmap.string() + " model_converter --output_type TXT\n";
  EXPECT_EQ(text.rfind("Full COLMAP log for this export.\n" + first, 0), 0u) << text;
  EXPECT_NE(text.find("out \033[1mbold\033[0m\r"), std::string::npos);  // raw bytes in the file
  EXPECT_NE(text.find("glog=" + work.string() + "\n"), std::string::npos);
  EXPECT_LT(text.find(first), text.find(second));
  EXPECT_NE(h.recorded.log.find("out bold\n"), std::string::npos);  // cleaned for the window
  ASSERT_EQ(h.recorded.identifiers.size(), 4u);
  EXPECT_GT(h.recorded.identifiers[0].value_or(0), 0);
  EXPECT_EQ(h.recorded.identifiers[1], std::nullopt);
  EXPECT_TRUE(h.recorded.progress.empty());  // no activity: no heartbeat
}

// The window's log takes COLMAP's output line by line: a byte that starts no character is
// replaced rather than costing its read, and a last line without an end still arrives.
TEST(ColmapSfMRunner, TheWindowLogReplacesInvalidBytesAndKeepsTheLastLine) {
  Harness h;
  const auto colmap = h.scratch.script(
      "colmap", "printf 'Processed file [4/46] caf\\351.jpg\\nProcessed file [5/46]\\r\\033[1mlast\\033[0m'\n");
  auto runner = h.runner(colmap);
  runner->runColmapCommand({"feature_extractor"}, std::nullopt, std::nullopt, {});
  EXPECT_EQ(h.recorded.log, "Processed file [4/46] caf\xEF\xBF\xBD.jpg\nProcessed file [5/46]\nlast");
}

TEST(ColmapSfMRunner, FailuresCarryTheCommandAndTheOutputTail) {
  Harness h;
  const auto colmap = h.scratch.script(
      "colmap", "i=0; while [ $i -lt 10000 ]; do echo \"line $i\"; i=$((i+1)); done; exit 1\n");
  auto runner = h.runner(colmap);
  try {
    runner->runColmapCommand({"mapper", "--Mapper.ba_use_gpu", "0"}, std::nullopt, std::nullopt, {});
    FAIL();
  } catch (const ColmapSfMError& error) {
    EXPECT_EQ(error.kind(), ColmapSfMError::Kind::processFailed);
    EXPECT_EQ(error.detail(), colmap.string() + " mapper --Mapper.ba_use_gpu 0");
    EXPECT_GE(error.output().size(), 64u * 1024);
    EXPECT_EQ(error.output().substr(error.output().size() - 10), "line 9999\n");
    const std::string description = error.what();
    EXPECT_EQ(description.substr(description.size() - 9), "line 9999");
  }
  EXPECT_FALSE(std::filesystem::exists(h.scratch.path() / "SFM" / "colmap.log"));
}

// COLMAP prints file names as the file system holds them, which need not be UTF-8: the failure
// still carries the output's last lines, a byte that starts no character replaced.
TEST(ColmapSfMRunner, AFailureCarriesOutputThatIsNotUtf8) {
  const struct {
    const char* name;
    const char* printed;  // printf's format
    std::string carried;
  } cases[] = {
      {"ASCII", "Loading images\\nfailed on cafe.jpg\\n", "Loading images\nfailed on cafe.jpg\n"},
      {"a Latin-1 file name", "Loading images\\nfailed on caf\\351.jpg\\n",
       "Loading images\nfailed on caf\xEF\xBF\xBD.jpg\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto colmap =
        h.scratch.script("colmap", std::string("printf '") + c.printed + "'; exit 1\n");
    auto runner = h.runner(colmap);
    try {
      runner->runColmapCommand({"feature_extractor"}, std::nullopt, std::nullopt, {});
      FAIL();
    } catch (const ColmapSfMError& error) {
      EXPECT_EQ(error.output(), c.carried);
      const std::string description = error.what();
      const auto tail = c.carried.substr(0, c.carried.size() - 1);
      EXPECT_EQ(description.substr(description.size() - tail.size()), tail) << description;
    }
  }
}

// The log file takes COLMAP's bytes as they come, but of one line only as much as the window's
// log would: the head of a longer line stays, a note says how much went, and output that never
// ends its line costs no more than one line.
TEST(ColmapSfMRunner, TheLogFileKeepsTheHeadOfEachLongLine) {
  constexpr std::size_t limit = colmapOutputLineLimit;
  const auto xs = [](std::size_t count) {
    return "head -c " + std::to_string(count) + " /dev/zero | tr '\\0' x; ";
  };
  const struct {
    const char* name;
    std::string script;
    std::string logged;  // after the command's header
  } cases[] = {
      {"a line past the limit", "echo before; " + xs(3 * limit) + "echo; echo after\n",
       "before\n" + std::string(limit, 'x') + colmapLineCutNote(2 * limit) + "\nafter\n"},
      {"output that never ends its line", "echo before; " + xs(limit + 5) + xs(4 * limit) + "\n",
       "before\n" + std::string(limit, 'x') + colmapLineCutNote(4 * limit + 5)},
      {"a character across the limit goes whole",
       "echo before; " + xs(limit - 1) + "printf '\\303\\251'; echo; echo after\n",
       "before\n" + std::string(limit - 1, 'x') + colmapLineCutNote(2) + "\nafter\n"},
      {"a carriage return ends a line as in the window",
       xs(limit) + "printf '\\r'; " + xs(limit) + "\n",
       std::string(limit, 'x') + "\r" + std::string(limit, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto colmap = h.scratch.script("colmap", c.script);
    const auto log = h.scratch.path() / "colmap.log";
    auto runner = h.runner(colmap);
    runner->runColmapCommand({"feature_extractor"}, std::nullopt, log, {});
    const auto text = testing::readText(log);
    const auto header = "\n$ " + colmap.string() + " feature_extractor\n";
    EXPECT_EQ(text.size(), header.size() + c.logged.size());
    EXPECT_TRUE(text == header + c.logged) << text.substr(0, 200);
  }
}

TEST(ColmapSfMRunner, LaunchFailureWritesOnlyTheHeader) {
  Harness h;
  const auto log = h.scratch.path() / "colmap.log";
  auto runner = h.runner(h.scratch.path() / "no-colmap");
  try {
    runner->runColmapCommand({"mapper"}, std::nullopt, log, {});
    FAIL();
  } catch (const ColmapSfMError& error) {
    EXPECT_EQ(error.kind(), ColmapSfMError::Kind::processLaunchFailed);
    EXPECT_EQ(std::string(error.what()), "COLMAP could not start. Details: No such file or directory");
  }
  EXPECT_EQ(testing::readText(log), "\n$ " + (h.scratch.path() / "no-colmap").string() + " mapper\n");
  EXPECT_EQ(h.recorded.identifiers, (std::vector<std::optional<std::int64_t>>{std::nullopt}));
}

TEST(ColmapSfMRunner, CancelFromTheIdentifierCallbackEndsTheProcessGroup) {
  Harness h;
  const auto fifo = h.scratch.fifo("block");
  const auto helperFile = h.scratch.path() / "helper";
  const auto colmap = h.scratch.script(
      "colmap", "cat '" + fifo.string() + "' & echo $! > '" + helperFile.string() + "'; wait\n");
  auto runner = h.runner(colmap);
  long pid = 0;
  h.onIdentifier = [&](std::optional<std::int64_t> identifier) {
    if (!identifier) return;
    pid = static_cast<long>(*identifier);
    h.token.cancel();
    runner->cancel();
    runner->cancel();  // a second request is harmless
  };
  EXPECT_THROW(runner->runColmapCommand({"mapper"}, std::nullopt, std::nullopt, {}),
               tasks::CancellationError);
  EXPECT_FALSE(process::testing::processExists(pid));
  const auto helper = testing::readText(helperFile);
  if (!helper.empty()) {
    EXPECT_TRUE(goneSoon(std::stol(helper)));
  }
  runner->cancel();  // nothing runs any more: no effect
}

TEST(ColmapSfMRunner, ACancelledStepStartsNoFurtherCommand) {
  Harness h;
  const auto marker = h.scratch.path() / "ran";
  const auto colmap = h.scratch.script("colmap", "touch '" + marker.string() + "'\n");
  auto runner = h.runner(colmap);
  runner->cancel();  // no command runs: changes nothing
  runner->runColmapCommand({"feature_extractor"}, std::nullopt, std::nullopt, {});
  std::filesystem::remove(marker);
  h.token.cancel();
  EXPECT_THROW(runner->runColmapCommand({"mapper"}, std::nullopt, std::nullopt, {}),
               tasks::CancellationError);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(h.recorded.identifiers.size(), 2u);  // only the first command was published
}

TEST(ColmapSfMRunner, ExitStatusDecidesOnlyWhenTheStepWasNotCancelled) {
  Harness h;
  const auto fifo = h.scratch.fifo("block");
  const auto colmap = h.scratch.script("colmap", "read line < '" + fifo.string() + "'; exit 0\n");
  auto runner = h.runner(colmap);
  // Cancelled while running, COLMAP still exits with 0: cancellation, not success.
  h.onIdentifier = [&](std::optional<std::int64_t> identifier) {
    if (!identifier) return;
    h.token.cancel();
    release(fifo);
  };
  EXPECT_THROW(runner->runColmapCommand({"mapper"}, std::nullopt, std::nullopt, {}),
               tasks::CancellationError);

  // Terminated while the step is not cancelled: a failure.
  Harness second;
  auto other = second.runner(colmap);
  second.onIdentifier = [&](std::optional<std::int64_t> identifier) {
    if (identifier) other->cancel();
  };
  try {
    other->runColmapCommand({"mapper"}, std::nullopt, std::nullopt, {});
    FAIL();
  } catch (const ColmapSfMError& error) {
    EXPECT_EQ(error.kind(), ColmapSfMError::Kind::processFailed);
  }
}

// COLMAP reaped behind the runner's back, as a process that ignores SIGCHLD or reaps every child
// would: how it ended is unknown. The command is wound up first (its last line logged, the process
// withdrawn), then the error names COLMAP; a cancelled step is told as a cancel.
TEST(ColmapSfMRunner, AnEndThatCannotBeLearntIsWoundUpAndNamesColmap) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "not cancelled");
    Harness h;
    const auto colmap = h.scratch.script("colmap", "echo 'Processed file [1/2]'; printf 'last words'\n");
    const auto log = h.scratch.path() / "colmap.log";
    auto runner = h.runner(colmap);
    std::int64_t pid = 0;
    h.onIdentifier = [&](std::optional<std::int64_t> identifier) {
      if (!identifier) return;
      pid = *identifier;
      if (cancelled) h.token.cancel();
      int status = 0;
      ASSERT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), pid);
    };
    std::string outcome;
    try {
      runner->runColmapCommand({"feature_extractor"}, std::nullopt, log, {});
      outcome = "succeeded";
    } catch (const tasks::CancellationError&) {
      outcome = "cancelled";
    } catch (const process::ProcessWaitError& error) {
      outcome = error.what();
    }
    EXPECT_EQ(outcome, cancelled ? std::string("cancelled")
                                 : "How COLMAP (process " + std::to_string(pid) +
                                       ") ended could not be learnt: No child processes");
    EXPECT_EQ(h.recorded.identifiers, (std::vector<std::optional<std::int64_t>>{pid, std::nullopt}));
    EXPECT_TRUE(testing::readText(log).ends_with("Processed file [1/2]\nlast words"));
    EXPECT_TRUE(h.recorded.log.ends_with("last words")) << h.recorded.log;
  }
}

// A COLMAP that ends itself with a signal after some output, as the kernel's out-of-memory
// killer ends it: the error names the signal before the output, and for SIGKILL says what to lower.
TEST(ColmapSfMRunner, ASignalThatEndsColmapIsNamed) {
  struct Case {
    const char* signal;
    const char* named;
    bool memoryAdvice;
  };
  for (const auto& c : {Case{"KILL", "COLMAP was ended by signal 9 (SIGKILL).", true},
                        Case{"SEGV", "COLMAP was ended by signal 11 (SIGSEGV).", false},
                        Case{"TERM", "COLMAP was ended by signal 15 (SIGTERM).", false}}) {
    SCOPED_TRACE(c.signal);
    Harness h;
    const auto colmap = h.scratch.script(
        "colmap", std::string("i=0; while [ $i -lt 2000 ]; do echo \"matching pair $i\"; "
                              "i=$((i+1)); done; kill -") + c.signal + " $$\n");
    auto runner = h.runner(colmap);
    try {
      runner->runColmapCommand({"sequential_matcher"}, std::nullopt, std::nullopt, {});
      FAIL();
    } catch (const ColmapSfMError& error) {
      EXPECT_EQ(error.kind(), ColmapSfMError::Kind::processFailed);
      const std::string description = error.what();
      const std::string first = "COLMAP failed while running " + colmap.string() +
                                " sequential_matcher. " + c.named;
      EXPECT_EQ(description.rfind(first, 0), 0u) << description;
      const auto advice = description.find("most likely ran out of memory");
      EXPECT_EQ(advice != std::string::npos, c.memoryAdvice) << description;
      if (c.memoryAdvice) {
        EXPECT_LT(advice, description.find("\n\n"));
        EXPECT_NE(description.find("image size, the feature count, or the clip's length"),
                  std::string::npos);
      }
      // The output still follows, shortened to its tail.
      EXPECT_EQ(description.substr(description.size() - 18), "matching pair 1999");
    }
  }
}

TEST(ColmapSfMError, ExitStatusFailuresNameNoSignal) {
  const ColmapSfMError error = ColmapSfMError::processFailed("colmap mapper", "boom\n");
  EXPECT_EQ(std::string(error.what()), "COLMAP failed while running colmap mapper.\n\nboom");
  EXPECT_EQ(error.endingSignal(), std::nullopt);
  EXPECT_EQ(std::string(ColmapSfMError::processFailed("colmap mapper", "", 9).what()),
            "COLMAP failed while running colmap mapper. " + colmapSignalText(9));
}

TEST(ColmapSfMRunner, HeartbeatReportsCountsAndTime) {
  const ColmapCommandActivity activity{"COLMAP extracting features from 4 images", 0.1, 0.94, 180};
  // One tick of a fresh command.
  auto tick = [](const ColmapCommandActivity& a, std::optional<ColmapOutputDetail> detail,
                 double elapsed) { return ColmapHeartbeatProgress(a).next(detail, elapsed); };
  EXPECT_DOUBLE_EQ(tick(activity, std::nullopt, 90), 0.1 + 0.84 * 0.5);
  EXPECT_DOUBLE_EQ(tick(activity, std::nullopt, 1e6), 0.1 + 0.84 * 0.95);
  EXPECT_DOUBLE_EQ(tick(activity, ColmapOutputDetail{"50/100", 0.5}, 1), 0.1 + 0.84 * 0.5);
  EXPECT_DOUBLE_EQ(tick(activity, ColmapOutputDetail{"100/100", 1.0}, 1), 0.1 + 0.84 * 0.98);
  EXPECT_DOUBLE_EQ(tick({"m", 0.5, 0.2, 10}, std::nullopt, 5), 0.5);
  EXPECT_DOUBLE_EQ(tick({"m", 0, 1, 0}, std::nullopt, 5), 0.95);

  // A running command. Ticks may come before the child's first line is read, so the scripted
  // clock's elapsed time alone must never pass the count's value: the command expects to take far
  // longer than any number of ticks the test can see, and the first report above 0.2 is the count's.
  const ColmapCommandActivity running{activity.message, 0.1, 0.94, 1e15};
  Harness h;
  const auto fifo = h.scratch.fifo("block");
  const auto colmap = h.scratch.script(
      "colmap", "echo 'Processed file [1/4]'; echo '  Name: a.jpg'; read line < '" + fifo.string() + "'\n");
  std::atomic<int> readings{0};
  const auto origin = std::chrono::steady_clock::time_point{};
  ColmapHeartbeatTiming timing{1ms, [&] { return origin + readings.fetch_add(1) * 125s; }};
  auto runner = h.runner(colmap, timing);
  std::atomic<bool> released{false};
  runner->runColmapCommand({"feature_extractor"}, running, std::nullopt,
                           [&](const std::string& text, double value) {
                             h.progressHandler()(text, value);
                             if (value > 0.2 && !released.exchange(true)) release(fifo);
                           });
  ASSERT_FALSE(h.recorded.progress.empty());
  const auto counted = std::find_if(h.recorded.progress.begin(), h.recorded.progress.end(),
                                    [](const auto& report) { return report.second > 0.2; });
  ASSERT_NE(counted, h.recorded.progress.end());
  EXPECT_DOUBLE_EQ(counted->second, 0.1 + 0.84 * 0.25);
  // The phase alone, however long the command has run: the caller times its step itself.
  EXPECT_EQ(counted->first, "COLMAP extracting features from 4 images");
}

// COLMAP's feature extraction as it prints it: each "Processed file [i/N]" line followed by the
// image's own lines, all with the logging prefix. The bar moves with each count as it arrives
// (the heartbeat here never ticks) and reads i / N of the command's window, not the time estimate
// nor a count the detail lines hid.
TEST(ColmapSfMRunner, TheBarFollowsEachImageCountAsItArrives) {
  Harness h;
  const auto fifo = h.scratch.fifo("next");
  const auto colmap = h.scratch.script(
      "colmap",
      "for i in 1 2 3 4; do\n"
      "  echo \"I20251216 01:02:0$i.123456 0x7f3a feature_extraction.cc:257] Processed file [$i/4]\" >&2\n"
      "  echo \"I20251216 01:02:0$i.123457 0x7f3a feature_extraction.cc:258]   Name:            IMG_$i.jpg\" >&2\n"
      "  echo \"I20251216 01:02:0$i.123458 0x7f3a feature_extraction.cc:260]   Features:        812\" >&2\n"
      // Until a line comes: the previous release may still hold the pipe open when this read
      // opens it, and its close is an end of file without a line, not the next release.
      "  until read line < '" + fifo.string() + "'; do :; done\n"
      "done\n");
  auto runner = h.runner(colmap, ColmapHeartbeatTiming{std::chrono::hours(1), {}});
  const ColmapCommandActivity activity{"COLMAP extracting features from 4 images", 0.1, 0.94, 180};
  std::vector<double> bars;
  runner->runColmapCommand({"feature_extractor"}, activity, std::nullopt,
                           [&](const std::string& text, double value) {
                             EXPECT_EQ(text, activity.message);
                             bars.push_back(value);
                             release(fifo);
                           });
  ASSERT_EQ(bars.size(), 4u);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_DOUBLE_EQ(bars[i - 1], 0.1 + 0.84 * std::min(i / 4.0, 0.98)) << "image " << i;
  }
}

// Sequences of heartbeats: the latest line each tick sees and the elapsed time. The reported
// progress never falls back, lines without a count keep the last count, and the counts still
// move the bar after the time estimate ran ahead of them.
TEST(ColmapSfMRunner, HeartbeatProgressNeverFallsBackAndFollowsTheCounts) {
  struct Tick {
    std::optional<ColmapOutputDetail> line;
    double elapsed;
    double expected;  // fraction of the window
  };
  struct Sequence {
    const char* name;
    std::vector<Tick> ticks;
  };
  const ColmapOutputDetail none{"Elapsed time: 0.1 [minutes]", std::nullopt};
  auto count = [](int i, int n) {
    return ColmapOutputDetail{"Processing frame [" + std::to_string(i) + "/" + std::to_string(n) + "]",
                              static_cast<double>(i) / n};
  };
  const Sequence sequences[] = {
      {"counts from the start",
       {{count(1, 4), 5, 0.25}, {none, 10, 0.25}, {count(2, 4), 15, 0.5}, {count(4, 4), 20, 0.98}}},
      {"the estimate ran ahead of the first frame (300 s of an expected 360 s)",
       {{std::nullopt, 150, 150.0 / 360}, {std::nullopt, 300, 300.0 / 360},
        {count(1, 35), 305, 300.0 / 360 + (60.0 / 360) / 35},
        {none, 310, 300.0 / 360 + (60.0 / 360) / 35},
        {count(28, 35), 900, 300.0 / 360 + (60.0 / 360) * 28 / 35},
        {count(35, 35), 1000, 0.98}}},
      {"a second pass counting from 1 again goes on from where the bar is",
       {{count(9, 10), 5, 0.9}, {count(1, 10), 10, 0.91}, {count(5, 10), 12, 0.95},
        {count(10, 10), 15, 0.98}}},
      {"a percentage counts like a count", {{ColmapOutputDetail{"40%", 0.4}, 5, 0.4}, {none, 6, 0.4}}},
      {"no count at all: the time estimate, up to 95 %",
       {{none, 36, 0.1}, {std::nullopt, 180, 0.5}, {none, 1e6, 0.95}}},
  };
  const ColmapCommandActivity activity{"COLMAP matching 35 images", 0.1, 0.96, 360};
  for (const Sequence& sequence : sequences) {
    ColmapHeartbeatProgress progress(activity);
    double before = 0;
    for (const Tick& t : sequence.ticks) {
      const double reported = progress.next(t.line, t.elapsed);
      EXPECT_NEAR(reported, 0.1 + 0.86 * t.expected, 1e-12) << sequence.name << " at " << t.elapsed;
      EXPECT_GE(reported, before) << sequence.name;
      EXPECT_LT(reported, 0.96) << sequence.name;
      before = reported;
    }
  }
}

TEST(ProcessOutputBuffer, KeepsABoundedTailFromACharacterBoundary) {
  ProcessOutputBuffer buffer(7);
  buffer.append("abc");
  EXPECT_EQ(buffer.text(), "abc");
  buffer.append("\xc3\xbc\xc3\xbc\xc3\xbc\xc3\xbc");  // "üüüü": the cut splits the first ü
  EXPECT_EQ(buffer.text(), "\xc3\xbc\xc3\xbc\xc3\xbc");
  buffer.append("\xe2\x82");  // a trailing half character: each of its bytes replaced
  EXPECT_EQ(buffer.text(), "\xc3\xbc\xc3\xbc\xEF\xBF\xBD\xEF\xBF\xBD");
  buffer.append("\xac");
  EXPECT_EQ(buffer.text(), "\xc3\xbc\xc3\xbc\xe2\x82\xac");
}

// COLMAP's lines as the step's bar reads them: each line goes through the output tracker and the
// heartbeat of the command's activity, and the step's fraction and text are what the row shows.
TEST(ColmapSfMRunner, LogLinesToTheStepsFractionAndPhase) {
  struct Line {
    const char* text;  // one line of COLMAP's output, logging prefix included
    double elapsed;
    double fraction;   // of the step
    const char* message;
  };
  struct Command {
    const char* name;
    ColmapCommandActivity activity;
    std::vector<Line> lines;
  };
  const std::string matching = "COLMAP matching 46 images";
  const std::string indexing = "COLMAP indexing 46 images for loop detection";
  const auto matchingAt = [](double window) { return 0.1 + 0.86 * window; };
  const auto fallback = fallbackMappingMessage(ColmapBinarySparseStats{1, 46, 0});
  const auto fallbackAt = [](double window) {
    return fallbackMappingStart + (mappingEnd - fallbackMappingStart) * window;
  };
  const Command commands[] = {
      {"loop detection's matcher: the indexing counts fill a twentieth, the images matched the rest",
       ColmapCommandActivity{matching, 0.1, 0.96, 360, true, matchingCountPhases(46, matching)},
       {{"I20261216 13:58:51.308465 17036 pairing.cc:427] Generating sequential image pairs...", 0,
         matchingAt(0), matching.c_str()},
        {"I20261216 13:58:51.366919 17036 pairing.cc:367] Indexing image [1/46]", 1,
         matchingAt(0.05 / 46), indexing.c_str()},
        {"I20261216 13:59:13.479996 17036 pairing.cc:367] Indexing image [46/46]", 23,
         matchingAt(0.05), indexing.c_str()},
        {"I20261216 13:59:14.405542 17036 pairing.cc:384]  in 0.926s", 24, matchingAt(0.05),
         indexing.c_str()},
        {"I20261216 13:59:14.548067 17036 pairing.cc:485] Processing image [3/46]", 42,
         matchingAt(0.05 + 0.95 * 3 / 46), matching.c_str()},
        {"I20261216 13:59:40.004252 17036 feature_matching.cc:217] in 7.872s", 50,
         matchingAt(0.05 + 0.95 * 3 / 46), matching.c_str()},
        {"I20261216 14:08:40.004416 17036 pairing.cc:485] Processing image [23/46]", 600,
         matchingAt(0.05 + 0.95 * 23 / 46), matching.c_str()},
        {"I20261216 14:18:40.004416 17036 pairing.cc:485] Processing image [46/46]", 1200,
         matchingAt(0.98), matching.c_str()}}},
      {"a late indexing count after matching began moves neither the bar nor the text",
       ColmapCommandActivity{matching, 0.1, 0.96, 360, true, matchingCountPhases(46, matching)},
       {{"I20261216 13:58:51.366919 17036 pairing.cc:367] Indexing image [46/46]", 1,
         matchingAt(0.05), indexing.c_str()},
        {"I20261216 14:08:40.004416 17036 pairing.cc:485] Processing image [31/46]", 600,
         matchingAt(0.05 + 0.95 * 31 / 46), matching.c_str()},
        {"I20261216 14:08:41.004416 17036 pairing.cc:367] Indexing image [1/46]", 601,
         matchingAt(0.05 + 0.95 * 31 / 46), matching.c_str()},
        {"I20261216 14:08:52.004416 17036 pairing.cc:485] Processing image [32/46]", 612,
         matchingAt(0.05 + 0.95 * 32 / 46), matching.c_str()}}},
      {"a matcher without loop detection: its counts fill the window from where indexing ends",
       ColmapCommandActivity{matching, 0.1, 0.96, 360, true, matchingCountPhases(46, matching)},
       {{"I20261216 13:59:14.548067 17036 pairing.cc:485] Processing image [1/46]", 5,
         matchingAt(0.05 + 0.95 / 46), matching.c_str()}}},
      {"the fallback mapper: its point counts are no progress, the time estimate leads",
       ColmapCommandActivity{fallback, fallbackMappingStart, mappingEnd, 480, false},
       {{"I20261216 14:22:01.000000 17036 incremental_pipeline.cc:1] => Image sees 120 / 340 points",
         48, fallbackAt(0.1), fallback.c_str()},
        {"I20261216 14:25:01.000000 17036 incremental_pipeline.cc:1] Registering image #12 (13)", 240,
         fallbackAt(0.5), fallback.c_str()}}},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.name);
    ColmapOutputTracker tracker;
    ColmapHeartbeatProgress progress(command.activity);
    for (const auto& line : command.lines) {
      tracker.append(std::string(line.text) + "\n");
      EXPECT_NEAR(progress.next(tracker.latestCount(), line.elapsed), line.fraction, 1e-12) << line.text;
      EXPECT_EQ(progress.message(), line.message) << line.text;
    }
  }
  EXPECT_EQ(fallback, "Global mapper made no 3D points; incremental mapper reconstructing sparse model");
}

}  // namespace
}  // namespace nimbrel::colmap
