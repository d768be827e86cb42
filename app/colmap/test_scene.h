// A small generated scene for runs of the real COLMAP: a textured wall and floor seen by a camera
// that moves sideways, rendered by casting one ray per pixel. Enough texture and parallax for SIFT,
// matching and a sparse model, at a size that keeps each COLMAP command to about a second.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace nimbrel::colmap::testing {

// Value noise on an integer lattice, several octaves: corners and blobs at many scales.
inline double latticeValue(std::int64_t x, std::int64_t y, std::uint32_t seed) {
  std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull ^
                    static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full ^ seed;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<double>(h & 0xFFFF) / 65535.0;
}

inline double noiseTexture(double u, double v, std::uint32_t seed) {
  double value = 0;
  double amplitude = 0.5;
  double scale = 4;
  for (int octave = 0; octave < 4; ++octave) {
    const double x = u * scale;
    const double y = v * scale;
    const auto x0 = static_cast<std::int64_t>(std::floor(x));
    const auto y0 = static_cast<std::int64_t>(std::floor(y));
    const double fx = x - static_cast<double>(x0);
    const double fy = y - static_cast<double>(y0);
    const double top = latticeValue(x0, y0, seed) * (1 - fx) + latticeValue(x0 + 1, y0, seed) * fx;
    const double bottom =
        latticeValue(x0, y0 + 1, seed) * (1 - fx) + latticeValue(x0 + 1, y0 + 1, seed) * fx;
    value += amplitude * (top * (1 - fy) + bottom * fy);
    amplitude *= 0.5;
    scale *= 2.3;
  }
  return value;
}

// Writes `count` JPEG views (view-000.jpg, ...) of `width` x `height` pixels into `folder`, the
// camera stepping sideways and turning slightly between views. Returns the files.
inline std::vector<std::filesystem::path> writeSceneImages(const std::filesystem::path& folder,
                                                           int count, int width = 320,
                                                           int height = 240) {
  std::filesystem::create_directories(folder);
  std::vector<std::filesystem::path> files;
  const double focal = 0.9 * width;
  for (int view = 0; view < count; ++view) {
    const double cameraX = 0.25 * view;
    const double yaw = -0.04 * view;
    cv::Mat image(height, width, CV_8UC3);
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) {
        const double rx = (column - 0.5 * width) / focal;
        const double ry = (row - 0.5 * height) / focal;
        // Turn the ray about the vertical axis.
        const double dx = rx * std::cos(yaw) + std::sin(yaw);
        const double dz = -rx * std::sin(yaw) + std::cos(yaw);
        const double dy = ry;
        double shade = 0;
        const double tWall = 6.0 / dz;  // wall at depth 6
        const double tFloor = dy > 1e-6 ? 1.5 / dy : 1e9;  // floor 1.5 below the camera
        if (tFloor < tWall) {
          shade = noiseTexture(cameraX + dx * tFloor, dz * tFloor, 7);
        } else {
          shade = noiseTexture(cameraX + dx * tWall, dy * tWall, 3);
        }
        const auto level = static_cast<unsigned char>(std::lround(std::clamp(shade, 0.0, 1.0) * 255));
        image.at<cv::Vec3b>(row, column) = {level, static_cast<unsigned char>(255 - level), level};
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "view-%03d.jpg", view);
    files.push_back(folder / name);
    cv::imwrite(files.back().string(), image, {cv::IMWRITE_JPEG_QUALITY, 95});
  }
  return files;
}

}  // namespace nimbrel::colmap::testing
