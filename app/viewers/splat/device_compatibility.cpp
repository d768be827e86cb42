#include "app/viewers/splat/device_compatibility.h"

#include <QCoreApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QSurfaceFormat>
#include <QThread>

#include "app/renderer/presenter/splat_presenter.h"
#include "platform/compute/device.h"
#include "app/tasks/work_owner.h"

namespace nimbrel {
namespace {

struct ProbeContext {
  std::unique_ptr<QOffscreenSurface> surface;
  std::unique_ptr<QOpenGLContext> context;  // goes before its surface
};

// A 4.3 core context, current on the calling thread on an offscreen surface; none when the driver
// cannot make one.
std::optional<ProbeContext> makeCurrentProbeContext() {
  QSurfaceFormat wanted;
  wanted.setVersion(4, 3);
  wanted.setProfile(QSurfaceFormat::CoreProfile);
  ProbeContext made;
  made.context = std::make_unique<QOpenGLContext>();
  made.context->setFormat(wanted);
  // A driver may hand back a lower version than asked for instead of failing.
  if (!made.context->create()) return std::nullopt;
  const QSurfaceFormat got = made.context->format();
  if (got.version() < qMakePair(4, 3) || got.profile() != QSurfaceFormat::CoreProfile) return std::nullopt;
  made.surface = std::make_unique<QOffscreenSurface>();
  made.surface->setFormat(got);
  made.surface->create();
  if (!made.surface->isValid()) return std::nullopt;
  if (!made.context->makeCurrent(made.surface.get())) return std::nullopt;
  return made;
}

// What the system check keeps for the process, released on the UI thread as the application goes.
struct SystemCheckKeeping {
  std::mutex mutex;
  std::optional<ProbeContext> warmContext;  // under mutex
  // Carries the OpenGL question to the UI thread on a platform that makes no context elsewhere;
  // closed first as the application goes, so a worker waiting on it is let go.
  std::shared_ptr<uithread::Mailbox> uiThread;
};

SystemCheckKeeping& systemCheckKeeping() {
  static SystemCheckKeeping keeping;
  return keeping;
}

// The system check's OpenGL question, on its worker: the probe context is kept, with the frame's
// programs compiled in it, and handed to the UI thread that releases it.
bool openGL43CoreAvailableAndKept() {
  SystemCheckKeeping& keeping = systemCheckKeeping();
  if (!QOpenGLContext::supportsThreadedOpenGL()) {
    bool available = false;
    keeping.uiThread->runAndWait([&available] { available = openGL43CoreAvailable(); });
    return available;
  }
  std::optional<ProbeContext> made = makeCurrentProbeContext();
  if (!made) return false;
  // A failure here is the view's to report when it builds the same programs.
  static_cast<void>(compileFramePrograms());
  made->context->doneCurrent();
  QThread* uiThread = QCoreApplication::instance()->thread();
  made->context->moveToThread(uiThread);
  made->surface->moveToThread(uiThread);
  const std::lock_guard guard(keeping.mutex);
  keeping.warmContext = std::move(made);
  return true;
}

// Qt's post routine: runs on the UI thread while the application still has its platform, which
// the kept context needs to go.
void releaseSystemCheck() {
  SystemCheckKeeping& keeping = systemCheckKeeping();
  keeping.uiThread->close();
  systemDeviceCheck().join();
  std::optional<ProbeContext> released;
  {
    const std::lock_guard guard(keeping.mutex);
    released.swap(keeping.warmContext);
  }
}

}  // namespace

bool openGL43CoreAvailable() {
  std::optional<ProbeContext> made = makeCurrentProbeContext();
  if (!made) return false;
  made->context->doneCurrent();
  return true;
}

bool computeDeviceAvailable() { return compute::chooseDevice().has_value(); }

bool isDeviceCompatible(const DeviceProbe& probe) {
  return probe.hasOpenGL43Core && probe.hasComputeDevice && probe.hasOpenGL43Core() && probe.hasComputeDevice();
}

DeviceCheck::DeviceCheck(DeviceProbe probe) {
  // A driver's context and device choice: nothing there listens for a cancel.
  tasks::Job check{.name = "viewer device check", .listens = false};
  check.work = [this, probe = std::move(probe)] {
    const bool compatible = isDeviceCompatible(probe);
    std::vector<std::pair<std::shared_ptr<uithread::Mailbox>, std::function<void(bool)>>> waiting;
    {
      const std::lock_guard guard(mutex_);
      answer_ = compatible;
      waiting.swap(waiting_);
    }
    for (auto& [mailbox, then] : waiting) {
      mailbox->post([then = std::move(then), compatible] { then(compatible); });
    }
  };
  worker_ = std::thread(tasks::appWork().adopt(std::move(check)));
}

DeviceCheck::~DeviceCheck() { join(); }

void DeviceCheck::join() {
  if (worker_.joinable()) worker_.join();
}

std::optional<bool> DeviceCheck::answer() const {
  const std::lock_guard guard(mutex_);
  return answer_;
}

void DeviceCheck::whenAnswered(const std::shared_ptr<uithread::Mailbox>& mailbox,
                               std::function<void(bool compatible)> then) {
  std::unique_lock guard(mutex_);
  if (!answer_) {
    waiting_.emplace_back(mailbox, std::move(then));
    return;
  }
  const bool compatible = *answer_;
  guard.unlock();
  then(compatible);
}

DeviceCheck& systemDeviceCheck() {
  static DeviceCheck* const check = [] {
    systemCheckKeeping().uiThread = std::make_shared<uithread::Mailbox>();
    qAddPostRoutine(releaseSystemCheck);
    return new DeviceCheck(DeviceProbe{openGL43CoreAvailableAndKept, computeDeviceAvailable});
  }();
  return *check;
}

}  // namespace nimbrel
