// Media benchmarks.
//
// SharpFrames/*: extraction of sharp frames (4 per second, up to 8 candidates of a 30 fps source)
// from a 4 s 3840 x 2160 H.264 clip (key frame every 30 frames, B-frames), resized to 2048 and
// written as JPEG. The counter "realtime" is seconds of video per second of work: the forward
// cursor against a generator that seeks for every candidate, as an exact-time frame generator
// without a cursor does.
//
// Candidate*/ and *One4KPicture: the parts of that work alone (decoding, decoding and conversion
// to RGB, scoring, resizing and writing one winner).
//
// PerspectiveView/*: one 1024 x 1024 view out of a 3840 x 1920 frame, with the rows spread over
// the machine's threads and on one thread (the two give the same pixels).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <tbb/task_arena.h>
#include <unistd.h>

#include "app/input-prep/equirectangular.h"
#include "app/input-prep/sharp_frames.h"
#include "app/platform/media/test_video_writer.h"
#include "app/platform/media/video_asset.h"
#include "app/platform/media/video_frame_generator.h"

namespace fs = std::filesystem;
using namespace nimbrel;

namespace {

const fs::path& benchFolder() {
  static const fs::path folder = [] {
    fs::path path = fs::temp_directory_path() / ("nimbrel-media-bench-" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

const fs::path& clip4K() {
  static const fs::path file = [] {
    fs::path path = benchFolder() / "clip4k.mp4";
    media::testing::TestVideoSpec spec;
    spec.width = 3840;
    spec.height = 2160;
    spec.frameCount = 120;
    spec.groupOfPictures = 30;
    spec.maxBFrames = 2;
    spec.lossless = false;
    // Detail that moves every frame, so scores differ and the encoder has real work.
    spec.paint = [](int index, image::Image& rgb) {
      for (std::int64_t y = 0; y < rgb.height; ++y) {
        for (std::int64_t x = 0; x < rgb.width; ++x) {
          std::uint8_t* p = rgb.pixel(x, y);
          p[0] = static_cast<std::uint8_t>((x + index * 7) ^ y);
          p[1] = static_cast<std::uint8_t>((x * 3 + y + index) >> 2);
          p[2] = static_cast<std::uint8_t>(((x >> 4) + (y >> 4) + index) * 16);
        }
      }
    };
    media::testing::writeTestVideo(path, spec);
    return path;
  }();
  return file;
}

void sharpFrames(benchmark::State& state, bool seekPerCandidate) {
  const fs::path& file = clip4K();
  const media::VideoAsset asset = media::VideoAsset::open(file);
  const double duration = *asset.durationSeconds();
  const auto candidates = inputprep::adaptiveCandidateCount(inputprep::loadNominalFrameRate(asset), 4, 30);
  const auto plan = inputprep::sharpnessCandidateTimes(4, candidates, duration);
  const fs::path out = benchFolder() / "frames";
  fs::create_directories(out);
  for (auto _ : state) {
    media::VideoFrameGenerator generator(file, {true, seekPerCandidate});
    for (std::size_t i = 0; i < plan.size(); ++i) {
      image::Image best = inputprep::sharpestFrame(plan[i], generator);
      inputprep::writeFrameJPEG(best, out / ("f" + std::to_string(i) + ".jpg"), 2048);
    }
  }
  state.counters["realtime"] =
      benchmark::Counter(duration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["candidates"] = static_cast<double>(candidates);
}

void BM_SharpFramesForwardCursor(benchmark::State& state) { sharpFrames(state, false); }
void BM_SharpFramesSeekPerCandidate(benchmark::State& state) { sharpFrames(state, true); }

// Decoding and conversion to RGB only: the share of the candidates' work that is not scoring.
void BM_CandidateDecode(benchmark::State& state) {
  const fs::path& file = clip4K();
  for (auto _ : state) {
    media::VideoFrameGenerator generator(file, {true, false});
    for (int i = 0; i < 120; ++i) {
      benchmark::DoNotOptimize(generator.copyImageAtTime({i * 20, 600}));
    }
  }
  state.counters["frames/s"] =
      benchmark::Counter(120.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Decoding only: the cursor moves to each frame without making its picture.
void BM_CandidateDecodeOnly(benchmark::State& state) {
  const fs::path& file = clip4K();
  for (auto _ : state) {
    media::VideoFrameGenerator generator(file, {true, false});
    for (int i = 0; i < 120; ++i) benchmark::DoNotOptimize(generator.frameAtTime({i * 20, 600}));
  }
  state.counters["frames/s"] =
      benchmark::Counter(120.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Scoring one decoded 4K picture, and resizing and writing one as a 2048-pixel JPEG.
void BM_ScoreOne4KPicture(benchmark::State& state) {
  media::VideoFrameGenerator generator(clip4K(), {true, false});
  const image::Image frame = generator.copyImageAtTime({600, 600});
  for (auto _ : state) benchmark::DoNotOptimize(inputprep::sharpnessScore(frame, 720));
}

void BM_WriteOne4KPicture(benchmark::State& state) {
  media::VideoFrameGenerator generator(clip4K(), {true, false});
  const image::Image frame = generator.copyImageAtTime({600, 600});
  const fs::path out = benchFolder() / "frames";
  fs::create_directories(out);
  for (auto _ : state) inputprep::writeFrameJPEG(frame, out / "one.jpg", 2048);
}

// Decoding and scoring only, without resize and JPEG writing.
void BM_CandidateDecodeAndScore(benchmark::State& state) {
  const fs::path& file = clip4K();
  for (auto _ : state) {
    media::VideoFrameGenerator generator(file, {true, false});
    for (int i = 0; i < 120; ++i) {
      image::Image frame = generator.copyImageAtTime({i * 20, 600});
      benchmark::DoNotOptimize(inputprep::sharpnessScore(frame, 720));
    }
  }
  state.counters["frames/s"] =
      benchmark::Counter(120.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

const image::Image& equirectangularFrame() {
  static const image::Image frame = [] {
    image::Image picture = image::makeImage(3840, 1920, 3);
    for (std::int64_t y = 0; y < picture.height; ++y) {
      for (std::int64_t x = 0; x < picture.width; ++x) {
        std::uint8_t* p = picture.pixel(x, y);
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = static_cast<std::uint8_t>(x ^ y);
      }
    }
    return picture;
  }();
  return frame;
}

void BM_PerspectiveViewRows(benchmark::State& state) {
  const image::Image& frame = equirectangularFrame();
  for (auto _ : state) {
    benchmark::DoNotOptimize(inputprep::renderPerspectiveView(frame, 45, -60, 1024, 90, 90));
  }
}

void BM_PerspectiveViewOneThread(benchmark::State& state) {
  const image::Image& frame = equirectangularFrame();
  tbb::task_arena single(1);
  for (auto _ : state) {
    single.execute([&] {
      benchmark::DoNotOptimize(inputprep::renderPerspectiveView(frame, 45, -60, 1024, 90, 90));
    });
  }
}

}  // namespace

BENCHMARK(BM_SharpFramesForwardCursor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SharpFramesSeekPerCandidate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_CandidateDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CandidateDecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ScoreOne4KPicture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteOne4KPicture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CandidateDecodeAndScore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PerspectiveViewRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PerspectiveViewOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code error;
  fs::remove_all(benchFolder(), error);
  return 0;
}
