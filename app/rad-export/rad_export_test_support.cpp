/*
 * Builds synthetic PLY files in memory and moves byte vectors to and from disk.
 * makeTrainerLayoutPLY composes the header text and one flat float array, row after row, and hands
 * both to makePLY, which joins them. The column order exists twice, once in the header's property
 * list and once in the row loop, and the two must stay in step because nothing compares them.
 */
#include "app/rad-export/rad_export_test_support.h"

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace nimbrel {

std::vector<std::uint8_t> makePLY(const std::string& header, const std::vector<float>& body) {
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  const std::size_t at = bytes.size();
  bytes.resize(at + body.size() * sizeof(float));
  // The floats go in as they lie in memory, so the body is little-endian, as the trainer header
  // declares, on a little-endian host. An empty vector may have a null data pointer, which memcpy
  // must not be given.
  if (!body.empty()) std::memcpy(bytes.data() + at, body.data(), body.size() * sizeof(float));
  return bytes;
}

std::vector<std::uint8_t> makeTrainerLayoutPLY(std::int64_t count, int shDegree, std::uint32_t seed) {
  // Three channels of (degree + 1)² coefficients, less the constant one that f_dc holds: degree 0
  // gives 0, degree 1 gives 9, degree 3 gives 45.
  const int rest = 3 * ((shDegree + 1) * (shDegree + 1) - 1);
  std::string header =
      "ply\nformat binary_little_endian 1.0\ncomment Exported from orvane\n"
      "comment Vertical axis: y\ncomment SH degree: " + std::to_string(shDegree) +
      "\ncomment SplatRenderMode: default\nelement vertex " + std::to_string(count) + "\n";
  for (const char* name : {"x", "y", "z", "scale_0", "scale_1", "scale_2", "opacity", "rot_0",
                           "rot_1", "rot_2", "rot_3", "f_dc_0", "f_dc_1", "f_dc_2"}) {
    header += std::string("property float ") + name + "\n";
  }
  for (int i = 0; i < rest; ++i) header += "property float f_rest_" + std::to_string(i) + "\n";
  header += "end_header\n";
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(-10.0f, 10.0f), logScale(-6.0f, -1.5f),
      logit(-4.0f, 4.0f), unit(-1.0f, 1.0f), dc(-1.5f, 1.5f), sh(-0.5f, 0.5f);
  std::vector<float> body;
  body.reserve(static_cast<std::size_t>(count) * (14 + rest));
  for (std::int64_t i = 0; i < count; ++i) {
    // A braced list is evaluated left to right, so the draws follow the column order and a seed
    // repeats its scene; plain function arguments would not promise that. rot_0 is shifted to
    // -0.5..1.5.
    body.insert(body.end(), {pos(rng), pos(rng), pos(rng), logScale(rng), logScale(rng),
                             logScale(rng), logit(rng), 0.5f + unit(rng), unit(rng), unit(rng),
                             unit(rng), dc(rng), dc(rng), dc(rng)});
    for (int k = 0; k < rest; ++k) body.push_back(sh(rng));
  }
  return makePLY(header, body);
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One test after the write also catches a failed open, since writing to such a stream does
  // nothing.
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path.string());
  return {std::istreambuf_iterator<char>(file), {}};
}

}  // namespace nimbrel
