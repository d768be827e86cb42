// The workspace record's writer, off the UI thread. Every change of a setting saves the record;
// the writes go to one worker thread, one after another, and a record asked for while an older
// one of the same workspace still waits replaces it (the last save wins). A failed write is
// handed to `failed`, on the worker thread. Going away waits for the writes still pending, so
// quitting never loses the last change.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "app/records/workspace_metadata.h"
#include "app/tasks/serial_queue.h"

namespace nimbrel::model {

class WorkspaceRecordSaver {
 public:
  using Write = std::function<void(const records::WorkspaceMetadata&, const std::filesystem::path&)>;
  using Failed = std::function<void(const std::string& message)>;

  WorkspaceRecordSaver(Write write, Failed failed);
  ~WorkspaceRecordSaver();  // writes what is pending, then ends its thread
  WorkspaceRecordSaver(const WorkspaceRecordSaver&) = delete;
  WorkspaceRecordSaver& operator=(const WorkspaceRecordSaver&) = delete;

  // Queues `record` for the workspace `folder` and returns at once.
  void save(records::WorkspaceMetadata record, const std::filesystem::path& folder);
  // Returns once every record asked for so far is written (or has failed): before the record is
  // read back.
  void waitUntilWritten();

  // The text the user sees when a save failed.
  static std::string failureMessage(const std::exception& error);

 private:
  void writePending();

  Write write_;
  Failed failed_;
  std::mutex lock_;
  std::map<std::filesystem::path, records::WorkspaceMetadata> pending_;  // latest per workspace
  bool scheduled_ = false;  // a write of `pending_` is queued and has not taken it yet
  tasks::SerialQueue queue_;  // last: its thread ends before the members it uses
};

}  // namespace nimbrel::model
