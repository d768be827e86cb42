// The splat viewer as a person meets it: the real window (view host, cover, overlay) opens a
// .splat file at 1280 x 720 and we time
//  - reveal: from the window's creation (the load starts there) to the return of the first frame
//    read back with the cover gone and the scene's pixels lit;
//  - orbit fps: frames per second while a held left button drags across the view from the
//    viewer's start pose, one step of the drag per frame, each frame drawn and read back
//    (grabFramebuffer waits for the GPU). The renderer sorts on its own queue meanwhile; the
//    orders it published (and, for a loader-fed view, those made on the CPU) are counted.
// Throughout, an event-loop probe times every event the UI thread delivers (and the bench's own
// calls into the window): the longest single task while the scene loads and while it orbits,
// with the frame draw (paint events and the bench's read-back frames) shown apart, since every
// other task on that thread delays the next frame and the input.
// A bench command rather than Google Benchmark: the reveal happens once per window.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMetaEnum>
#include <QMouseEvent>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <future>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/viewers/splat/file_scene_loader.h"
#include "app/viewers/splat/renderer_bridge.h"
#include "app/viewers/splat/splat_scene_view.h"
#include "app/viewers/splat/splat_view_host.h"
#include "app/viewers/splat/splat_viewer_window.h"

namespace {

using namespace nimbrel;

constexpr int kWidth = 1280, kHeight = 720;
constexpr double kRevealTimeoutSeconds = 600;
// A task on the UI thread longer than this is felt as a stall.
constexpr double kStallMilliseconds = 50;

// What the UI thread spent its time on during one phase: each task is one event delivery at the
// top level (events sent from inside another are part of it) or one call the bench makes itself.
struct BusyProbe {
  struct Task {
    double milliseconds = 0;
    std::string what;
  };
  bool active = false;
  std::int64_t tasks = 0, draws = 0, stalls = 0;
  Task longestDraw;
  std::vector<Task> longest;  // the three longest tasks other than the frame draw
  std::vector<Task> over;     // every task other than the frame draw over the stall limit, in order

  void reset() {
    *this = BusyProbe();
    active = true;
  }
  void record(double milliseconds, std::string what, bool draw) {
    if (!active) return;
    if (draw) {
      ++draws;
      if (milliseconds > longestDraw.milliseconds) longestDraw = {milliseconds, std::move(what)};
      return;
    }
    ++tasks;
    if (milliseconds > kStallMilliseconds) {
      ++stalls;
      over.push_back({milliseconds, what});
    }
    longest.push_back({milliseconds, std::move(what)});
    std::sort(longest.begin(), longest.end(), [](const Task& a, const Task& b) { return a.milliseconds > b.milliseconds; });
    if (longest.size() > 3) longest.pop_back();
  }
  // Times `call` as one task of the UI thread.
  template <typename Call>
  auto time(const char* what, bool draw, Call&& call) {
    QElapsedTimer clock;
    clock.start();
    struct Record {
      BusyProbe& probe;
      QElapsedTimer& clock;
      const char* what;
      bool draw;
      ~Record() { probe.record(static_cast<double>(clock.nsecsElapsed()) * 1e-6, what, draw); }
    } record{*this, clock, what, draw};
    return call();
  }
  void print(const char* phase) const {
    std::printf("  UI thread during %s: %lld tasks, longest", phase, static_cast<long long>(tasks));
    for (const Task& task : longest) std::printf(" %.1f ms (%s)", task.milliseconds, task.what.c_str());
    std::printf("; %lld over %.0f ms; frame draw: %lld, longest %.1f ms (%s)\n", static_cast<long long>(stalls),
                kStallMilliseconds, static_cast<long long>(draws), longestDraw.milliseconds, longestDraw.what.c_str());
    if (over.empty()) return;
    std::printf("    over %.0f ms, in order:", kStallMilliseconds);
    for (const Task& task : over) std::printf(" %.1f ms (%s);", task.milliseconds, task.what.c_str());
    std::printf("\n");
  }
};

// Times each event delivery at the top level. A paint or an update request (the widget
// repaint that draws the GL frame) counts as the frame draw.
class ProbedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  BusyProbe probe;

  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_ > 0 || !probe.active) {
      ++depth_;
      const bool handled = QApplication::notify(receiver, event);
      --depth_;
      return handled;
    }
    const QEvent::Type type = event->type();
    const bool draw = type == QEvent::Paint || type == QEvent::UpdateRequest;
    // Named before delivery: the receiver may be gone after it.
    std::string what = QMetaEnum::fromType<QEvent::Type>().valueToKey(type) ? QMetaEnum::fromType<QEvent::Type>().valueToKey(type) : "event";
    what += " to ";
    what += receiver->metaObject()->className();
    QElapsedTimer clock;
    clock.start();
    ++depth_;
    const bool handled = QApplication::notify(receiver, event);
    --depth_;
    probe.record(static_cast<double>(clock.nsecsElapsed()) * 1e-6, std::move(what), draw);
    return handled;
  }

 private:
  int depth_ = 0;
};

BusyProbe& busyProbe() { return static_cast<ProbedApplication*>(QCoreApplication::instance())->probe; }

struct Options {
  double orbitSeconds = 5;
  // The view fed by the file load without a renderer, ordering on the CPU in the frame (what the
  // viewer did before it drove the renderer), for comparison.
  bool cpuOrder = false;
  QString shotDir;
  std::int64_t generatedSplats = 100'000;
  bool generatePly = false;  // the generated cloud as a standard PLY rather than .splat
  std::vector<QString> files;
};

// The 32-byte .splat record as a standard PLY's 14 properties (log scale, logit opacity, colour as
// the zeroth SH band).
std::vector<char> plyFromSplatRecords(const std::vector<char>& records, std::int64_t count) {
  std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(count) + "\n";
  for (const char* name : {"x", "y", "z", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0", "scale_1", "scale_2",
                           "rot_0", "rot_1", "rot_2", "rot_3"}) {
    header += std::string("property float ") + name + "\n";
  }
  header += "end_header\n";
  std::vector<char> out(header.begin(), header.end());
  out.resize(header.size() + static_cast<std::size_t>(count) * 14 * 4);
  float* values = reinterpret_cast<float*>(out.data() + header.size());
  constexpr float kSH0 = 0.28209479177387814f;
  for (std::int64_t i = 0; i < count; ++i, values += 14) {
    const char* record = records.data() + i * 32;
    float position[3], scale[3];
    std::memcpy(position, record, 12);
    std::memcpy(scale, record + 12, 12);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record + 24);
    const float alpha = std::clamp(static_cast<float>(bytes[3]) / 255.0f, 0.001f, 0.999f);
    float v[14] = {position[0], position[1], position[2],
                   (static_cast<float>(bytes[0]) / 255.0f - 0.5f) / kSH0,
                   (static_cast<float>(bytes[1]) / 255.0f - 0.5f) / kSH0,
                   (static_cast<float>(bytes[2]) / 255.0f - 0.5f) / kSH0,
                   std::log(alpha / (1 - alpha)), std::log(scale[0]), std::log(scale[1]), std::log(scale[2])};
    for (int k = 0; k < 4; ++k) v[10 + k] = (static_cast<float>(bytes[4 + k]) - 128) / 128.0f;
    std::memcpy(values, v, sizeof(v));
  }
  return out;
}

// A few dozen coloured blobs around the origin in the 32-byte .splat layout (position, scale,
// RGBA, rotation), or the same as a PLY.
bool writeCloud(const QString& path, std::int64_t count, bool ply) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> centre(-2, 2), logScale(std::log(0.004f), std::log(0.03f)), unit(0, 1);
  std::normal_distribution<float> spread(0, 0.35f), axis(0, 1);
  std::vector<float> centres(64 * 3);
  for (float& c : centres) c = centre(random);
  std::vector<char> records(static_cast<std::size_t>(count) * 32);
  for (std::int64_t i = 0; i < count; ++i) {
    char* record = records.data() + i * 32;
    const std::size_t blob = static_cast<std::size_t>(unit(random) * 63.999f);
    float position[3], scale[3];
    for (int k = 0; k < 3; ++k) {
      position[k] = centres[blob * 3 + k] + spread(random);
      scale[k] = std::exp(logScale(random));
    }
    std::memcpy(record, position, 12);
    std::memcpy(record + 12, scale, 12);
    auto* bytes = reinterpret_cast<std::uint8_t*>(record + 24);
    for (int k = 0; k < 3; ++k) {
      bytes[k] = static_cast<std::uint8_t>(std::clamp((position[k] + 3) / 6, 0.0f, 1.0f) * 255);
    }
    bytes[3] = static_cast<std::uint8_t>(120 + unit(random) * 134);
    float q[4], norm = 0;
    for (float& v : q) {
      v = axis(random);
      norm += v * v;
    }
    norm = std::sqrt(norm);
    for (int k = 0; k < 4; ++k) {
      bytes[4 + k] = static_cast<std::uint8_t>(std::clamp(q[k] / norm * 128 + 128, 0.0f, 255.0f));
    }
  }
  if (ply) records = plyFromSplatRecords(records, count);
  return file.write(records.data(), static_cast<qint64>(records.size())) == static_cast<qint64>(records.size());
}

double litFraction(const QImage& frame) {
  const QImage image = frame.convertToFormat(QImage::Format_RGB32);
  std::int64_t lit = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      if (qRed(row[x]) > 16 || qGreen(row[x]) > 16 || qBlue(row[x]) > 16) ++lit;
    }
  }
  const std::int64_t all = static_cast<std::int64_t>(image.width()) * image.height();
  return all ? static_cast<double>(lit) / static_cast<double>(all) : 0;
}

std::string loadAverage() {
  QFile file("/proc/loadavg");
  if (!file.open(QIODevice::ReadOnly)) return "?";
  return file.readLine().split(' ').mid(0, 3).join(' ').toStdString();
}

void sendMouse(QWidget* target, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
  QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

// Returns false when the scene never showed.
bool measure(const QString& path, const Options& options) {
  std::printf("scene %s, load average %s\n", qPrintable(QFileInfo(path).fileName()), loadAverage().c_str());
  std::fflush(stdout);
  BusyProbe& probe = busyProbe();
  probe.reset();
  QElapsedTimer clock;
  clock.start();
  std::unique_ptr<QWidget> window;
  probe.time("the window's creation", false, [&] {
    if (options.cpuOrder) {
      SplatSceneViewOptions viewOptions;
      viewOptions.modelPath = path.toStdString();
      window = std::make_unique<SplatSceneView>(std::move(viewOptions), loadSceneFile);
    } else {
      window.reset(makeSplatViewerWindow(QUrl::fromLocalFile(path)));
    }
  });
  auto* view = static_cast<SplatSceneView*>(window.get());
  window->resize(kWidth, kHeight);
  window->show();
  // The view makes its host once the device check has said yes, which may come after the window
  // shows: a host taken before then would be none for the whole run.
  while (!view->host() && !view->isDefinitelyIncompatible() &&
         clock.elapsed() < kRevealTimeoutSeconds * 1000) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  SplatViewHost* host = view->host();
  if (!host) {
    std::printf("  no view: this device cannot draw splats\n");
    return false;
  }

  double loadEnded = -1, revealed = -1, lit = 0;
  QImage frame;
  while (clock.elapsed() < kRevealTimeoutSeconds * 1000) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    if (view->alert() && host->splatCount() == 0) break;
    if (view->isLoadingFile() || view->isCoverShown()) continue;
    if (loadEnded < 0) loadEnded = static_cast<double>(clock.nsecsElapsed()) * 1e-6;
    frame = probe.time("a read-back frame", true, [&] { return host->grabFramebuffer(); });
    lit = litFraction(frame);
    if (lit > 0.001) {
      revealed = static_cast<double>(clock.nsecsElapsed()) * 1e-6;
      break;
    }
  }
  if (revealed < 0) {
    std::printf("  never revealed (load ended at %.0f ms)\n", loadEnded);
    return false;
  }
  std::printf("  splats %lld, render scale %.2f, target %dx%d\n", static_cast<long long>(host->splatCount()),
              host->settings.overrideRenderScale.value_or(1.0), host->targetSize().first, host->targetSize().second);
  std::printf("  load ended %.0f ms, revealed %.0f ms (lit %.1f%%)\n", loadEnded, revealed, lit * 100);
  probe.print("the load");
  const QString stem = QFileInfo(path).completeBaseName();
  if (!options.shotDir.isEmpty()) frame.save(QDir(options.shotDir).filePath(stem + "-reveal.png"));

  // A person orbits a scene that has appeared: the start-up animation (during which the renderer
  // holds its LOD sorts back) runs its course first.
  QElapsedTimer settle;
  settle.start();
  while (!host->animation.isInitialAnimationComplete && settle.elapsed() < kRevealTimeoutSeconds * 1000) {
    host->update();
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  std::printf("  start-up animation over %.0f ms after the reveal\n", static_cast<double>(settle.nsecsElapsed()) * 1e-6);
  probe.reset();

  // The orbit: a held left drag, a few pixels further every frame.
  const QPointF start(kWidth / 2.0, kHeight / 2.0);
  sendMouse(host, QEvent::MouseButtonPress, start, Qt::LeftButton);
  const std::uint64_t sortsBefore = host->sortsMade(), drawnBefore = host->framesDrawn();
  const std::uint64_t publishedBefore = host->ordersPublished();
  std::int64_t frames = 0;
  QElapsedTimer orbit;
  orbit.start();
  while (orbit.elapsed() < options.orbitSeconds * 1000) {
    // Events are not pumped here: an update the drag asked for would paint a second, unread frame.
    // Only the renderer's main-thread work runs: the orders its sort queue published meanwhile.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    sendMouse(host, QEvent::MouseMove, start + QPointF(4.0 * static_cast<double>(frames + 1), 0), Qt::LeftButton);
    frame = probe.time("a read-back frame", true, [&] { return host->grabFramebuffer(); });
    ++frames;
  }
  const double seconds = static_cast<double>(orbit.nsecsElapsed()) * 1e-9;
  sendMouse(host, QEvent::MouseButtonRelease, start + QPointF(4.0 * static_cast<double>(frames), 0), Qt::NoButton);
  lit = litFraction(frame);
  if (host->framesDrawn() - drawnBefore != static_cast<std::uint64_t>(frames)) {
    std::printf("  (the view drew %llu frames for %lld read back)\n",
                static_cast<unsigned long long>(host->framesDrawn() - drawnBefore), static_cast<long long>(frames));
  }
  std::printf(
      "  orbit: %lld frames in %.2f s = %.2f fps (%.1f ms a frame), %llu orders made on the CPU, %llu published by "
      "the renderer, %u splats in the last frame, last frame lit %.1f%%\n",
      static_cast<long long>(frames), seconds, static_cast<double>(frames) / seconds,
      seconds * 1000 / static_cast<double>(frames), static_cast<unsigned long long>(host->sortsMade() - sortsBefore),
      static_cast<unsigned long long>(host->ordersPublished() - publishedBefore),
      host->lastUniforms().indexedSplatCount, lit * 100);
  probe.print("the orbit");
  probe.active = false;
  if (!options.shotDir.isEmpty()) frame.save(QDir(options.shotDir).filePath(stem + "-orbit.png"));
  std::fflush(stdout);
  window->close();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ProbedApplication app(argc, argv);
  Options options;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--seconds" && i + 1 < args.size()) {
      options.orbitSeconds = args[++i].toDouble();
    } else if (args[i] == "--shots" && i + 1 < args.size()) {
      options.shotDir = args[++i];
    } else if (args[i] == "--splats" && i + 1 < args.size()) {
      options.generatedSplats = args[++i].toLongLong();
    } else if (args[i] == "--ply") {
      options.generatePly = true;
    } else if (args[i] == "--cpu-order") {
      options.cpuOrder = true;
    } else {
      options.files.push_back(args[i]);
    }
  }
  // As the app does at launch: the viewers' OpenCL library builds, and the device check is asked,
  // on workers while the scene file is written, so the window's creation finds both done (or waits
  // for what is left of the library; a window made before the check answered waits behind its cover).
  const std::shared_future<void> viewerPreparation = prepareViewerRendererInBackground();
  // Exit's teardown must not meet the build, whichever way main returns.
  const auto preparationWaited = qScopeGuard([&viewerPreparation] { viewerPreparation.wait(); });
  QTemporaryDir scratch;
  if (options.files.empty()) {
    const QString path = scratch.filePath(
        QString("cloud-%1.%2").arg(options.generatedSplats).arg(options.generatePly ? "ply" : "splat"));
    if (!writeCloud(path, options.generatedSplats, options.generatePly)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return 1;
    }
    options.files.push_back(path);
  }
  if (!options.shotDir.isEmpty()) QDir().mkpath(options.shotDir);
  bool allShown = true;
  for (const QString& path : options.files) allShown = measure(path, options) && allShown;
  return allShown ? 0 : 1;
}
