// The archive runner of a cloud upload: it packs a workspace's prepared images into one zip file
// with the `zip` program in a child process, so the upload has a single file to send. The model
// keeps the runner of the running upload only to cancel it. No upload exists on this platform yet
// (no cloud service), so nothing in the app starts a run; the runner is complete so the upload
// that comes with a service has only its transfer to add.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/platform/process/child_process.h"

namespace nimbrel::model {

// What a finished packaging run made.
struct CloudArchive {
  std::filesystem::path zipFile;
  std::int64_t imageCount = 0;  // files packed
  std::int64_t byteSize = 0;    // of the zip file
};

class CloudArchiveRunning {
 public:
  virtual ~CloudArchiveRunning() = default;
  // Packs every regular file under `imageFolder` (paths inside the archive relative to it) into
  // `zipFile`; symbolic links (to files or folders), sockets, FIFOs and devices are left out, and
  // the count is of what was packed. Blocks until the archive is whole: call it off the UI
  // thread. An older zip file is replaced only by a finished archive; a cancelled or failed run
  // leaves nothing behind. Throws tasks::CancellationError once cancel() was called (before or
  // during the run), and NimbrelStudioModelError with the text for the user when the images are
  // missing, `imageFolder` is itself a symbolic link, `zipFile` lies inside `imageFolder` (links
  // resolved) or the archive cannot be made.
  virtual CloudArchive createArchive(const std::filesystem::path& imageFolder,
                                     const std::filesystem::path& zipFile) = 0;
  // Ends a run as cancelled: a running child is terminated, a run not yet started never starts
  // one. Safe from any thread, at any time, any number of times.
  virtual void cancel() = 0;
};

using CloudArchiveRunnerFactory = std::function<std::shared_ptr<CloudArchiveRunning>()>;

class ZipCloudArchiveRunner final : public CloudArchiveRunning {
 public:
  // An empty `zipExecutable`: the `zip` found on PATH when a run starts.
  explicit ZipCloudArchiveRunner(std::filesystem::path zipExecutable = {});

  CloudArchive createArchive(const std::filesystem::path& imageFolder,
                             const std::filesystem::path& zipFile) override;
  void cancel() override;

  bool didCancel() const;
  // The zip process of the run, while there is one.
  std::shared_ptr<process::ChildProcess> activeProcess() const;

 private:
  void clearActiveProcess();
  // One zip child over `arguments` in `folder`, registered for cancel(); throws as createArchive.
  void runZip(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
              const std::filesystem::path& folder);

  const std::filesystem::path zipExecutable_;
  // Guards activeProcess_ and didCancel_ between the run's thread and cancel().
  mutable std::mutex processLock_;
  std::shared_ptr<process::ChildProcess> activeProcess_;
  bool didCancel_ = false;
};

}  // namespace nimbrel::model
