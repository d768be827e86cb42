// Plays a 2048 x 1024, 30 fps video on the panorama sphere (the app's scene view, player and frame
// pipeline) for ten seconds in a 1200 x 800 window and says what reached the screen and what the
// UI thread went through:
//   frames_offered / converted / shown   what the decoder handed over, the worker converted and
//                                        the UI thread took (the pipeline's counts)
//   frames_dropped                       replaced by a newer frame before conversion (the
//                                        converter waits for the UI thread to take each picture)
//   sphere_frames                        frames the sphere drew (a drawn frame may show a picture
//                                        taken since the last, or none new)
//   ui_longest_hold_ms                   the longest single event the UI thread handled (a frame's
//                                        hand-over, a paint with its texture upload, a timer),
//                                        from the first frame drawn with a picture of the video
//   posted_latency_mean_ms / max_ms      how long an event posted from another thread every 100 ms
//                                        waited to be served: what a click or the quit would wait
// Usage (under Xvfb): bench_pano_playback [VIDEO] [SECONDS]; without VIDEO a 12 s clip is written first (with
// the media layer's test writer, into a temporary folder removed at the end).
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QOpenGLWidget>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app/platform/media/test_video_writer.h"
#include "app/viewers/panorama/pano_media_player.h"
#include "app/viewers/panorama/pano_scene_view.h"
#include "app/viewers/panorama/pano_sphere_view.h"

namespace fs = std::filesystem;
using namespace nimbrel;
using Clock = std::chrono::steady_clock;

namespace {

// Times every event the UI thread handles at the outermost level (nested handling counts in its
// outer event).
class TimedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_ > 0 || !timing_) {
      ++depth_;
      const bool handled = QApplication::notify(receiver, event);
      --depth_;
      return handled;
    }
    ++depth_;
    const Clock::time_point start = Clock::now();
    const bool handled = QApplication::notify(receiver, event);
    longest_ = std::max(longest_, Clock::now() - start);
    --depth_;
    return handled;
  }
  void startTiming() { timing_ = true; }
  double longestHoldMs() const { return std::chrono::duration<double, std::milli>(longest_).count(); }

 private:
  int depth_ = 0;
  bool timing_ = false;
  Clock::duration longest_{};
};

fs::path writeClip(const fs::path& folder) {
  const fs::path path = folder / "pano2k.mp4";
  media::testing::TestVideoSpec spec;
  spec.width = 2048;
  spec.height = 1024;
  spec.framesPerSecond = 30;
  spec.frameCount = 360;
  spec.lossless = false;
  spec.groupOfPictures = 30;
  // A moving gradient rather than the index bars: a picture the encoder works on as on footage.
  spec.paint = [](int index, image::Image& rgb) {
    for (int y = 0; y < rgb.height; ++y)
      for (int x = 0; x < rgb.width; ++x) {
        std::uint8_t* px = rgb.pixels.data() + (std::size_t(y) * std::size_t(rgb.width) + std::size_t(x)) * 3;
        px[0] = std::uint8_t((x + index * 8) >> 3);
        px[1] = std::uint8_t(y >> 2);
        px[2] = std::uint8_t((x ^ y) + index);
      }
  };
  media::testing::writeTestVideo(path, spec);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  viewers::preferFfmpegMediaBackend();
  TimedApplication app(argc, argv);
  const fs::path folder = fs::temp_directory_path() / ("nimbrel-pano-playback-" + std::to_string(::getpid()));
  fs::path video;
  if (argc > 1) {
    video = argv[1];
  } else {
    fs::create_directories(folder);
    std::fprintf(stderr, "writing a 2048 x 1024 clip...\n");
    video = writeClip(folder);
  }
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

  viewers::PanoAsset asset{QUrl::fromLocalFile(QString::fromStdString(video.string())), {}, {2048, 1024},
                           viewers::PanoDetectionReason::aspectRatio};
  viewers::PanoSceneView view(asset);
  view.resize(1200, 800);
  view.show();
  // Timed from the first frame drawn with a picture of the video: the sphere's set-up (its
  // context, program and mesh) and the first texture's allocation come before, once.
  int sphereFrames = 0;
  bool pictureArrived = false;
  QObject::connect(view.videoPlaybackController(), &viewers::PanoVideoPlaybackController::materialContentsChanged,
                   [&pictureArrived] { pictureArrived = true; });
  QObject::connect(view.sphereView(), &QOpenGLWidget::frameSwapped, [&] {
    ++sphereFrames;
    if (pictureArrived) app.startTiming();
  });

  // The probe: an event posted every 100 ms from a thread of its own.
  std::atomic<bool> probing{true};
  std::mutex latencies;
  double latencySum = 0, latencyMax = 0;
  int latencyCount = 0;
  std::thread probe([&] {
    while (probing) {
      const Clock::time_point posted = Clock::now();
      QMetaObject::invokeMethod(
          &app,
          [&, posted] {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
            const std::lock_guard lock(latencies);
            latencySum += ms;
            latencyMax = std::max(latencyMax, ms);
            ++latencyCount;
          },
          Qt::QueuedConnection);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
  app.exec();
  probing = false;
  probe.join();
  app.processEvents();

  viewers::PanoVideoPlaybackController* controller = view.videoPlaybackController();
  const viewers::PanoFrameCounts counts = controller ? controller->player().frameCounts() : viewers::PanoFrameCounts{};
  const double position = controller ? controller->currentTime() : 0;
  view.handleDisappear();
  std::printf("seconds=%d position_s=%.2f\n", seconds, position);
  std::printf("frames_offered=%llu frames_converted=%llu frames_shown=%llu frames_dropped=%llu frames_failed=%llu\n",
              (unsigned long long)counts.offered, (unsigned long long)counts.converted,
              (unsigned long long)counts.shown,
              (unsigned long long)counts.dropped,
              (unsigned long long)counts.failed);
  std::printf("sphere_frames=%d ui_longest_hold_ms=%.1f\n", sphereFrames, app.longestHoldMs());
  {
    const std::lock_guard lock(latencies);
    std::printf("posted_latency_mean_ms=%.1f posted_latency_max_ms=%.1f (%d events)\n",
                latencyCount ? latencySum / latencyCount : 0.0, latencyMax, latencyCount);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
