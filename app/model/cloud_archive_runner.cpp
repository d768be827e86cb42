#include "app/model/cloud_archive_runner.h"

#include <unistd.h>

#include <algorithm>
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

// zip is given the files it packs as arguments, in batches far below the kernel's bound on one
// program's arguments (2 MB with the usual 8 MB stack); each later batch adds to the same archive.
constexpr std::size_t argumentBytesPerBatch = 128 * 1024;

// Images are compressed already: stored as they are, deflating them would only cost time.
constexpr const char* storedSuffixes = ".jpg:.jpeg:.png:.heic:.heif:.webp";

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

// Every regular file under `folder`, relative to it, in a fixed order: what is packed and what
// is counted. A link is left out, to a file or a folder, wherever it leads: packing its target
// would take in what lies outside the folder, walk the whole file system for a link to "/", and
// pack the same images at every depth of a loop; a link inside leads to a file packed anyway.
// Sockets, FIFOs and devices hold no image (and zip cannot read a socket).
std::vector<std::string> packedFiles(const fs::path& folder) {
  std::vector<std::string> names;
  for (fs::recursive_directory_iterator entry(folder), end; entry != end; ++entry) {
    if (fs::is_regular_file(entry->symlink_status())) {
      names.push_back(entry->path().lexically_relative(folder).string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether `path` is `folder` or lies under it; both without links, "." or "..".
bool isWithin(const fs::path& path, const fs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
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

void ZipCloudArchiveRunner::runZip(const fs::path& executable,
                                   const std::vector<std::string>& arguments,
                                   const fs::path& folder) {
  if (didCancel()) throw tasks::CancellationError();
  std::shared_ptr<process::ChildProcess> child;
  try {
    process::ChildProcessSpec spec{executable, arguments, {}};
    spec.programName = "zip";
    child = process::ChildProcess::launch(spec, folder);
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
  process::ChildProcessExit exit;
  try {
    exit = child->waitForExit([&output](process::OutputStream, std::string_view chunk) {
      output.append(chunk);
      if (output.size() > keptOutputBytes) output.erase(0, output.size() - keptOutputBytes);
    });
  } catch (const process::ProcessWaitError&) {
    // zip has ended, however: the run lets go of it as after any end, and a cancel is told first.
    clearActiveProcess();
    if (didCancel()) throw tasks::CancellationError();
    throw;
  }
  clearActiveProcess();

  // After a cancel the run is cancelled whatever zip's exit: it may have finished just before.
  if (didCancel()) throw tasks::CancellationError();
  if (exit.endedBySignal || exit.terminationStatus != 0) {
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    std::string message = "Packaging the images failed";
    message += exit.endedBySignal
                   ? " (zip ended by signal " + std::to_string(exit.terminationStatus) + ")"
                   : " (zip exit status " + std::to_string(exit.terminationStatus) + ")";
    if (!output.empty()) message += ": " + output;
    throw NimbrelStudioModelError(message + (output.empty() ? "." : ""));
  }
}

CloudArchive ZipCloudArchiveRunner::createArchive(const fs::path& imageFolder,
                                                  const fs::path& zipFile) {
  if (didCancel()) throw tasks::CancellationError();

  std::error_code error;
  if (!fs::is_directory(imageFolder, error)) {
    throw NimbrelStudioModelError("The prepared images were not found.");
  }
  // The folder itself is held to the walk's rule: a link is not followed, wherever it leads. The
  // workspace makes this folder as a plain one, so a link here points the packing at files that
  // are not the workspace's. (Named with a trailing separator, a link would read as its target.)
  const fs::path named = imageFolder.has_filename() ? imageFolder : imageFolder.parent_path();
  if (fs::is_symlink(fs::symlink_status(named, error))) {
    throw NimbrelStudioModelError(
        "The prepared images folder is a link to another place and cannot be packaged.");
  }
  fs::path folder;
  std::vector<std::string> names;
  try {
    folder = fs::canonical(imageFolder);
    names = packedFiles(folder);
  } catch (const fs::filesystem_error& failure) {
    throw NimbrelStudioModelError(std::string("The prepared images could not be read: ") +
                                  failure.code().message() + ".");
  }
  if (names.empty()) throw NimbrelStudioModelError("There are no prepared images to package.");

  // The archive must not be among what it packs: inside the folder a run would pack the older
  // archive, and on an image it would replace the image. Compared with links resolved, so neither
  // a link nor ".." hides where it is.
  const fs::path target = fs::absolute(zipFile);
  const fs::path resolvedTarget = fs::weakly_canonical(target, error);
  if (error) {
    throw NimbrelStudioModelError("The zip file could not be written: " + error.message() + ".");
  }
  if (isWithin(resolvedTarget, folder)) {
    throw NimbrelStudioModelError("The zip file cannot be inside the folder of the prepared images.");
  }

  fs::path executable = zipExecutable_;
  if (executable.empty()) {
    const auto found = findOnPath("zip");
    if (!found) throw NimbrelStudioModelError("The zip program was not found.");
    executable = *found;
  }

  // zip adds to an archive that exists, so it writes a new one beside the old, which only a
  // finished run replaces.
  const fs::path partial = target.string() + ".partial";
  fs::create_directories(target.parent_path(), error);
  fs::remove(partial, error);
  auto discardPartial = [&partial] {
    std::error_code ignored;
    fs::remove(partial, ignored);
  };

  // Paths inside the archive are relative to the image folder, so the child runs there. The
  // names are taken literally (no wildcards), each must be packed (a file gone meanwhile fails
  // the run rather than leave the count wrong), and "./" keeps a name like "-x" from reading as
  // an option.
  try {
    for (std::size_t next = 0; next < names.size();) {
      std::vector<std::string> arguments{"-q", "-X", "-D", "-nw", "-MM", "-n", storedSuffixes,
                                         partial.string()};
      for (std::size_t bytes = 0;
           next < names.size() && (bytes == 0 || bytes + names[next].size() < argumentBytesPerBatch);
           ++next) {
        arguments.push_back("./" + names[next]);
        bytes += arguments.back().size() + 1;
      }
      runZip(executable, arguments, folder);
    }
  } catch (...) {
    discardPartial();
    throw;
  }
  fs::rename(partial, target, error);
  if (error) {
    discardPartial();
    throw NimbrelStudioModelError("The zip file could not be written: " + error.message() + ".");
  }
  CloudArchive archive;
  archive.zipFile = target;
  archive.imageCount = static_cast<std::int64_t>(names.size());
  const auto size = fs::file_size(target, error);
  archive.byteSize = error ? 0 : static_cast<std::int64_t>(size);
  return archive;
}

}  // namespace nimbrel::model
