#include "app/viewers/splat/viewer_programs.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "app/shaders/shader_library.h"
#include "app/tasks/work_owner.h"

namespace nimbrel {

// Shared with the job, which may outlive an owner that a test let go.
struct ViewerProgramsBuild::State {
  std::mutex mutex;
  bool built = false;  // under mutex
  std::optional<std::string> failure;  // under mutex
  std::vector<std::pair<std::shared_ptr<uithread::Mailbox>, std::function<void()>>> waiting;  // under mutex
  std::promise<void> ended;
  std::shared_future<void> endedFuture = ended.get_future().share();
};

ViewerProgramsBuild::ViewerProgramsBuild(std::function<void()> build) : state_(std::make_shared<State>()) {
  tasks::appWork().start({.name = "compile of the viewers' programs",
                          .work =
                              [state = state_, build = std::move(build)] {
                                std::optional<std::string> failure;
                                try {
                                  build();
                                } catch (const std::exception& error) {
                                  failure = error.what();
                                } catch (...) {
                                  failure = "the build failed without a reason";
                                }
                                decltype(state->waiting) waiting;
                                {
                                  const std::lock_guard guard(state->mutex);
                                  state->built = true;
                                  state->failure = std::move(failure);
                                  waiting.swap(state->waiting);
                                }
                                for (auto& [mailbox, then] : waiting) mailbox->post(std::move(then));
                                state->ended.set_value();
                              },
                          .listens = false,
                          // A quitting app makes no renderer: the build is left to go with the
                          // process rather than held up to the end's deadline.
                          .awaitedAtEnd = false});
}

bool ViewerProgramsBuild::isBuilt() const {
  const std::lock_guard guard(state_->mutex);
  return state_->built;
}

std::optional<std::string> ViewerProgramsBuild::failure() const {
  const std::lock_guard guard(state_->mutex);
  return state_->failure;
}

void ViewerProgramsBuild::whenBuilt(const std::shared_ptr<uithread::Mailbox>& mailbox, std::function<void()> then) {
  {
    const std::lock_guard guard(state_->mutex);
    if (!state_->built) {
      state_->waiting.emplace_back(mailbox, std::move(then));
      return;
    }
  }
  then();
}

std::shared_future<void> ViewerProgramsBuild::ended() const { return state_->endedFuture; }

ViewerProgramsBuild& systemViewerPrograms() {
  // Kept for the process: a window may ask until the application goes.
  static ViewerProgramsBuild* const build =
      new ViewerProgramsBuild([] { static_cast<void>(ShaderLibrary::shared()); });
  return *build;
}

}  // namespace nimbrel
