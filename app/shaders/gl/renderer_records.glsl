// The frame's constant block in std140, laid out as the C++ Uniforms record (224 bytes): eye and
// colorTint are vec4 so the float after each lands where the C++ record has it.
layout(std140, binding = 0) uniform Uniforms {
  mat4 projectionMatrix;
  mat4 viewMatrix;
  uvec2 screenSize;
  uint splatCount;
  uint indexedSplatCount;
  uint startIndex;
  float animationProgress;
  float pointSize;
  uint shDegree;
  vec4 eye;
  float axisFlip;  // 1.0 when the axis flip is on
  float saturation;
  float blackPoint;
  float skyMode;
  vec4 colorTint;
  float _padding3;
} u;

// One precomputed entry is two RGBA32UI texels: (centre x, centre y in clip space, rg, ba as
// halves) and the two half axes of the splat's ellipse in clip space. A zero alpha skips it.
