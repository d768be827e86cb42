// Test support: a ball of small random splats written as a PLY, the scene the RAD tests convert
// into files of several chunks (splat-shot's and the viewer window's).
#pragma once

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

namespace nimbrel::testing {

// `count` splats within radius 2 of the origin (the ball of testdata/formats/view.ply, with
// smaller splats), no SH; the same seed gives the same file.
inline void writeBallPly(const std::filesystem::path& path, int count) {
  std::ofstream out(path, std::ios::binary);
  out << "ply\nformat binary_little_endian 1.0\nelement vertex " << count << "\n";
  for (const char* name : {"x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2", "opacity", "scale_0",
                           "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"}) {
    out << "property float " << name << "\n";
  }
  out << "end_header\n";
  std::mt19937 random(5);
  const auto between = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
  for (int i = 0; i < count; ++i) {
    float p[3];
    do {
      for (float& v : p) v = between(-2, 2);
    } while (std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) > 2);
    const float v[17] = {p[0], p[1], p[2], 0, 0, 0, between(-1.5f, 1.5f), between(-1.5f, 1.5f), between(-1.5f, 1.5f),
                         between(0, 4), between(-4.6f, -3.6f), between(-4.6f, -3.6f), between(-4.6f, -3.6f),
                         between(-1, 1), between(-1, 1), between(-1, 1), between(-1, 1)};
    out.write(reinterpret_cast<const char*>(v), sizeof v);
  }
}

}  // namespace nimbrel::testing
