/*
 * Checks how saves are merged, ordered, flushed and reported when a worker thread does the
 * writing. Three tests use a writer that blocks until it is released, so saves can be made at a
 * known moment, and then compare what reached it. The last test drives a whole model against a
 * real obstacle on disk and follows the failure to the model's error.
 */
#include "app/model/workspace_record_saver.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>

#include "app/model/model_test_support.h"
#include "app/records/workspace_metadata.h"

namespace nimbrel::model {
namespace {

using namespace testing;

// A writer that records what it was asked to write and can be held at its first write, so that
// saves pile up behind it.
struct RecordingWriter {
  std::mutex lock;
  std::condition_variable changed;
  // Starts held, so a test must call release() before it waits for the saver or lets it go;
  // otherwise the worker never returns.
  bool holding = true;
  bool entered = false;
  std::vector<std::pair<std::string, std::string>> writes;  // folder, workspace name
  // Left empty it equals no folder, so no write fails.
  std::optional<std::string> failFolder;

  // The returned function keeps a pointer to this writer, so the writer has to be declared before
  // the saver and outlive it.
  WorkspaceRecordSaver::Write write() {
    return [this](const records::WorkspaceMetadata& record, const fs::path& folder) {
      std::unique_lock guard(lock);
      entered = true;
      changed.notify_all();
      // Waiting gives up the lock, which lets waitUntilEntered() and release() take it while the
      // write is held.
      changed.wait(guard, [&] { return !holding; });
      if (failFolder == folder.string()) throw std::runtime_error("disk full");
      writes.emplace_back(folder.string(), record.workspaceName);
    };
  }
  void waitUntilEntered() {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return entered; });
  }
  void release() {
    {
      const std::lock_guard guard(lock);
      holding = false;
    }
    changed.notify_all();
  }
};

records::WorkspaceMetadata named(const std::string& name) {
  records::WorkspaceMetadata record;
  record.workspaceName = name;
  return record;
}

TEST(WorkspaceRecordSaver, TheLastSaveOfEachWorkspaceWinsAndNoneIsLost) {
  RecordingWriter writer;
  std::vector<std::string> failures;
  WorkspaceRecordSaver saver(writer.write(), [&](const std::string& m) { failures.push_back(m); });
  saver.save(named("A1"), "/ws/A");
  // The worker has already taken A1 out of the pending map, so A2 cannot replace it. A3 then
  // replaces A2, and the map hands over A before B: A1, A3, B1.
  writer.waitUntilEntered();  // the first write is under way and held
  saver.save(named("A2"), "/ws/A");
  saver.save(named("B1"), "/ws/B");
  saver.save(named("A3"), "/ws/A");
  writer.release();
  saver.waitUntilWritten();
  const std::vector<std::pair<std::string, std::string>> expected{
      {"/ws/A", "A1"}, {"/ws/A", "A3"}, {"/ws/B", "B1"}};
  EXPECT_EQ(writer.writes, expected);
  EXPECT_TRUE(failures.empty());
}

TEST(WorkspaceRecordSaver, GoingAwayWritesWhatIsPending) {
  RecordingWriter writer;
  {
    WorkspaceRecordSaver saver(writer.write(), {});
    saver.save(named("first"), "/ws/A");
    writer.waitUntilEntered();
    saver.save(named("last"), "/ws/A");
    // The saver is destroyed at the end of this block, so the comparison below runs after its last
    // write.
    writer.release();
  }
  const std::vector<std::pair<std::string, std::string>> expected{{"/ws/A", "first"}, {"/ws/A", "last"}};
  EXPECT_EQ(writer.writes, expected);
}

TEST(WorkspaceRecordSaver, AFailedWriteIsReportedAndTheOthersStillWrite) {
  RecordingWriter writer;
  writer.failFolder = "/ws/A";
  std::mutex lock;
  std::vector<std::string> failures;
  WorkspaceRecordSaver saver(writer.write(), [&](const std::string& m) {
    const std::lock_guard guard(lock);
    failures.push_back(m);
  });
  saver.save(named("A"), "/ws/A");
  saver.save(named("B"), "/ws/B");
  // Whether A and B go out in one pass or two depends on timing; the expected result is the same
  // for both.
  writer.release();
  saver.waitUntilWritten();
  const std::lock_guard guard(lock);
  EXPECT_EQ(failures, std::vector<std::string>{"Workspace metadata could not be saved: disk full"});
  EXPECT_EQ(writer.writes, (std::vector<std::pair<std::string, std::string>>{{"/ws/B", "B"}}));
}

TEST(WorkspaceRecordSaver, AFailedSaveReachesTheModelsError) {
  FakeWorld world;
  auto model = makeModel(world);
  ASSERT_TRUE(model->createWorkspace("Blocked"));
  ASSERT_FALSE(model->isShowingError());
  // A folder in the record's place: the atomic replace of the record cannot succeed.
  const fs::path record = *model->outputFolder() / "nimbrelstudio-workspace.json";
  fs::remove(record);
  // A folder that is not empty cannot be replaced by renaming a file onto it.
  fs::create_directories(record / "in-the-way");
  model->setWorkspaceSetting(&WorkspaceSettings::maskBottomIn360,
                             !model->workspaceSettings().maskBottomIn360);
  ModelTestAccess{*model}.waitUntilWorkspaceRecordWritten();
  EXPECT_FALSE(model->isShowingError());  // the report comes through the UI thread's queue
  QCoreApplication::processEvents();
  EXPECT_TRUE(model->isShowingError());
  EXPECT_EQ(model->errorMessage().rfind("Workspace metadata could not be saved: ", 0), 0u)
      << model->errorMessage();
}

}  // namespace
}  // namespace nimbrel::model
