// Decode speed of the pictures the programs read most. The trainer decodes every training image
// once per epoch when its cache is small: a 4000 x 3000 JPEG at its own size, brought down to 1920
// (decoded at 1/2 by the codec) and to 500 (at 1/8), a 1920 x 1080 PNG and lossy WebP. The app
// decodes every prepared photo upright, and the images of a splat archive straight (a lossless
// WebP of 1024 x 1024).
//
// The photograph is generated: smooth shading under noise, so the JPEG holds about as many bits a
// pixel as a camera's; NIMBREL_BENCH_PHOTO names a real one instead.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "app/platform/image/image_decode.h"
#include "orvane/data/image_io.h"

namespace {

namespace fs = std::filesystem;

cv::Mat shadedNoise(int width, int height) {
  cv::Mat picture(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    auto* row = picture.ptr<cv::Vec3b>(y);
    for (int x = 0; x < width; ++x) {
      row[x] = cv::Vec3b(static_cast<std::uint8_t>(x * 200 / width), static_cast<std::uint8_t>(y * 200 / height),
                         static_cast<std::uint8_t>((x + y) * 100 / (width + height) + 60));
    }
  }
  cv::Mat noise(height, width, CV_8UC3);
  cv::theRNG().state = 7;
  cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(5));
  picture += noise;
  return picture;
}

struct Files {
  fs::path folder;
  fs::path photo, png, webp;
  std::vector<std::uint8_t> photoBytes, losslessWebp;
};

std::vector<std::uint8_t> readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const Files& files() {
  static const Files made = [] {
    Files f;
    f.folder = fs::temp_directory_path() / ("bench_image_decode_" + std::to_string(::getpid()));
    fs::create_directories(f.folder);
    if (const char* photo = std::getenv("NIMBREL_BENCH_PHOTO")) {
      f.photo = photo;
    } else {
      f.photo = f.folder / "photo.jpg";
      cv::imwrite(f.photo.string(), shadedNoise(4000, 3000), {cv::IMWRITE_JPEG_QUALITY, 92});
    }
    const cv::Mat hd = shadedNoise(1920, 1080);
    f.png = f.folder / "frame.png";
    cv::imwrite(f.png.string(), hd);
    f.webp = f.folder / "frame.webp";
    cv::imwrite(f.webp.string(), hd, {cv::IMWRITE_WEBP_QUALITY, 90});
    f.photoBytes = readAll(f.photo);
    cv::imencode(".webp", shadedNoise(1024, 1024), f.losslessWebp, {cv::IMWRITE_WEBP_QUALITY, 101});
    return f;
  }();
  return made;
}

void BM_TrainerPhoto(benchmark::State& state) {
  const auto maxResolution = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(orvane::loadImageRgba(files().photo, maxResolution, 1.0f));
  state.SetLabel(std::to_string(files().photoBytes.size() / 1000) + " kB");
}
BENCHMARK(BM_TrainerPhoto)->Arg(8000)->Arg(1920)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_TrainerPng(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvane::loadImageRgba(files().png, 1920, 1.0f));
}
BENCHMARK(BM_TrainerPng)->Unit(benchmark::kMillisecond);

void BM_TrainerWebp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvane::loadImageRgba(files().webp, 1920, 1.0f));
}
BENCHMARK(BM_TrainerWebp)->Unit(benchmark::kMillisecond);

void BM_AppPhotoOriented(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nimbrel::image::decodeImageOriented(files().photo));
}
BENCHMARK(BM_AppPhotoOriented)->Unit(benchmark::kMillisecond);

void BM_AppPhotoStraight(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nimbrel::image::decodeImageStraight(files().photoBytes));
}
BENCHMARK(BM_AppPhotoStraight)->Unit(benchmark::kMillisecond);

// A 16-bit PNG photo (4000 x 3000 RGB), which the decoder scales to a byte a channel as its rows
// are read.
void BM_AppWidePng(benchmark::State& state) {
  static const std::vector<std::uint8_t> png = [] {
    cv::Mat wide;
    shadedNoise(4000, 3000).convertTo(wide, CV_16U, 257.0);
    std::vector<std::uint8_t> bytes;
    cv::imencode(".png", wide, bytes);
    return bytes;
  }();
  for (auto _ : state) benchmark::DoNotOptimize(nimbrel::image::decodeImageStraight(png));
  state.SetLabel(std::to_string(png.size() / 1000) + " kB");
}
BENCHMARK(BM_AppWidePng)->Unit(benchmark::kMillisecond);

void BM_AppArchiveWebp(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nimbrel::image::decodeImageStraight(files().losslessWebp));
}
BENCHMARK(BM_AppArchiveWebp)->Unit(benchmark::kMillisecond);

// The size of every photo of a folder is read before anything is decoded (the largest-image search,
// the staging, the trainer's dataset): the header reader's reads of a photo, and of one whose frame
// header follows 17 MiB of metadata (it seeks past the segments).
fs::path metadataPhoto() {
  static const fs::path made = [] {
    std::vector<std::uint8_t> jpeg;
    cv::imencode(".jpg", shadedNoise(640, 480), jpeg);
    std::vector<std::uint8_t> segments;
    for (int i = 0; i < 272; ++i) {
      segments.insert(segments.end(), {0xFF, 0xE1, 0xFF, 0xFF});
      segments.insert(segments.end(), 65533, 'x');
    }
    jpeg.insert(jpeg.begin() + 2, segments.begin(), segments.end());
    const fs::path file = files().folder / "metadata.jpg";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                static_cast<std::streamsize>(jpeg.size()));
    return file;
  }();
  return made;
}

void BM_AppImageSize(benchmark::State& state) {
  const fs::path file = state.range(0) ? metadataPhoto() : files().photo;
  for (auto _ : state) benchmark::DoNotOptimize(nimbrel::image::readImageSize(file));
}
BENCHMARK(BM_AppImageSize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_TrainerImageSize(benchmark::State& state) {
  const fs::path file = state.range(0) ? metadataPhoto() : files().photo;
  for (auto _ : state) benchmark::DoNotOptimize(orvane::readImageSize(file));
}
BENCHMARK(BM_TrainerImageSize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(files().folder, ignored);
  return 0;
}
