// Mask time per image at 1024 pixels. Pictures from Debian's opencv-doc examples, enlarged to
// 1024 pixels wide: a street frame of vtest.avi with walkers, and fruits.jpg without people.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "app/input-prep/combined_mask_bytes.h"
#include "app/input-prep/segmentation_masks.h"
#include "app/platform/vision/opencv_vision_segmenter.h"
#include "app/platform/vision/vision_test_support.h"

namespace {

using namespace nimbrel;

// The scale comes from the width alone and the height follows it, so the picture keeps its
// proportions: one of 512 by 300 gets scale 2 and comes out as 1024 by 600.
image::Image at1024(const cv::Mat& picture) {
  cv::Mat large;
  const double scale = 1024.0 / picture.cols;
  cv::resize(picture, large, cv::Size(1024, static_cast<int>(std::lround(picture.rows * scale))), 0,
             0, cv::INTER_LINEAR);
  return vision::testing::imageOfMat(large);
}

const image::Image& street() {
  // The picture is made on the first call and kept for the rest of the program. The benchmarks
  // call this while passing arguments, before their timing loop starts, so loading and enlarging
  // stay out of the figures.
  static const image::Image picture = at1024(vision::testing::matOfImage(vision::testing::streetFrame(0)));
  return picture;
}

const image::Image& fruits() {
  static const image::Image picture = at1024(vision::testing::exampleMat("fruits.jpg"));
  return picture;
}

// The segmenter is built once, outside the loop, so its construction is not timed and the
// iterations share it.
void personMask(benchmark::State& state, const image::Image& picture) {
  vision::OpenCVVisionSegmenter segmenter;
  for (auto _ : state) {
    // The mask is otherwise unused here; without this the compiler would be free to drop work
    // whose result nobody reads.
    benchmark::DoNotOptimize(
        inputprep::personSegmentationMask(segmenter, picture, picture.width, picture.height));
  }
  // A plain number beside the time, not a rate, so that the time can be related to the picture's
  // size.
  state.counters["pixels"] = static_cast<double>(picture.width * picture.height);
}

void foregroundMask(benchmark::State& state, const image::Image& picture) {
  vision::OpenCVVisionSegmenter segmenter;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        inputprep::foregroundInstanceMask(segmenter, picture, picture.width, picture.height));
  }
}

// One segmenter serves both masks, and joining them is timed too, so this figure covers more than
// the two single-mask benchmarks added together.
void bothMasks(benchmark::State& state, const image::Image& picture) {
  vision::OpenCVVisionSegmenter segmenter;
  for (auto _ : state) {
    auto person = inputprep::personSegmentationMask(segmenter, picture, picture.width, picture.height);
    auto foreground = inputprep::foregroundInstanceMask(segmenter, picture, picture.width, picture.height);
    benchmark::DoNotOptimize(
        inputprep::combinedMaskBytes(picture.width, picture.height, 0, person, foreground));
  }
}

void BM_PersonMask_Street1024(benchmark::State& state) { personMask(state, street()); }
void BM_PersonMask_NoPeople1024(benchmark::State& state) { personMask(state, fruits()); }
void BM_ForegroundMask_Street1024(benchmark::State& state) { foregroundMask(state, street()); }
void BM_ForegroundMask_Fruits1024(benchmark::State& state) { foregroundMask(state, fruits()); }
void BM_PersonAndForeground_Street1024(benchmark::State& state) { bothMasks(state, street()); }

BENCHMARK(BM_PersonMask_Street1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersonMask_NoPeople1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForegroundMask_Street1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForegroundMask_Fruits1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersonAndForeground_Street1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
