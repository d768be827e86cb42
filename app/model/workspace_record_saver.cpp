#include "app/model/workspace_record_saver.h"

#include <exception>
#include <system_error>
#include <utility>

namespace nimbrel::model {

namespace fs = std::filesystem;

WorkspaceRecordSaver::WorkspaceRecordSaver(Write write, Failed failed)
    : write_(std::move(write)), failed_(std::move(failed)) {}

WorkspaceRecordSaver::~WorkspaceRecordSaver() = default;

void WorkspaceRecordSaver::save(records::WorkspaceMetadata record, const fs::path& folder) {
  {
    const std::lock_guard guard(lock_);
    pending_.insert_or_assign(folder, std::move(record));
    if (scheduled_) return;  // the queued write takes this record too
    scheduled_ = true;
  }
  queue_.submit([this] { writePending(); }, [](std::exception_ptr) {});
}

void WorkspaceRecordSaver::waitUntilWritten() {
  if (queue_.isCurrent()) return;
  // The queue runs in order: once this runs, every write queued before it has run.
  queue_.submit([] {}).wait();
}

void WorkspaceRecordSaver::writePending() {
  std::map<fs::path, records::WorkspaceMetadata> records;
  {
    const std::lock_guard guard(lock_);
    records.swap(pending_);
    scheduled_ = false;
  }
  for (const auto& [folder, record] : records) {
    try {
      write_(record, folder);
    } catch (const std::exception& error) {
      // The older record stays whole (the write replaces it atomically), but the change is not
      // on disk: the user must know before relying on it.
      if (failed_) failed_(failureMessage(error));
    } catch (...) {
      if (failed_) failed_("Workspace metadata could not be saved.");
    }
  }
}

std::string WorkspaceRecordSaver::failureMessage(const std::exception& error) {
  if (auto* fileError = dynamic_cast<const fs::filesystem_error*>(&error)) {
    return "Workspace metadata could not be saved: " + fileError->code().message();
  }
  return std::string("Workspace metadata could not be saved: ") + error.what();
}

}  // namespace nimbrel::model
