// The renderer's own records that its kernels read (the splat and LOD records live in
// app/splat/splat_records.h). Their OpenCL view is app/shaders/renderer_records.cl; a device
// probe test checks that both agree byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel {

// One entry of a depth index buffer: the sort key, then the splat (or LOD node) index.
struct DepthIndex {
  std::uint32_t depth = 0;
  std::uint32_t index = 0;
};

// The shaders' per-frame constant block: 212 bytes of fields at a 224-byte stride. Matrices are
// four columns of four floats.
struct alignas(16) Uniforms {
  float projectionMatrix[16] = {};
  float viewMatrix[16] = {};
  std::uint32_t screenSize[2] = {0, 0};
  std::uint32_t splatCount = 0;
  std::uint32_t indexedSplatCount = 0;
  std::uint32_t startIndex = 0;
  float animationProgress = 0;
  float pointSize = 0;
  std::uint32_t shDegree = 0;
  float eye[3] = {0, 0, 0};
  float eyeSlotPadding = 0;  // eye sits in a 16-byte slot
  float axisFlip = 0;        // 1.0 when the axis flip is on
  float saturation = 1;
  float blackPoint = 0;
  float skyMode = 0;
  float colorTint[3] = {1, 1, 1};
  float colorTintSlotPadding = 0;
  float _padding3 = 0;
};

static_assert(sizeof(DepthIndex) == 8);
static_assert(offsetof(DepthIndex, index) == 4);
static_assert(sizeof(Uniforms) == 224);
static_assert(offsetof(Uniforms, viewMatrix) == 64);
static_assert(offsetof(Uniforms, screenSize) == 128);
static_assert(offsetof(Uniforms, splatCount) == 136);
static_assert(offsetof(Uniforms, indexedSplatCount) == 140);
static_assert(offsetof(Uniforms, startIndex) == 144);
static_assert(offsetof(Uniforms, animationProgress) == 148);
static_assert(offsetof(Uniforms, pointSize) == 152);
static_assert(offsetof(Uniforms, shDegree) == 156);
static_assert(offsetof(Uniforms, eye) == 160);
static_assert(offsetof(Uniforms, axisFlip) == 176);
static_assert(offsetof(Uniforms, saturation) == 180);
static_assert(offsetof(Uniforms, blackPoint) == 184);
static_assert(offsetof(Uniforms, skyMode) == 188);
static_assert(offsetof(Uniforms, colorTint) == 192);
static_assert(offsetof(Uniforms, _padding3) == 208);

}  // namespace nimbrel
