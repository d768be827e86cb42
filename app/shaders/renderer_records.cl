// The renderer's records as its kernels see them; the C++ side is app/splat/splat_records.h and
// app/renderer/device/gpu_records.h. Only scalars and arrays of them, and matrices as four float4
// columns (a float16 would be aligned to 64 bytes), so both languages lay them out alike.

typedef struct {
  float position[3];
  ushort color[4];  // half r, g, b, a
  ushort covA[3];   // half Sxx, Sxy, Sxz
  ushort covB[3];   // half Syy, Syz, Szz
} Splat;

typedef struct {
  ushort centerXHalf;
  ushort centerYHalf;
  ushort centerZHalf;
  ushort sizeHalf;
  ushort childCount;
  ushort reserved;
  uint childStart;
} CompactLodNode;

typedef struct {
  uint depth;
  uint index;
} DepthIndex;

typedef struct {
  float4 projectionMatrix[4];
  float4 viewMatrix[4];
  uint screenSize[2];
  uint splatCount;
  uint indexedSplatCount;
  uint startIndex;
  float animationProgress;
  float pointSize;
  uint shDegree;
  float eye[3];
  float eyeSlotPadding;
  float axisFlip;
  float saturation;
  float blackPoint;
  float skyMode;
  float colorTint[3];
  float colorTintSlotPadding;
  float _padding3;
} Uniforms;

// M p for a column-major matrix and the point p (w = 1).
static inline __attribute__((unused)) float4 nimbrel_transform_point(const float4* m, float3 p) {
  return m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3];
}
