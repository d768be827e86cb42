// Front-to-back compositing of each pixel's tile list (placeholders).

__kernel void orvane_raster_tiles(__global const ProjectedSplatGpu* projected,
                                  __global const uint* entries, __global const TileRange* ranges,
                                  __global uint* image, __global const StepUniforms* uniforms) {
  (void)projected;
  (void)entries;
  (void)ranges;
  (void)image;
  (void)uniforms;
}

__kernel void orvane_raster_tiles_float(__global const ProjectedSplatGpu* projected,
                                        __global const uint* entries,
                                        __global const TileRange* ranges, __global float* image,
                                        __global const StepUniforms* uniforms,
                                        const RasterBandParams band,
                                        __global uint* rasterSplatValues) {
  (void)projected;
  (void)entries;
  (void)ranges;
  (void)image;
  (void)uniforms;
  (void)band;
  (void)rasterSplatValues;
}
