#include "app/model/cloud_archive_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/model_test_support.h"
#include "app/platform/process/test_scripts.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel::model {
namespace {

namespace fs = std::filesystem;
using process::testing::ScratchFolder;
using process::testing::processExists;
using process::testing::readText;

std::string runToEnd(const fs::path& executable, const std::vector<std::string>& arguments) {
  auto child = process::ChildProcess::launch({executable, arguments, {}});
  std::string output;
  const auto exit = child->waitForExit(
      [&output](process::OutputStream stream, std::string_view chunk) {
        if (stream == process::OutputStream::standardOutput) output.append(chunk);
      });
  EXPECT_EQ(exit.terminationStatus, 0) << output;
  return output;
}

std::set<std::string> zipEntries(const fs::path& zip) {
  std::istringstream lines(runToEnd("/usr/bin/unzip", {"-Z1", zip.string()}));
  std::set<std::string> entries;
  for (std::string line; std::getline(lines, line);) entries.insert(line);
  return entries;
}

// The prepared images of a workspace, one of them in a sub-folder.
struct ImageFolder {
  ScratchFolder scratch;
  fs::path images = scratch.path() / "Extracted" / "images";
  fs::path zip = scratch.path() / "CloudUpload" / "images.zip";

  ImageFolder() {
    base::testing::writeText(images / "frame_0001.jpg", "first frame");
    base::testing::writeText(images / "frame_0002.png", "second frame");
    base::testing::writeText(images / "masks" / "frame_0001.png", "mask");
  }
};

TEST(ZipCloudArchiveRunner, PacksEveryImageRelativeToTheFolderAndReplacesAnOlderZip) {
  ImageFolder folder;
  // Something that is not a zip where the archive goes: zip would refuse to add to it.
  base::testing::writeText(folder.zip, "an older, broken archive");

  ZipCloudArchiveRunner runner;
  const CloudArchive archive = runner.createArchive(folder.images, folder.zip);

  EXPECT_EQ(archive.zipFile, fs::absolute(folder.zip));
  EXPECT_EQ(archive.imageCount, 3);
  EXPECT_EQ(archive.byteSize, static_cast<std::int64_t>(fs::file_size(folder.zip)));
  EXPECT_EQ(zipEntries(folder.zip),
            (std::set<std::string>{"frame_0001.jpg", "frame_0002.png", "masks/frame_0001.png"}));
  EXPECT_EQ(runToEnd("/usr/bin/unzip", {"-p", folder.zip.string(), "masks/frame_0001.png"}),
            "mask");
  EXPECT_FALSE(fs::exists(folder.zip.string() + ".partial"));
  EXPECT_FALSE(runner.didCancel());
  EXPECT_EQ(runner.activeProcess(), nullptr);
}

// Each failure is the user's text, leaves an older archive as it was and no partial one.
TEST(ZipCloudArchiveRunner, FailuresSayWhyAndLeaveTheOlderArchive) {
  struct Case {
    const char* name;
    std::function<std::optional<fs::path>(ImageFolder&)> prepare;  // the zip program to use
    std::string expectedStart;
  };
  const std::vector<Case> cases = {
      {"no image folder",
       [](ImageFolder& f) {
         fs::remove_all(f.images);
         return std::nullopt;
       },
       "The prepared images were not found."},
      {"no images in it",
       [](ImageFolder& f) {
         fs::remove_all(f.images);
         fs::create_directories(f.images / "empty");
         return std::nullopt;
       },
       "There are no prepared images to package."},
      {"zip missing",
       [](ImageFolder& f) { return f.scratch.path() / "no-such-zip"; },
       "Could not start zip: "},
      {"zip fails",
       [](ImageFolder& f) {
         return f.scratch.script("zip", "printf x > \"$7\"\necho 'zip I/O error: No space left on device' >&2\nexit 15\n");
       },
       "Packaging the images failed (zip exit status 15): zip I/O error: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFolder folder;
    base::testing::writeText(folder.zip, "older archive");
    const auto zipProgram = c.prepare(folder);
    ZipCloudArchiveRunner runner(zipProgram.value_or(fs::path()));
    try {
      runner.createArchive(folder.images, folder.zip);
      ADD_FAILURE() << "no failure";
    } catch (const NimbrelStudioModelError& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, c.expectedStart.size()), c.expectedStart)
          << error.what();
    }
    EXPECT_EQ(readText(folder.zip), "older archive");
    EXPECT_FALSE(fs::exists(folder.zip.string() + ".partial"));
  }
}

TEST(ZipCloudArchiveRunner, CancelDuringARunEndsTheChildAndTheRunAsCancelled) {
  ImageFolder folder;
  base::testing::writeText(folder.zip, "older archive");
  const auto started = folder.scratch.fifo("started");
  const auto never = folder.scratch.fifo("never");
  const auto pidFile = folder.scratch.path() / "pid";
  // Leaves part of an archive, says it runs, then waits for a writer that never comes.
  const auto zipProgram = folder.scratch.script(
      "zip", "echo $$ > '" + pidFile.string() + "'\nprintf part > \"$7\"\necho up > '" +
                 started.string() + "'\nread line < '" + never.string() + "'\n");
  ZipCloudArchiveRunner runner(zipProgram);

  std::string outcome;
  std::thread run([&] {
    try {
      runner.createArchive(folder.images, folder.zip);
      outcome = "finished";
    } catch (const tasks::CancellationError&) {
      outcome = "cancelled";
    } catch (const std::exception& error) {
      outcome = std::string("failed: ") + error.what();
    }
    // A run that ended before its child said it runs must not leave the test waiting for it.
    const int fd = ::open(started.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  // Opening the FIFO waits for the child: from here on it runs.
  std::string line;
  std::getline(std::ifstream(started), line);
  if (line != "up") {
    run.join();
    FAIL() << "the child did not start: " << outcome;
  }
  const long pid = std::stol(readText(pidFile));
  runner.cancel();
  run.join();

  EXPECT_EQ(outcome, "cancelled");
  EXPECT_TRUE(runner.didCancel());
  EXPECT_EQ(runner.activeProcess(), nullptr);
  EXPECT_FALSE(processExists(pid));
  EXPECT_FALSE(fs::exists(folder.zip.string() + ".partial"));
  EXPECT_EQ(readText(folder.zip), "older archive");
}

TEST(ZipCloudArchiveRunner, CancelBeforeARunStartsNothingAndAfterOneChangesNothing) {
  ImageFolder folder;
  const auto marker = folder.scratch.path() / "zip-ran";
  ZipCloudArchiveRunner early(
      folder.scratch.script("zip", "touch '" + marker.string() + "'\n"));
  early.cancel();
  early.cancel();
  EXPECT_TRUE(early.didCancel());
  EXPECT_THROW(early.createArchive(folder.images, folder.zip), tasks::CancellationError);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(folder.zip));

  ZipCloudArchiveRunner late;
  late.createArchive(folder.images, folder.zip);
  late.cancel();
  EXPECT_TRUE(late.didCancel());
  EXPECT_EQ(zipEntries(folder.zip).size(), 3u);
}

// ---- The model's rows -------------------------------------------------------------------------

struct RecordingRunner : CloudArchiveRunning {
  int cancels = 0;
  std::function<void()> onCancel;
  CloudArchive createArchive(const fs::path&, const fs::path&) override {
    throw std::logic_error("not run by these tests");
  }
  void cancel() override {
    ++cancels;
    if (onCancel) onCancel();
  }
};

TEST(CloudUploadCancel, TheRunnerIsCancelledBeforeTheTaskAndBothStaySet) {
  testing::FakeWorld world;
  auto fake = std::make_shared<RecordingRunner>();
  int made = 0;
  NimbrelStudioModel model(NimbrelStudioConfiguration{}, world.services(), [&] {
    ++made;
    return fake;
  });
  // Nothing of the model asks for a runner on its own.
  EXPECT_EQ(made, 0);
  EXPECT_EQ(model.activeCloudArchiveRunner(), nullptr);

  struct Case {
    const char* name;
    bool runner;
    bool task;
  };
  for (const Case c : {Case{"runner and task", true, true}, Case{"runner only", true, false},
                       Case{"task only", false, true}, Case{"neither", false, false}}) {
    SCOPED_TRACE(c.name);
    fake->cancels = 0;
    model.setActiveCloudArchiveRunner(c.runner ? model.cloudArchiveRunnerFactory()() : nullptr);
    TaskHandlePointer task = c.task ? model.beginWorkspaceTask(WorkspaceTask::cloudUpload) : nullptr;
    std::optional<bool> taskCancelledWhenRunnerWas;
    fake->onCancel = [&] { taskCancelledWhenRunnerWas = task && task->isCancelled(); };
    int taskSignals = 0;
    auto connection = QObject::connect(&model, &NimbrelStudioModel::workspaceTasksChanged,
                                       [&] { ++taskSignals; });

    model.cancelCloudUpload();

    QObject::disconnect(connection);
    EXPECT_EQ(fake->cancels, c.runner ? 1 : 0);
    if (c.runner) {
      EXPECT_EQ(taskCancelledWhenRunnerWas, false);
    }
    EXPECT_EQ(task && task->isCancelled(), c.task);
    // The upload clears its own handle and runner when it ends.
    EXPECT_EQ(model.cloudUploadTask(), task);
    EXPECT_EQ(model.activeCloudArchiveRunner() != nullptr, c.runner);
    EXPECT_EQ(taskSignals, 0);
    EXPECT_EQ(model.cloudUploadState(), WorkspaceStepState::missing());
    if (task) model.endWorkspaceTask(WorkspaceTask::cloudUpload, task);
  }
  EXPECT_FALSE(model.isHoldingSleepPrevention());

  // Stopping everything (the quit, Cancel All) reaches the upload's runner too.
  model.setActiveCloudArchiveRunner(model.cloudArchiveRunnerFactory()());
  fake->cancels = 0;
  model.cancelAllTasks();
  EXPECT_EQ(fake->cancels, 1);
}

TEST(CloudUploadCancel, TheDefaultFactoryMakesAFreshZipRunnerEachTime) {
  testing::FakeWorld world;
  NimbrelStudioModel model(NimbrelStudioConfiguration{}, world.services());
  const auto first = model.cloudArchiveRunnerFactory()();
  const auto second = model.cloudArchiveRunnerFactory()();
  ASSERT_NE(first, second);
  for (const auto& made : {first, second}) {
    const auto* zip = dynamic_cast<const ZipCloudArchiveRunner*>(made.get());
    ASSERT_NE(zip, nullptr);
    EXPECT_FALSE(zip->didCancel());
    EXPECT_EQ(zip->activeProcess(), nullptr);
  }
  first->cancel();
  EXPECT_FALSE(dynamic_cast<const ZipCloudArchiveRunner&>(*second).didCancel());
}

}  // namespace
}  // namespace nimbrel::model
