// Splat PLY files: the exact layout the trainer writes, and a lenient reader for the variants
// other tools produce (ASCII bodies, other scalar types, plain colours, missing properties).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/core/types.h"

namespace orvane {

enum class PlyScalar { int8, uint8, int16, uint16, int32, uint32, float32, float64 };

struct PlyProperty {
  std::string name;
  PlyScalar type = PlyScalar::float32;
};

// What the reader keeps of a header.
struct PlyHeader {
  bool binaryLittleEndian = false;  // false: ASCII, also when there is no "format" line
  uint32_t vertexCount = 0;
  std::vector<PlyProperty> properties;  // of the vertex element
  std::vector<std::string> comments;
};

// Writes the model atomically: into a hidden temporary file beside the target, renamed over it
// once every byte is on disk. Missing parent folders are created. Throws std::runtime_error
// ("Failed to write PLY PATH") on any failure, leaving an existing target untouched.
void writeSplatToPly(const std::filesystem::path& path, const SplatData& splats);

// Reads a splat PLY. keepEvery = s keeps records s, 2s, 3s, ... (counted from 1); none or 0 keeps
// every record. A kept record with a value that is not finite as a float is left out and counted
// in nonFiniteDropped. Throws std::runtime_error with the reader's messages, each after the
// file's name ("PLY file PATH: MESSAGE").
SplatData loadSplatFromPly(const std::filesystem::path& path,
                           std::optional<uint32_t> keepEvery = std::nullopt,
                           uint64_t* nonFiniteDropped = nullptr);
// The same for a whole file in memory ("data" names it in messages).
SplatData loadSplatFromPlyBytes(std::string_view bytes, std::optional<uint32_t> keepEvery = std::nullopt,
                                uint64_t* nonFiniteDropped = nullptr);

}  // namespace orvane
