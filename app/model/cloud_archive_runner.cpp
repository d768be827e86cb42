#include "app/model/cloud_archive_runner.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/model/model_types.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel::model {

namespace fs = std::filesystem;

namespace {

// Enough of zip's own words to say why it failed, however much it printed before.
constexpr std::size_t keptOutputBytes = 4096;

std::optional<fs::path> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty()) {
      const fs::path candidate = fs::path(folder) / name;
      std::error_code error;
      if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::int64_t countFiles(const fs::path& folder) {
  std::int64_t count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) ++count;
  }
  return count;
}

}  // namespace

ZipCloudArchiveRunner::ZipCloudArchiveRunner(fs::path zipExecutable)
    : zipExecutable_(std::move(zipExecutable)) {}

bool ZipCloudArchiveRunner::didCancel() const {
  std::lock_guard lock(processLock_);
  return didCancel_;
}

std::shared_ptr<process::ChildProcess> ZipCloudArchiveRunner::activeProcess() const {
  std::lock_guard lock(processLock_);
  return activeProcess_;
}

void ZipCloudArchiveRunner::cancel() {
  std::shared_ptr<process::ChildProcess> process;
  {
    std::lock_guard lock(processLock_);
    didCancel_ = true;
    process = activeProcess_;
  }
  // Outside the lock: the run's thread takes it to register and clear its child. Terminating a
  // child that has meanwhile been reaped does nothing.
  if (process) process->terminate();
}

void ZipCloudArchiveRunner::clearActiveProcess() {
  std::lock_guard lock(processLock_);
  activeProcess_.reset();
}

CloudArchive ZipCloudArchiveRunner::createArchive(const fs::path& imageFolder,
                                                  const fs::path& zipFile) {
  if (didCancel()) throw tasks::CancellationError();

  std::error_code error;
  if (!fs::is_directory(imageFolder, error)) {
    throw NimbrelStudioModelError("The prepared images were not found.");
  }
  std::int64_t imageCount = 0;
  try {
    imageCount = countFiles(imageFolder);
  } catch (const fs::filesystem_error& failure) {
    throw NimbrelStudioModelError(std::string("The prepared images could not be read: ") +
                                  failure.code().message() + ".");
  }
  if (imageCount == 0) throw NimbrelStudioModelError("There are no prepared images to package.");

  fs::path executable = zipExecutable_;
  if (executable.empty()) {
    const auto found = findOnPath("zip");
    if (!found) throw NimbrelStudioModelError("The zip program was not found.");
    executable = *found;
  }

  // zip adds to an archive that exists, so it writes a new one beside the old, which only a
  // finished run replaces.
  const fs::path target = fs::absolute(zipFile);
  const fs::path partial = target.string() + ".partial";
  fs::create_directories(target.parent_path(), error);
  fs::remove(partial, error);
  auto discardPartial = [&partial] {
    std::error_code ignored;
    fs::remove(partial, ignored);
  };

  // Paths inside the archive are relative to the image folder, so the child runs there.
  // Images are compressed already: stored as they are, deflating them would only cost time.
  const std::vector<std::string> arguments{
      "-r", "-q", "-X", "-D", "-n", ".jpg:.jpeg:.png:.heic:.heif:.webp", partial.string(), "."};
  std::shared_ptr<process::ChildProcess> child;
  try {
    child = process::ChildProcess::launch({executable, arguments, {}}, imageFolder);
  } catch (const process::ProcessLaunchError& failure) {
    throw NimbrelStudioModelError(std::string("Could not start zip: ") + failure.what());
  }
  bool cancelledMeanwhile;
  {
    std::lock_guard lock(processLock_);
    activeProcess_ = child;
    cancelledMeanwhile = didCancel_;
  }
  // A cancel between the first check and the registration found no child to terminate.
  if (cancelledMeanwhile) child->terminate();

  std::string output;
  const auto exit = child->waitForExit([&output](process::OutputStream, std::string_view chunk) {
    output.append(chunk);
    if (output.size() > keptOutputBytes) output.erase(0, output.size() - keptOutputBytes);
  });
  clearActiveProcess();

  // After a cancel the run is cancelled whatever zip's exit: it may have finished just before.
  if (didCancel()) {
    discardPartial();
    throw tasks::CancellationError();
  }
  if (exit.endedBySignal || exit.terminationStatus != 0) {
    discardPartial();
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    std::string message = "Packaging the images failed";
    message += exit.endedBySignal
                   ? " (zip ended by signal " + std::to_string(exit.terminationStatus) + ")"
                   : " (zip exit status " + std::to_string(exit.terminationStatus) + ")";
    if (!output.empty()) message += ": " + output;
    throw NimbrelStudioModelError(message + (output.empty() ? "." : ""));
  }
  fs::rename(partial, target, error);
  if (error) {
    discardPartial();
    throw NimbrelStudioModelError("The zip file could not be written: " + error.message() + ".");
  }
  CloudArchive archive;
  archive.zipFile = target;
  archive.imageCount = imageCount;
  const auto size = fs::file_size(target, error);
  archive.byteSize = error ? 0 : static_cast<std::int64_t>(size);
  return archive;
}

}  // namespace nimbrel::model
