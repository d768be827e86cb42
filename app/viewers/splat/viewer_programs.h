// The compile of the viewers' programs (the process's shader library) as a job of the app's work,
// and its end handed to whoever waits for it. The library is a function-local static: its first
// use blocks every other caller until the build inside it ends, seconds on a cold driver cache. A
// window therefore never touches the library while the build runs; it asks to be told, through
// its mailbox, and makes its renderer then. Meanwhile the UI thread serves everything else.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/ui-thread/ui_thread.h"

namespace nimbrel {

class ViewerProgramsBuild {
 public:
  // Starts `build` at once as a job of the app's work. The compiler does not listen for a cancel,
  // so the job does not either; a quit does not wait for it (its result would go unused) and the
  // process ends without it. What `build` throws ends the build as its failure (failure()).
  explicit ViewerProgramsBuild(std::function<void()> build);
  ViewerProgramsBuild(const ViewerProgramsBuild&) = delete;
  ViewerProgramsBuild& operator=(const ViewerProgramsBuild&) = delete;

  // The build has ended, built or failed.
  bool isBuilt() const;
  // What the build threw, once it has ended; none while it runs and when it ended without a throw.
  // A window told of a failed build shows it and never asks the library: a throw leaves the
  // library's static unmade, and its next use would run the whole build again, on the caller's
  // thread.
  std::optional<std::string> failure() const;
  // Runs `then` on the UI thread once the build has ended: in place when it has already, else
  // through `mailbox` (nothing runs when the mailbox was closed meanwhile). Call it on the UI thread.
  void whenBuilt(const std::shared_ptr<uithread::Mailbox>& mailbox, std::function<void()> then);
  // Ready once the build has ended, for a program without the app's end (a benchmark), which
  // waits on it before it returns from main. Never wait on it on the UI thread.
  std::shared_future<void> ended() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The process's build: ShaderLibrary::shared(), started by the first call and kept for the process.
ViewerProgramsBuild& systemViewerPrograms();

}  // namespace nimbrel
