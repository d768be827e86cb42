// The small values the workspace model owns and publishes: the window's configuration, the splat
// step's state, a recent workspace, the action a memory warning holds back, the handle of a
// running task and the model's own error.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/tasks/cancel_token.h"

namespace nimbrel::model {

struct NimbrelStudioConfiguration {
  std::string appDisplayName = "Nimbrel Studio";
  std::string workspaceFolderSuffix = "_NimbrelStudio";
  std::string workspaceRootFolderName = "Nimbrel";
  std::string runtimeCacheFolderName = "NimbrelStudio";
  friend bool operator==(const NimbrelStudioConfiguration&,
                         const NimbrelStudioConfiguration&) = default;
};

// The splat generation step; `message` matters only for failed.
struct SplatWorkflowState {
  enum class Case { failed, idle, running, complete };
  Case state = Case::idle;
  std::string message;

  static SplatWorkflowState failed(std::string message) { return {Case::failed, std::move(message)}; }
  static SplatWorkflowState idle() { return {Case::idle, {}}; }
  static SplatWorkflowState running() { return {Case::running, {}}; }
  static SplatWorkflowState complete() { return {Case::complete, {}}; }

  friend bool operator==(const SplatWorkflowState& a, const SplatWorkflowState& b) {
    return a.state == b.state && (a.state != Case::failed || a.message == b.message);
  }
};

// One entry of the start screen's list; its identity is its path. Bookmarks do not exist on
// this platform, so `bookmarkData` is only carried through when a stored list holds one.
struct RecentWorkspace {
  std::string name;
  std::string path;
  std::optional<std::string> bookmarkData;  // the decoded bytes
  friend bool operator==(const RecentWorkspace&, const RecentWorkspace&) = default;
};

enum class MemoryWarningAction { splatConversion, allSteps };

// The handle of one asynchronous task of the model. A step runs exactly while the model holds
// its handle; cancelling the handle asks the task to stop at its next safe point.
class TaskHandle {
 public:
  void cancel() const { token_.cancel(); }
  bool isCancelled() const { return token_.isCancelled(); }
  const tasks::CancelToken& token() const { return token_; }

 private:
  tasks::CancelToken token_;
};
using TaskHandlePointer = std::shared_ptr<TaskHandle>;

// The model's own refusals inside a step; what() is the text the alert shows.
class NimbrelStudioModelError : public std::runtime_error {
 public:
  enum class Kind { message };
  explicit NimbrelStudioModelError(const std::string& message) : std::runtime_error(message) {}
  Kind kind() const { return Kind::message; }
};

}  // namespace nimbrel::model
