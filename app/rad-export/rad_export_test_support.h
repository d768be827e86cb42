// Test and benchmark support: synthetic PLY scenes in the layout the trainer writes (its comment
// lines, then x, y, z, scale_0..2, opacity, rot_0..3, f_dc_0..2, f_rest_*, all float).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace nimbrel {

// `count` deterministic splats of degree `shDegree` spread over a 20-unit cube; logit opacities,
// log scales, unnormalised rotations and f_rest values in -0.5..0.5.
std::vector<std::uint8_t> makeTrainerLayoutPLY(std::int64_t count, int shDegree, std::uint32_t seed);

// The same with a header written by hand (`header` ends with "end_header\n") and rows of floats.
std::vector<std::uint8_t> makePLY(const std::string& header, const std::vector<float>& body);

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);

}  // namespace nimbrel
