// The L1 image loss and its gradient (placeholder).

__kernel void orvane_image_loss_l1_backward(__global const float* rendered,
                                            __global const uchar* target,
                                            __global float* imageGradient,
                                            __global float* lossAccumulator,
                                            __global const LossUniforms* loss,
                                            const RasterBandParams band) {
  (void)rendered;
  (void)target;
  (void)imageGradient;
  (void)lossAccumulator;
  (void)loss;
  (void)band;
}
