// The trainer's load of a binary COLMAP model of a large reconstruction: 1,000 registered images of
// 5,000 2D points each (an images file of 120 MB) and 500,000 points of 8-view tracks (a points3D
// file of 53 MB), with the image files present but empty (the load does not decode them). The
// files are in the page cache after the first run, so this is the reader's own cost.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orvane/data/dataset.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kImages = 1000;
constexpr uint64_t kPointsPerImage = 5000;
constexpr uint64_t kPoints = 500000;
constexpr uint64_t kTrack = 8;

template <typename T>
void put(std::ostream& out, T value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

fs::path makeModel() {
  const fs::path root = fs::temp_directory_path() / ("orvane_dataset_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "sparse/0");
  fs::create_directories(root / "images");
  {
    std::ofstream out(root / "sparse/0/cameras.bin", std::ios::binary);
    put<uint64_t>(out, 1);
    put<uint32_t>(out, 1);
    put<int32_t>(out, 1);  // PINHOLE
    put<uint64_t>(out, 1600);
    put<uint64_t>(out, 1200);
    for (double v : {1200.0, 1200.0, 800.0, 600.0}) put<double>(out, v);
  }
  {
    std::ofstream out(root / "sparse/0/images.bin", std::ios::binary);
    const std::string points(24 * kPointsPerImage, '\x3');
    put<uint64_t>(out, kImages);
    for (uint32_t i = 0; i < kImages; ++i) {
      put<uint32_t>(out, i + 1);
      for (double v : {1.0, 0.0, 0.0, 0.0, 0.01 * i, 0.0, 4.0}) put<double>(out, v);
      put<uint32_t>(out, 1);
      const std::string name = "frame_" + std::to_string(i) + ".png";
      out.write(name.c_str(), static_cast<std::streamsize>(name.size() + 1));
      put<uint64_t>(out, kPointsPerImage);
      out.write(points.data(), static_cast<std::streamsize>(points.size()));
      std::ofstream(root / "images" / name);
    }
  }
  {
    std::ofstream out(root / "sparse/0/points3D.bin", std::ios::binary);
    const std::string track(8 * kTrack, '\x2');
    put<uint64_t>(out, kPoints);
    for (uint64_t i = 0; i < kPoints; ++i) {
      put<uint64_t>(out, i);
      for (double v : {0.001 * i, 1.0, 2.0}) put<double>(out, v);
      out.write("\x40\x80\xC0", 3);
      put<double>(out, 0.5);
      put<uint64_t>(out, kTrack);
      out.write(track.data(), static_cast<std::streamsize>(track.size()));
    }
  }
  return root;
}

void BM_LoadBinaryColmapModel(benchmark::State& state) {
  static const fs::path root = makeModel();
  std::size_t views = 0, points = 0;
  for (auto _ : state) {
    std::ostringstream lines;
    const orvane::Dataset dataset = orvane::loadDataset(root, {}, lines);
    views = dataset.train.views.size();
    points = dataset.points ? dataset.points->xyz.size() / 3 : 0;
  }
  state.counters["views"] = static_cast<double>(views);
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_LoadBinaryColmapModel)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(fs::temp_directory_path() / ("orvane_dataset_bench_" + std::to_string(::getpid())), ec);
  return 0;
}
