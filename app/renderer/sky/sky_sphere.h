// The sky's geometry: the inside of a large sphere around the scene's origin, drawn behind the
// splats. Host arrays; the presenter copies them into its vertex and index buffers.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace nimbrel {

struct SphereMesh {
  std::vector<float> vbuf;           // four floats per vertex: x, y, z and padding (16 bytes)
  std::vector<std::uint32_t> ibuf;   // counter-clockwise triangles as seen from outside
  std::size_t indexCount = 0;
};

inline constexpr int kSphereStacks = 32;
inline constexpr int kSphereSlices = 64;

// (stacks + 1) x (slices + 1) vertices row by row from the +y pole to the -y pole; two triangles
// per cell. None for a negative count or when an index would not fit in 32 bits.
std::optional<SphereMesh> makeSphereMesh(int stacks, int slices, float radius);

}  // namespace nimbrel
