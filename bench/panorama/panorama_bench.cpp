// Panorama viewer benchmarks.
//
// SphereFrame: one frame of the sphere (300 segments, a 4096 x 2048 picture) in a 1200 x 800 view
// with 4x multisampling, drawn and read back from the GL device (llvmpipe under Xvfb here).
// VideoFrame4K/Decode: the next frame of a 3840 x 1920 H.264 clip, decoded by FFmpeg and converted
// to RGB. VideoFrame4K/Upload: that frame's upload with mipmaps and one sphere frame. The two
// together are one frame of a 30 fps video: the budget is 33 ms.
// InspectJpeg8K: inspection of an 8192 x 4096 JPEG (read, header, decode, sRGB RGBA bitmap, XMP
// scan); the counter "peak_rss_MiB" is the process's peak resident memory after it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <filesystem>
#include <optional>

#include "app/platform/media/test_video_writer.h"
#include "app/platform/media/video_frame_generator.h"
#include "app/viewers/panorama/pano_asset.h"
#include "app/viewers/panorama/pano_sphere_view.h"

namespace fs = std::filesystem;
using namespace nimbrel;

namespace {

const fs::path& benchFolder() {
  static const fs::path folder = [] {
    fs::path path = fs::temp_directory_path() / ("nimbrel-pano-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

QImage gradientPanorama(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  QPainter painter(&image);
  QLinearGradient gradient(0, 0, width, height);
  gradient.setColorAt(0, Qt::darkBlue);
  gradient.setColorAt(0.5, Qt::yellow);
  gradient.setColorAt(1, Qt::darkGreen);
  painter.fillRect(image.rect(), gradient);
  for (int x = 0; x < width; x += width / 32) painter.fillRect(x, 0, 4, height, Qt::white);
  return image;
}

bool hasGl() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// One drawn frame: grabbing the framebuffer draws it and reads it back, so the frame is finished
// on the device (a plain repaint may return before the driver drew anything). The figure
// includes that 1200 x 800 read-back.
void drawFrame(viewers::PanoSphereView& view) {
  QImage frame = view.grabFramebuffer();
  benchmark::DoNotOptimize(frame.constBits());
}

// A 1200 x 800 sphere view on screen; false (and the case skipped) without a GL display.
bool openView(viewers::PanoSphereView& view, benchmark::State& state) {
  if (!hasGl()) {
    state.SkipWithError("needs a GL context: run under xvfb-run");
    return false;
  }
  view.resize(1200, 800);
  view.show();
  if (!QTest::qWaitForWindowExposed(&view)) {
    state.SkipWithError("window not exposed");
    return false;
  }
  return true;
}

void SphereFrame(benchmark::State& state) {
  viewers::PanoSphereView view;
  if (!openView(view, state)) return;
  view.setTextureImage(gradientPanorama(4096, 2048));
  drawFrame(view);
  double yaw = 0;
  for (auto _ : state) {
    view.setLook({yaw += 0.01, 0.1});
    drawFrame(view);
  }
}
BENCHMARK(SphereFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

const fs::path& clip4K() {
  static const fs::path file = [] {
    fs::path path = benchFolder() / "pano4k.mp4";
    media::testing::TestVideoSpec spec;
    spec.width = 3840;
    spec.height = 1920;
    spec.frameCount = 30;
    spec.framesPerSecond = 30;
    spec.lossless = false;
    spec.groupOfPictures = 30;
    media::testing::writeTestVideo(path, spec);
    return path;
  }();
  return file;
}

void VideoFrame4K_Decode(benchmark::State& state) {
  std::optional<media::VideoFrameGenerator> generator;
  generator.emplace(clip4K(), media::VideoFrameGenerator::Options{});
  int frame = 0;
  for (auto _ : state) {
    if (frame == 30) {  // the clip's end: start over with a fresh decoder
      state.PauseTiming();
      generator.emplace(clip4K(), media::VideoFrameGenerator::Options{});
      frame = 0;
      state.ResumeTiming();
    }
    image::Image picture = generator->copyImageAtTime(media::mediaTimeWithSeconds(frame / 30.0, 30));
    benchmark::DoNotOptimize(picture.pixels.data());
    ++frame;
  }
}
BENCHMARK(VideoFrame4K_Decode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void VideoFrame4K_Upload(benchmark::State& state) {
  viewers::PanoSphereView view;
  if (!openView(view, state)) return;
  const QImage frames[2] = {gradientPanorama(3840, 1920),
                            gradientPanorama(3840, 1920).mirrored(true, false)};
  int index = 0;
  for (auto _ : state) {
    view.setTextureImage(frames[index ^= 1]);
    drawFrame(view);
  }
}
BENCHMARK(VideoFrame4K_Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void InspectJpeg8K(benchmark::State& state) {
  static const QString file = [] {
    const QString path = QString::fromStdString((benchFolder() / "pano8k.jpg").string());
    gradientPanorama(8192, 4096).save(path, "JPEG", 90);
    return path;
  }();
  for (auto _ : state) {
    viewers::PanoInspectionResult result = viewers::inspectPanoAsset(QUrl::fromLocalFile(file));
    if (result.kind != viewers::PanoInspectionResult::Kind::pano) state.SkipWithError("not a pano");
    benchmark::DoNotOptimize(result);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(InspectJpeg8K)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(benchFolder(), ignored);
  return 0;
}
