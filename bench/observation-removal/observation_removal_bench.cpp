// observation_removal_bench make FOLDER MEGABYTES NAN_EVERY
//   writes a text model (images.txt of about MEGABYTES, points3D.txt, cameras.txt) whose image
//   names all spell "nan" (banana_00001.jpg); NAN_EVERY > 0 makes every NAN_EVERY-th image's first
//   observation a NaN position, 0 none. The files have no count headers, so a count reads every
//   line.
// observation_removal_bench remove FOLDER
//   removes the model's observations without a position and prints how many, with the resident
//   memory before (the base) and the peak after, from /proc/self/status.
// observation_removal_bench count FOLDER
//   the model's counts as the sparse step reads them, with the same two figures.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "app/colmap/text_model_counts.h"
#include "app/colmap/text_model_observations.h"

namespace {

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

// Each image holds 1,000 observations; every tenth sees a 3D point, each point seen by two
// neighbouring images.
void make(const std::filesystem::path& folder, long megabytes, long nanEvery) {
  std::filesystem::create_directories(folder);
  constexpr long perImage = 1000;
  std::ofstream(folder / "cameras.txt") << "# Number of cameras: 1\n1 PINHOLE 1600 1200 1000 1000 800 600\n";
  std::ofstream images(folder / "images.txt");
  std::ofstream points(folder / "points3D.txt");
  images << "# Image list with two lines of data per image:\n"
            "#   IMAGE_ID, QW, QX, QY, QZ, TX, TY, TZ, CAMERA_ID, NAME\n"
            "#   POINTS2D[] as (X, Y, POINT3D_ID)\n";
  points << "# 3D point list with one line of data per point:\n";
  char text[128];
  long pointId = 1;
  for (long image = 1; images.tellp() < megabytes * 1000000; ++image) {
    images << image << " 1 0 0 0 " << image * 0.5 << " 0 0 1 banana_" << image << ".jpg\n";
    std::string line;
    for (long i = 0; i < perImage; ++i) {
      const bool nan = nanEvery > 0 && i == 5 && image % nanEvery == 0;
      long point = -1;
      if (i % 10 == 5) point = (image % 2 == 1) ? pointId + i / 10 : pointId - perImage / 10 + i / 10;
      if (nan) {
        std::snprintf(text, sizeof text, "%snan nan %ld", line.empty() ? "" : " ", point);
      } else {
        std::snprintf(text, sizeof text, "%s%.6f %.6f %ld", line.empty() ? "" : " ", 123.456789 + i,
                      987.654321 - i * 0.5, point);
      }
      line += text;
    }
    images << line << "\n";
    if (image % 2 == 1) {
      for (long i = 5; i < perImage; i += 10) {
        points << pointId + i / 10 << " 0.5 1.5 2.5 128 128 128 0.25 " << image << " " << i << " "
               << image + 1 << " " << i << "\n";
      }
    } else {
      pointId += perImage / 10;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "make" && argc == 5) {
    make(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    return 0;
  }
  if (command == "remove" && argc == 3) {
    const long base = statusKiB("VmRSS");
    const auto removed = nimbrel::colmap::removeObservationsWithoutPosition(argv[2]);
    const long peak = statusKiB("VmHWM");
    std::cout << "removed " << removed << ", base " << base / 1024 << " MiB, peak " << peak / 1024
              << " MiB, above base " << (peak - base) / 1024 << " MiB\n";
    return 0;
  }
  if (command == "count" && argc == 3) {
    const long base = statusKiB("VmRSS");
    const auto counts = nimbrel::colmap::readTextModelCounts(argv[2]);
    const long peak = statusKiB("VmHWM");
    std::cout << counts.cameras << " cameras, " << counts.images << " images, " << counts.points
              << " points, base " << base / 1024 << " MiB, peak " << peak / 1024 << " MiB, above base "
              << (peak - base) / 1024 << " MiB\n";
    return 0;
  }
  std::cerr << "usage: observation_removal_bench make FOLDER MEGABYTES NAN_EVERY | remove FOLDER | count FOLDER\n";
  return 2;
}
