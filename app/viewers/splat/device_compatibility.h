// Whether this machine can show a splat scene at all: the frame draws on an OpenGL 4.3 core
// context and the renderer computes on an OpenCL device. A machine lacking either gets the
// "Incompatible Device" view instead of a view that fails on its first frame.
//
// The questions take a context and a driver load (hundreds of milliseconds without a GPU), so they
// are asked once per process, on a worker: the app starts the check at launch and every viewer
// window takes the kept answer, or waits for it behind its loading cover.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/ui-thread/ui_thread.h"

namespace nimbrel {

struct DeviceProbe {
  std::function<bool()> hasOpenGL43Core;
  std::function<bool()> hasComputeDevice;
};

// True when both answers are yes; a question left empty counts as no. The compute question is
// not asked when the OpenGL one says no.
bool isDeviceCompatible(const DeviceProbe& probe);

// The real questions, asked on the calling thread: a probe context on an offscreen surface, and the
// compute layer's device choice. Need a QGuiApplication.
bool openGL43CoreAvailable();
bool computeDeviceAvailable();

// One asking of a probe on its own worker thread, with the answer kept. Asked from the UI thread.
class DeviceCheck {
 public:
  // Starts asking at once.
  explicit DeviceCheck(DeviceProbe probe);
  // Waits for the worker.
  ~DeviceCheck();
  DeviceCheck(const DeviceCheck&) = delete;
  DeviceCheck& operator=(const DeviceCheck&) = delete;

  // The answer once it is in.
  std::optional<bool> answer() const;
  // Hands the answer to `then` on the UI thread: in place when it is in already, else through
  // `mailbox` when it comes (nothing runs when the mailbox was closed meanwhile).
  void whenAnswered(const std::shared_ptr<uithread::Mailbox>& mailbox, std::function<void(bool compatible)> then);
  // Waits for the worker; the answer is in afterwards.
  void join();

 private:
  mutable std::mutex mutex_;
  std::optional<bool> answer_;                      // under mutex_
  std::vector<std::pair<std::shared_ptr<uithread::Mailbox>, std::function<void(bool)>>> waiting_;  // under mutex_
  std::thread worker_;
};

// This machine's check, started by the first call (on the UI thread, with a QGuiApplication) and
// kept for the process: the app calls it at launch, through prepareViewerRendererInBackground.
// Its OpenGL context stays alive, with the frame's programs compiled in it, until the application
// goes, so the driver's shader compiler is started when the first view compiles (on the UI thread).
DeviceCheck& systemDeviceCheck();

}  // namespace nimbrel
