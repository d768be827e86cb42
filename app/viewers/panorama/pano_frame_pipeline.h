// How a playing video's frames reach the UI thread without holding it. The decoder's thread
// offers each frame; a worker of the app's work converts the newest one (pano_frame_conversion.h)
// while the UI thread goes on; the UI thread takes the finished picture. Nothing queues: one frame
// waits for the worker, replaced (dropped) by a newer one, and one picture waits for the UI thread,
// with at most one wake-up pending. The worker converts the next frame only once the UI thread
// has taken the last picture, so a machine that cannot keep up shows fewer frames, never older
// ones, spends no core on pictures nobody sees, and every other event (a click, the quit) waits at
// most for one picture's hand-over.
//
// The worker is a job of the app's work owner ("conversion of a video's frames"), started when a
// frame waits and none runs, ending when none waits. Its state is shared with the decoder's
// entry and the job, so neither outlives what it touches. `stop` (the player's release) ends
// delivery at once and waits for nothing: a conversion under way runs out on the worker, its
// picture dropped; the app's end waits for that job as for any other.
#pragma once

#include <QImage>
#include <QObject>
#include <QVideoFrame>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/viewers/panorama/pano_frame_conversion.h"

namespace nimbrel::uithread {
class Mailbox;
}

namespace nimbrel::viewers {

// What became of the frames offered so far.
struct PanoFrameCounts {
  std::uint64_t offered = 0;    // frames the decoder handed over
  std::uint64_t converted = 0;  // pictures the converter made
  std::uint64_t shown = 0;      // pictures the UI thread took
  std::uint64_t dropped = 0;    // replaced by a newer frame before the worker took them
  std::uint64_t failed = 0;     // frames the converter gave no picture for (unknown layout, refused planes)
};

class PanoFramePipeline : public QObject {
  Q_OBJECT

 public:
  // `convert` runs on the worker, one frame at a time.
  explicit PanoFramePipeline(PanoFrameConverter convert, QObject* parent = nullptr);
  ~PanoFramePipeline() override;  // stops

  // The decoder's entry, callable from any thread for as long as anyone holds it; after `stop`,
  // or once the pipeline is gone, it takes nothing.
  std::function<void(const QVideoFrame&)> intake() const;
  // The same for a caller that holds the pipeline (tests).
  void offer(const QVideoFrame& frame);

  // On the UI thread: no picture is delivered from now on, frames offered later are ignored, and
  // the worker ends after the conversion under way, if any (not waited for). Effective once.
  void stop();
  bool isStopped() const;

  PanoFrameCounts counts() const;

 signals:
  // The newest finished picture, on the UI thread.
  void frameReady(const QImage& picture);

 private:
  struct State;
  void takeNewest();

  std::shared_ptr<State> state_;
  // The worker's wake-ups of the UI thread land here; closed by `stop`.
  std::shared_ptr<uithread::Mailbox> uiThread_;
};

}  // namespace nimbrel::viewers
