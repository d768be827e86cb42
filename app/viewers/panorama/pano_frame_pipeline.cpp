#include "app/viewers/panorama/pano_frame_pipeline.h"

#include <exception>
#include <optional>
#include <utility>

#include "app/tasks/work_owner.h"
#include "app/ui-thread/ui_thread.h"
#include "platform/thread-safety/thread_safety.h"

namespace nimbrel::viewers {

struct PanoFramePipeline::State : std::enable_shared_from_this<State> {
  State(PanoFrameConverter c, PanoFramePipeline* o, std::shared_ptr<uithread::Mailbox> m)
      : convert(std::move(c)), owner(o), uiThread(std::move(m)) {}

  void offer(const QVideoFrame& frame) EXCLUDES(mutex);
  void work(const tasks::CancelToken& cancel) EXCLUDES(mutex);
  // The worker's next frame; none (and the worker marked gone) when nothing waits or it must end.
  std::optional<QVideoFrame> next(const tasks::CancelToken& cancel) EXCLUDES(mutex);
  void publish(QImage picture) EXCLUDES(mutex);
  // Whether a frame may be converted now: no worker runs and no picture waits for the UI thread.
  bool mayStartLocked() const REQUIRES(mutex);
  void startWorker();

  const PanoFrameConverter convert;
  // Only read on the UI thread, by wake-ups the mailbox runs while the pipeline is open.
  PanoFramePipeline* const owner;
  const std::shared_ptr<uithread::Mailbox> uiThread;

  mutable thread_safety::Mutex mutex;
  QVideoFrame waiting GUARDED_BY(mutex);  // the newest frame not yet taken by the worker
  bool hasWaiting GUARDED_BY(mutex) = false;
  QImage finished GUARDED_BY(mutex);  // the newest picture not yet taken by the UI thread
  bool hasFinished GUARDED_BY(mutex) = false;
  bool working GUARDED_BY(mutex) = false;  // a worker job runs
  bool wakeUpPending GUARDED_BY(mutex) = false;  // the UI thread has been woken and not yet taken
  bool stopped GUARDED_BY(mutex) = false;
  PanoFrameCounts counts GUARDED_BY(mutex);
};

void PanoFramePipeline::State::offer(const QVideoFrame& frame) {
  {
    const thread_safety::MutexLock lock(mutex);
    if (stopped) return;
    ++counts.offered;
    if (hasWaiting) ++counts.dropped;
    waiting = frame;
    hasWaiting = true;
    if (!mayStartLocked()) return;
    working = true;
  }
  startWorker();
}

bool PanoFramePipeline::State::mayStartLocked() const { return !working && !hasFinished && !stopped; }

void PanoFramePipeline::State::startWorker() {
  // A job per stretch of frames: none runs while the video stands still or while the UI thread
  // has not taken the last picture.
  tasks::Job job{.name = "conversion of a video's frames"};
  job.work = [state = shared_from_this(), cancel = job.cancel] { state->work(cancel); };
  tasks::appWork().start(std::move(job));
}

std::optional<QVideoFrame> PanoFramePipeline::State::next(const tasks::CancelToken& cancel) {
  const thread_safety::MutexLock lock(mutex);
  if (stopped || cancel.isCancelled()) {
    waiting = QVideoFrame();
    hasWaiting = false;
  }
  // A picture the UI thread has not taken yet: converting more would only spend the cores the
  // UI thread needs on pictures it cannot show. Its take starts the worker again.
  if (!hasWaiting || hasFinished) {
    working = false;
    return std::nullopt;
  }
  hasWaiting = false;
  return std::exchange(waiting, QVideoFrame());
}

void PanoFramePipeline::State::work(const tasks::CancelToken& cancel) {
  while (std::optional<QVideoFrame> frame = next(cancel)) {
    QImage picture;
    try {
      picture = convert(*frame);
    } catch (const std::exception&) {
      // A frame the scaler refuses is not shown; the next one may be.
    }
    // The decoder's buffer goes back before anything else waits.
    frame.reset();
    publish(std::move(picture));
  }
}

void PanoFramePipeline::State::publish(QImage picture) {
  {
    const thread_safety::MutexLock lock(mutex);
    if (stopped) return;
    if (picture.isNull()) {
      ++counts.failed;
      return;
    }
    ++counts.converted;
    finished = std::move(picture);
    hasFinished = true;
    if (wakeUpPending) return;
    wakeUpPending = true;
  }
  PanoFramePipeline* const pipeline = owner;
  uiThread->post([pipeline] { pipeline->takeNewest(); });
}

PanoFramePipeline::PanoFramePipeline(PanoFrameConverter convert, QObject* parent)
    : QObject(parent), uiThread_(std::make_shared<uithread::Mailbox>()) {
  state_ = std::make_shared<State>(std::move(convert), this, uiThread_);
}

PanoFramePipeline::~PanoFramePipeline() { stop(); }

std::function<void(const QVideoFrame&)> PanoFramePipeline::intake() const {
  return [state = state_](const QVideoFrame& frame) { state->offer(frame); };
}

void PanoFramePipeline::offer(const QVideoFrame& frame) { state_->offer(frame); }

void PanoFramePipeline::stop() {
  {
    const thread_safety::MutexLock lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    state_->waiting = QVideoFrame();
    state_->hasWaiting = false;
    state_->finished = QImage();
    state_->hasFinished = false;
  }
  uiThread_->close();
}

bool PanoFramePipeline::isStopped() const {
  const thread_safety::MutexLock lock(state_->mutex);
  return state_->stopped;
}

PanoFrameCounts PanoFramePipeline::counts() const {
  const thread_safety::MutexLock lock(state_->mutex);
  return state_->counts;
}

void PanoFramePipeline::takeNewest() {
  QImage picture;
  bool start = false;
  {
    const thread_safety::MutexLock lock(state_->mutex);
    state_->wakeUpPending = false;
    if (state_->stopped || !state_->hasFinished) return;
    picture = std::exchange(state_->finished, QImage());
    state_->hasFinished = false;
    ++state_->counts.shown;
    // The newest frame that came meanwhile is converted while this picture is drawn.
    start = state_->hasWaiting && state_->mayStartLocked();
    if (start) state_->working = true;
  }
  if (start) state_->startWorker();
  emit frameReady(picture);
}

}  // namespace nimbrel::viewers
