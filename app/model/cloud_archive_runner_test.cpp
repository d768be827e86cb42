#include "app/model/cloud_archive_runner.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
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

// Whatever stands beside the images, the archive holds the images and nothing else, and the
// count is of what it holds: a link is left out wherever it leads (zip would follow it), and so
// is what is not a regular file (zip cannot read a socket).
TEST(ZipCloudArchiveRunner, PacksOnlyTheRegularFilesOfTheFolder) {
  const std::set<std::string> images{"frame_0001.jpg", "frame_0002.png", "masks/frame_0001.png"};
  struct Case {
    const char* name;
    std::function<void(ImageFolder&)> prepare;
    std::set<std::string> alsoPacked;
  };
  const std::vector<Case> cases = {
      {"link to a file outside",
       [](ImageFolder& f) {
         base::testing::writeText(f.scratch.path() / "secret.txt", "secret");
         fs::create_symlink(f.scratch.path() / "secret.txt", f.images / "secret.jpg");
       },
       {}},
      {"link to a folder outside",
       [](ImageFolder& f) {
         base::testing::writeText(f.scratch.path() / "elsewhere" / "other.jpg", "other");
         fs::create_directory_symlink(f.scratch.path() / "elsewhere", f.images / "elsewhere");
       },
       {}},
      {"link to /", [](ImageFolder& f) { fs::create_directory_symlink("/", f.images / "root"); }, {}},
      {"link to /proc/self",
       [](ImageFolder& f) { fs::create_directory_symlink("/proc/self", f.images / "self"); },
       {}},
      {"loop", [](ImageFolder& f) { fs::create_directory_symlink("..", f.images / "masks" / "up"); }, {}},
      {"link to an image beside it",
       [](ImageFolder& f) { fs::create_symlink("frame_0001.jpg", f.images / "again.jpg"); },
       {}},
      {"dangling link", [](ImageFolder& f) { fs::create_symlink("gone.jpg", f.images / "gone.jpg"); }, {}},
      {"socket",
       [](ImageFolder& f) {
         const std::string path = (f.images / "socket").string();
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof(address.sun_path));
         path.copy(address.sun_path, path.size());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
         ::close(fd);
       },
       {}},
      {"FIFO", [](ImageFolder& f) { ::mkfifo((f.images / "pipe").c_str(), 0600); }, {}},
      // Names zip would read as an option, a pattern or its standard input are packed as they are.
      {"names zip could misread",
       [](ImageFolder& f) {
         for (const char* name : {"-x.jpg", "-", "star*.jpg", "[ab].jpg", "a.jpg"}) {
           base::testing::writeText(f.images / name, name);
         }
       },
       {"-x.jpg", "-", "star*.jpg", "[ab].jpg", "a.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFolder folder;
    c.prepare(folder);
    std::set<std::string> expected = images;
    expected.insert(c.alsoPacked.begin(), c.alsoPacked.end());

    ZipCloudArchiveRunner runner;
    const CloudArchive archive = runner.createArchive(folder.images, folder.zip);

    EXPECT_EQ(zipEntries(folder.zip), expected);
    EXPECT_EQ(archive.imageCount, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(readText(folder.images / "frame_0001.jpg"), "first frame");
    EXPECT_EQ(runToEnd("/usr/bin/unzip", {"-p", folder.zip.string(), "frame_0002.png"}),
              "second frame");
  }
}

// An archive inside the image folder would pack the older archive, or replace an image; the
// folder is compared with links and ".." resolved.
TEST(ZipCloudArchiveRunner, RefusesAZipFileInsideTheImageFolder) {
  struct Case {
    const char* name;
    std::function<fs::path(ImageFolder&)> zipFile;
  };
  const std::vector<Case> cases = {
      {"inside the folder", [](ImageFolder& f) { return f.images / "upload" / "images.zip"; }},
      {"an image", [](ImageFolder& f) { return f.images / "frame_0001.jpg"; }},
      {"the folder itself", [](ImageFolder& f) { return f.images; }},
      {"through \"..\"", [](ImageFolder& f) { return f.images / "masks" / ".." / "images.zip"; }},
      {"through a linked folder",
       [](ImageFolder& f) {
         fs::create_directory_symlink(f.images / "masks", f.scratch.path() / "CloudUpload");
         return f.scratch.path() / "CloudUpload" / "images.zip";
       }},
      {"a link to an image",
       [](ImageFolder& f) {
         fs::create_directories(f.scratch.path() / "CloudUpload");
         fs::create_symlink(f.images / "frame_0002.png", f.zip);
         return f.zip;
       }},
      {"from an image folder reached through a link",
       [](ImageFolder& f) {
         fs::create_directory_symlink(f.scratch.path() / "Extracted", f.scratch.path() / "linked");
         f.images = f.scratch.path() / "linked" / "images";
         return f.scratch.path() / "Extracted" / "images" / "images.zip";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFolder folder;
    const fs::path zipFile = c.zipFile(folder);
    const auto marker = folder.scratch.path() / "zip-ran";
    ZipCloudArchiveRunner runner(folder.scratch.script("zip", "touch '" + marker.string() + "'\n"));
    try {
      runner.createArchive(folder.images, zipFile);
      ADD_FAILURE() << "no failure";
    } catch (const NimbrelStudioModelError& error) {
      EXPECT_STREQ(error.what(), "The zip file cannot be inside the folder of the prepared images.");
    }
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(readText(folder.scratch.path() / "Extracted" / "images" / "frame_0001.jpg"), "first frame");
    EXPECT_EQ(readText(folder.scratch.path() / "Extracted" / "images" / "frame_0002.png"), "second frame");
    EXPECT_FALSE(fs::exists(folder.scratch.path() / "Extracted" / "images" / "upload"));
    EXPECT_FALSE(fs::exists(zipFile.string() + ".partial"));
  }
}

// The image folder itself is not followed when it is a link, as no link under it is: it would
// pack another place's files as the workspace's. A workspace reached through a link is its own.
TEST(ZipCloudArchiveRunner, RefusesAnImageFolderThatIsALink) {
  struct Case {
    const char* name;
    std::function<fs::path(ImageFolder&, const fs::path& outside)> imageFolder;
    bool packed;
  };
  const auto linkedOut = [](ImageFolder& f, const fs::path& outside) {
    fs::remove_all(f.images);
    fs::create_directory_symlink(outside, f.images);
    return f.images;
  };
  const std::vector<Case> cases = {
      {"a link out of the workspace", linkedOut, false},
      {"the same named with a trailing separator",
       [&](ImageFolder& f, const fs::path& outside) { return linkedOut(f, outside) / ""; }, false},
      {"a link to a folder of the workspace",
       [](ImageFolder& f, const fs::path&) {
         fs::rename(f.images, f.scratch.path() / "Extracted" / "kept");
         fs::create_directory_symlink("kept", f.images);
         return f.images;
       },
       false},
      {"a workspace reached through a link",
       [](ImageFolder& f, const fs::path&) {
         fs::create_directory_symlink(f.scratch.path(), f.scratch.path() / "linked-workspace");
         return f.scratch.path() / "linked-workspace" / "Extracted" / "images";
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFolder folder;
    ScratchFolder outside;
    base::testing::writeText(outside.path() / "private.jpg", "not an image of the workspace");
    const fs::path imageFolder = c.imageFolder(folder, outside.path());

    ZipCloudArchiveRunner runner;
    if (c.packed) {
      EXPECT_EQ(runner.createArchive(imageFolder, folder.zip).imageCount, 3);
      EXPECT_EQ(zipEntries(folder.zip),
                (std::set<std::string>{"frame_0001.jpg", "frame_0002.png", "masks/frame_0001.png"}));
      continue;
    }
    try {
      runner.createArchive(imageFolder, folder.zip);
      ADD_FAILURE() << "no failure";
    } catch (const NimbrelStudioModelError& error) {
      EXPECT_STREQ(error.what(),
                   "The prepared images folder is a link to another place and cannot be packaged.");
    }
    EXPECT_FALSE(fs::exists(folder.zip));
    EXPECT_FALSE(fs::exists(folder.zip.string() + ".partial"));
  }
}

// More names than one command line takes go to zip in several runs that add to one archive.
TEST(ZipCloudArchiveRunner, PacksAFolderOfMoreNamesThanOneCommandLineHolds) {
  ImageFolder folder;
  // 600 names of 240 bytes: more than twice what one run of zip is given.
  std::set<std::string> expected{"frame_0001.jpg", "frame_0002.png", "masks/frame_0001.png"};
  for (int i = 0; i < 600; ++i) {
    std::string name = std::to_string(i) + ".jpg";
    name.insert(0, 240 - name.size(), 'n');
    base::testing::writeText(folder.images / "many" / name, std::to_string(i));
    expected.insert("many/" + name);
  }
  ZipCloudArchiveRunner runner;
  const CloudArchive archive = runner.createArchive(folder.images, folder.zip);
  EXPECT_EQ(archive.imageCount, 603);
  EXPECT_EQ(zipEntries(folder.zip), expected);
  EXPECT_EQ(runToEnd("/usr/bin/unzip",
                     {"-p", folder.zip.string(), "many/" + std::string(240 - 7, 'n') + "599.jpg"}),
            "599");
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
         return f.scratch.script("zip", "printf x > \"$8\"\necho 'zip I/O error: No space left on device' >&2\nexit 15\n");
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
      "zip", "echo $$ > '" + pidFile.string() + "'\nprintf part > \"$8\"\necho up > '" +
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

// A run with SIGCHLD ignored, where the kernel reaps zip itself: what became of it, of the child
// it held and of the archives. `cancelled`: zip waits until the run is cancelled.
std::string runWithZipReapedBySystem(bool cancelled) {
  ::signal(SIGCHLD, SIG_IGN);
  ImageFolder folder;
  base::testing::writeText(folder.zip, "older archive");
  const auto started = folder.scratch.fifo("started");
  const auto never = folder.scratch.fifo("never");
  // Not called zip: the error's name for it must come from the runner.
  const auto packer = folder.scratch.script(
      "packer", "printf part > \"$8\"\n" +
                    (cancelled ? "echo up > '" + started.string() + "'\nread line < '" + never.string() + "'\n"
                               : std::string()));
  ZipCloudArchiveRunner runner(packer);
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
  });
  if (cancelled) {
    std::string line;
    std::getline(std::ifstream(started), line);
    runner.cancel();
  }
  run.join();
  outcome += runner.activeProcess() ? "; a child held" : "; no child held";
  if (fs::exists(folder.zip.string() + ".partial")) outcome += "; partial archive left";
  return outcome + "; " + readText(folder.zip);
}

// How zip ended cannot be learnt: the run lets go of it and its partial archive, then says so
// naming zip, and a cancel is still told as a cancel. In a process of its own, as the setting holds
// for the whole process.
TEST(ZipCloudArchiveRunnerDeathTest, AnEndThatCannotBeLearntNamesZipOnceTheRunLetsGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::cerr << runWithZipReapedBySystem(false) << "\n";
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "failed: How zip \\(process [0-9]+\\) ended could not be learnt: No child processes; no child held; "
      "older archive\n");
  EXPECT_EXIT(
      {
        std::cerr << runWithZipReapedBySystem(true) << "\n";
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "cancelled; no child held; older archive\n");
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
  const ModelTestAccess access{model};
  // Nothing of the model asks for a runner on its own.
  EXPECT_EQ(made, 0);
  EXPECT_EQ(access.activeCloudArchiveRunner(), nullptr);

  struct Case {
    const char* name;
    bool runner;
    bool task;
  };
  for (const Case c : {Case{"runner and task", true, true}, Case{"runner only", true, false},
                       Case{"task only", false, true}, Case{"neither", false, false}}) {
    SCOPED_TRACE(c.name);
    fake->cancels = 0;
    access.setActiveCloudArchiveRunner(c.runner ? access.cloudArchiveRunnerFactory()() : nullptr);
    TaskHandlePointer task =
        c.task ? access.beginWorkspaceTask(WorkspaceTask::cloudUpload) : nullptr;
    std::optional<bool> taskCancelledWhenRunnerWas;
    fake->onCancel = [&] { taskCancelledWhenRunnerWas = task && task->isCancelled(); };
    int taskSignals = 0;
    auto connection = QObject::connect(&model, &NimbrelStudioModel::workspaceTasksChanged,
                                       [&] { ++taskSignals; });

    ModelTestAccess{model}.cancelCloudUpload();

    QObject::disconnect(connection);
    EXPECT_EQ(fake->cancels, c.runner ? 1 : 0);
    if (c.runner) {
      EXPECT_EQ(taskCancelledWhenRunnerWas, false);
    }
    EXPECT_EQ(task && task->isCancelled(), c.task);
    // The upload clears its own handle and runner when it ends.
    EXPECT_EQ(ModelTestAccess{model}.taskHandle(WorkspaceTask::cloudUpload), task);
    EXPECT_EQ(access.activeCloudArchiveRunner() != nullptr, c.runner);
    EXPECT_EQ(taskSignals, 0);
    EXPECT_EQ(model.cloudUploadState(), WorkspaceStepState::missing());
    if (task) ModelTestAccess{model}.endWorkspaceTask(WorkspaceTask::cloudUpload, task);
    // The hook reads this pass's locals; the later cancels must not reach them once they are gone.
    fake->onCancel = nullptr;
  }
  EXPECT_FALSE(model.isHoldingSleepPrevention());

  // Stopping everything (the quit, Cancel All) reaches the upload's runner too.
  access.setActiveCloudArchiveRunner(access.cloudArchiveRunnerFactory()());
  fake->cancels = 0;
  model.cancelAllTasks();
  EXPECT_EQ(fake->cancels, 1);
}

TEST(CloudUploadCancel, TheDefaultFactoryMakesAFreshZipRunnerEachTime) {
  testing::FakeWorld world;
  NimbrelStudioModel model(NimbrelStudioConfiguration{}, world.services());
  const auto first = ModelTestAccess{model}.cloudArchiveRunnerFactory()();
  const auto second = ModelTestAccess{model}.cloudArchiveRunnerFactory()();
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
