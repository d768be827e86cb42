// Test-only: reports the device's sizes and offsets of the shared records, so a test can compare
// them with the C++ layout. Not part of the trainer's kernel set.
#define PROBE(record, field) ((uint)__builtin_offsetof(record, field))

__kernel void orvane_layout_probe(__global uint* out) {
  uint i = 0;
  out[i++] = (uint)sizeof(StepUniforms);
  out[i++] = PROBE(StepUniforms, cameraPosition);
  out[i++] = PROBE(StepUniforms, focalX);
  out[i++] = PROBE(StepUniforms, width);
  out[i++] = PROBE(StepUniforms, mipMode);
  out[i++] = PROBE(StepUniforms, lrMean);
  out[i++] = PROBE(StepUniforms, lowOpacityRelocateThreshold);
  out[i++] = PROBE(StepUniforms, background);
  out[i++] = PROBE(StepUniforms, tilePairCapacity);
  out[i++] = PROBE(StepUniforms, sortCount);
  out[i++] = (uint)sizeof(ProjectedSplatGpu);
  out[i++] = PROBE(ProjectedSplatGpu, conic);
  out[i++] = PROBE(ProjectedSplatGpu, opacity);
  out[i++] = PROBE(ProjectedSplatGpu, color);
  out[i++] = PROBE(ProjectedSplatGpu, depth);
  out[i++] = PROBE(ProjectedSplatGpu, extent);
  out[i++] = PROBE(ProjectedSplatGpu, visible);
  out[i++] = PROBE(ProjectedSplatGpu, index);
  out[i++] = (uint)sizeof(TilePairGpu);
  out[i++] = PROBE(TilePairGpu, position);
  out[i++] = (uint)sizeof(TileRange);
  out[i++] = PROBE(TileRange, end);
  out[i++] = (uint)sizeof(BitonicSortParams);
  out[i++] = PROBE(BitonicSortParams, validCount);
  out[i++] = (uint)sizeof(RadixSortParams);
  out[i++] = PROBE(RadixSortParams, positionBits);
  out[i++] = (uint)sizeof(RasterBandParams);
  out[i++] = PROBE(RasterBandParams, firstRow);
  out[i++] = (uint)sizeof(LossUniforms);
  out[i++] = PROBE(LossUniforms, flags);
  out[i++] = PROBE(LossUniforms, l1Weight);
  out[i++] = PROBE(LossUniforms, negSsimWeight);
  out[i++] = PROBE(LossUniforms, background);
  out[i++] = (uint)sizeof(AdamUniforms);
  out[i++] = PROBE(AdamUniforms, lrPosition);
  out[i++] = PROBE(AdamUniforms, shRateFactor);
  out[i++] = PROBE(AdamUniforms, sceneScale);
  out[i++] = PROBE(AdamUniforms, bias2);
  out[i++] = PROBE(AdamUniforms, epsilon);
  out[i++] = (uint)sizeof(VisibleGradientGpu);
  out[i++] = PROBE(VisibleGradientGpu, opacity);
  out[i++] = PROBE(VisibleGradientGpu, color);
  out[i++] = PROBE(VisibleGradientGpu, absCentre);
}
