// Backward pass of the compositing: per visible record, the gradient of the loss with respect to its
// projected quantities (placeholders).

__kernel void orvane_raster_backward(__global const ProjectedSplatGpu* projected,
                                     __global const uint* entries,
                                     __global const TileRange* ranges,
                                     __global const float* rendered,
                                     __global const float* imageGradient,
                                     __global VisibleGradientGpu* visibleGradients,
                                     __global const StepUniforms* uniforms,
                                     const RasterBandParams band) {
  (void)projected;
  (void)entries;
  (void)ranges;
  (void)rendered;
  (void)imageGradient;
  (void)visibleGradients;
  (void)uniforms;
  (void)band;
}

__kernel void orvane_raster_backward_tiled(__global const ProjectedSplatGpu* projected,
                                           __global const uint* entries,
                                           __global const TileRange* ranges,
                                           __global const float* rendered,
                                           __global const float* imageGradient,
                                           __global VisibleGradientGpu* visibleGradients,
                                           __global const StepUniforms* uniforms,
                                           const RasterBandParams band) {
  (void)projected;
  (void)entries;
  (void)ranges;
  (void)rendered;
  (void)imageGradient;
  (void)visibleGradients;
  (void)uniforms;
  (void)band;
}
