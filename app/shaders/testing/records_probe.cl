// Test-only: reports the device's sizes and offsets of the renderer's records, so a test can
// compare them with the C++ layout. Not part of the shipped library.
#define PROBE(record, field) ((uint)__builtin_offsetof(record, field))

kernel void renderer_records_probe(global uint* out) {
  uint i = 0;
  out[i++] = (uint)sizeof(Splat);
  out[i++] = PROBE(Splat, color);
  out[i++] = PROBE(Splat, covA);
  out[i++] = PROBE(Splat, covB);
  out[i++] = (uint)sizeof(CompactLodNode);
  out[i++] = PROBE(CompactLodNode, sizeHalf);
  out[i++] = PROBE(CompactLodNode, childCount);
  out[i++] = PROBE(CompactLodNode, reserved);
  out[i++] = PROBE(CompactLodNode, childStart);
  out[i++] = (uint)sizeof(DepthIndex);
  out[i++] = PROBE(DepthIndex, index);
  out[i++] = (uint)sizeof(Uniforms);
  out[i++] = PROBE(Uniforms, viewMatrix);
  out[i++] = PROBE(Uniforms, screenSize);
  out[i++] = PROBE(Uniforms, splatCount);
  out[i++] = PROBE(Uniforms, indexedSplatCount);
  out[i++] = PROBE(Uniforms, startIndex);
  out[i++] = PROBE(Uniforms, animationProgress);
  out[i++] = PROBE(Uniforms, pointSize);
  out[i++] = PROBE(Uniforms, shDegree);
  out[i++] = PROBE(Uniforms, eye);
  out[i++] = PROBE(Uniforms, axisFlip);
  out[i++] = PROBE(Uniforms, saturation);
  out[i++] = PROBE(Uniforms, blackPoint);
  out[i++] = PROBE(Uniforms, skyMode);
  out[i++] = PROBE(Uniforms, colorTint);
  out[i++] = PROBE(Uniforms, _padding3);
}
