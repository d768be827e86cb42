// Backward pass of the compositing: per visible record, the gradient of the loss with respect to its
// projected quantities (the 40-byte VisibleGradientGpu), summed over the pixels it touched.
//
// A work-group walks its tile's list front to back, as the forward pass did, so the transmittance
// and the cut-off come out exactly as they were. The colour behind a record is the rendered colour
// less what was composited up to and including it, which needs no walk from the back. Per record
// the group sums its items' contributions in local memory and adds each of the 10 floats to the
// record with one compare-and-swap loop.

#define ORVANE_GRADIENT_FLOATS 10
#define ORVANE_BACKWARD_GROUP 64
#define ORVANE_BACKWARD_MAX_PIXELS 4

// `pixelCount` pixels per item (1 for the scanline bands, 4 for a whole tile in 64 items);
// pixels outside the image have valid[k] false. Every item of the group must call it.
inline void orvaneRasterBackwardGroup(__global const ProjectedSplatGpu* projected,
                                      __global const uint* entries, TileRange range,
                                      __global const float* rendered,
                                      __global const float* imageGradient,
                                      __global VisibleGradientGpu* visibleGradients,
                                      __global const StepUniforms* uniforms, const uint* pixelX,
                                      const uint* pixelY, const bool* valid, uint pixelCount,
                                      __local RasterRecord* chunk, __local float* scratch,
                                      __local int* anyAlive) {
  const uint lid = get_local_id(0) + get_local_id(1) * get_local_size(0);
  const uint groupSize = get_local_size(0) * get_local_size(1);
  const uint width = uniforms->width;
  float T[ORVANE_BACKWARD_MAX_PIXELS], acc[ORVANE_BACKWARD_MAX_PIXELS][3];
  float g[ORVANE_BACKWARD_MAX_PIXELS][4], finalColor[ORVANE_BACKWARD_MAX_PIXELS][3];
  float finalT[ORVANE_BACKWARD_MAX_PIXELS];
  bool done[ORVANE_BACKWARD_MAX_PIXELS];
  for (uint k = 0; k < pixelCount; ++k) {
    done[k] = !valid[k];
    T[k] = 1.0f;
    finalT[k] = 0.0f;
    for (int c = 0; c < 3; ++c) acc[k][c] = 0.0f, finalColor[k][c] = 0.0f;
    for (int c = 0; c < 4; ++c) g[k][c] = 0.0f;
    if (!valid[k]) continue;
    const size_t p = (size_t)pixelY[k] * width + pixelX[k];
    for (int c = 0; c < 3; ++c) finalColor[k][c] = rendered[p * 4u + c];
    finalT[k] = 1.0f - rendered[p * 4u + 3u];
    for (int c = 0; c < 4; ++c) g[k][c] = imageGradient[p * 4u + c];
  }

  for (uint base = range.start; base < range.end; base += ORVANE_RASTER_CHUNK) {
    barrier(CLK_LOCAL_MEM_FENCE);
    if (lid == 0u) *anyAlive = 0;
    barrier(CLK_LOCAL_MEM_FENCE);
    bool alive = false;
    for (uint k = 0; k < pixelCount; ++k) alive |= !done[k];
    if (alive) atomic_or(anyAlive, 1);
    barrier(CLK_LOCAL_MEM_FENCE);
    if (*anyAlive == 0) break;
    const uint n = min((uint)ORVANE_RASTER_CHUNK, range.end - base);
    for (uint k = lid; k < n; k += groupSize) chunk[k] = orvaneLoadRasterRecord(projected, entries[base + k]);
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint j = 0; j < n; ++j) {
      __local const RasterRecord* r = &chunk[j];
      float sums[ORVANE_GRADIENT_FLOATS];
      for (int m = 0; m < ORVANE_GRADIENT_FLOATS; ++m) sums[m] = 0.0f;
      for (uint k = 0; k < pixelCount; ++k) {
        if (done[k]) continue;
        float gaussian, dx, dy;
        int clamped;
        const float alpha = orvaneRecordAlpha(r, (float)pixelX[k] + 0.5f, (float)pixelY[k] + 0.5f,
                                              &gaussian, &dx, &dy, &clamped);
        if (alpha < 0.0f) continue;
        const float next = T[k] * (1.0f - alpha);
        if (next < ORVANE_TRANSMITTANCE_MIN) {
          done[k] = true;
          continue;
        }
        const float weight = T[k] * alpha;
        const float inverse = 1.0f / (1.0f - alpha);
        float dAlpha = g[k][3] * finalT[k] * inverse;
        for (int c = 0; c < 3; ++c) {
          acc[k][c] += weight * r->color[c];
          sums[6 + c] += weight * g[k][c];
          const float behind = finalColor[k][c] - acc[k][c];
          dAlpha += g[k][c] * (T[k] * r->color[c] - behind * inverse);
        }
        T[k] = next;
        if (clamped) continue;  // alpha held at its maximum passes nothing to opacity or shape
        sums[5] += dAlpha * gaussian;
        const float dPower = -dAlpha * alpha;
        const float gx = dPower * (r->conic[0] * dx + r->conic[1] * dy);
        const float gy = dPower * (r->conic[1] * dx + r->conic[2] * dy);
        sums[0] += gx;
        sums[1] += gy;
        sums[2] += dPower * 0.5f * dx * dx;
        sums[3] += dPower * dx * dy;
        sums[4] += dPower * 0.5f * dy * dy;
        sums[9] += sqrt(gx * gx + gy * gy);
      }
      for (int m = 0; m < ORVANE_GRADIENT_FLOATS; ++m) scratch[m * ORVANE_BACKWARD_GROUP + lid] = sums[m];
      barrier(CLK_LOCAL_MEM_FENCE);
      if (lid < ORVANE_GRADIENT_FLOATS) {
        float total = 0.0f;
        for (uint i = 0; i < groupSize; ++i) total += scratch[lid * ORVANE_BACKWARD_GROUP + i];
        if (total != 0.0f)
          orvaneAtomicAddFloat((__global float*)(visibleGradients + r->position) + lid, total);
      }
      barrier(CLK_LOCAL_MEM_FENCE);
    }
  }
}

// One 8 x 8 group per block of a band of rows starting at band.firstRow.
__kernel void orvane_raster_backward(__global const ProjectedSplatGpu* projected,
                                     __global const uint* entries,
                                     __global const TileRange* ranges,
                                     __global const float* rendered,
                                     __global const float* imageGradient,
                                     __global VisibleGradientGpu* visibleGradients,
                                     __global const StepUniforms* uniforms,
                                     const RasterBandParams band) {
  __local RasterRecord chunk[ORVANE_RASTER_CHUNK];
  __local float scratch[ORVANE_GRADIENT_FLOATS * ORVANE_BACKWARD_GROUP];
  __local int anyAlive;
  const uint x = get_global_id(0), y = get_global_id(1) + band.firstRow;
  const bool valid = x < uniforms->width && y < uniforms->height;
  const TileRange range = orvaneGroupTileRange(ranges, uniforms->width, uniforms->height, band.firstRow);
  orvaneRasterBackwardGroup(projected, entries, range, rendered, imageGradient, visibleGradients,
                            uniforms, &x, &y, &valid, 1u, chunk, scratch, &anyAlive);
}

// One 64-item group per tile; item i takes the tile's pixels i, i + 64, i + 128 and i + 192.
__kernel void orvane_raster_backward_tiled(__global const ProjectedSplatGpu* projected,
                                           __global const uint* entries,
                                           __global const TileRange* ranges,
                                           __global const float* rendered,
                                           __global const float* imageGradient,
                                           __global VisibleGradientGpu* visibleGradients,
                                           __global const StepUniforms* uniforms,
                                           const RasterBandParams band) {
  __local RasterRecord chunk[ORVANE_RASTER_CHUNK];
  __local float scratch[ORVANE_GRADIENT_FLOATS * ORVANE_BACKWARD_GROUP];
  __local int anyAlive;
  (void)band;
  const uint width = uniforms->width, height = uniforms->height;
  const uint tilesX = (width + ORVANE_TILE_SIZE - 1u) / ORVANE_TILE_SIZE;
  const uint tile = get_group_id(0);
  const uint tx = tile % tilesX, ty = tile / tilesX;
  const uint lid = get_local_id(0);
  uint px[ORVANE_BACKWARD_MAX_PIXELS], py[ORVANE_BACKWARD_MAX_PIXELS];
  bool valid[ORVANE_BACKWARD_MAX_PIXELS];
  for (uint k = 0; k < ORVANE_BACKWARD_MAX_PIXELS; ++k) {
    const uint i = lid + k * ORVANE_BACKWARD_GROUP;
    px[k] = tx * ORVANE_TILE_SIZE + i % ORVANE_TILE_SIZE;
    py[k] = ty * ORVANE_TILE_SIZE + i / ORVANE_TILE_SIZE;
    valid[k] = px[k] < width && py[k] < height;
  }
  const TileRange range = ranges[tile];
  orvaneRasterBackwardGroup(projected, entries, range, rendered, imageGradient, visibleGradients,
                            uniforms, px, py, valid, ORVANE_BACKWARD_MAX_PIXELS, chunk, scratch,
                            &anyAlive);
}
