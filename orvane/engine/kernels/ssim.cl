// SSIM loss: a single-channel seven-pass chain that the step never dispatches (kept in the
// kernel set), the RGB seven-pass chain and the fused RGB kernel (the RGB ones are placeholders).

__kernel void orvane_ssim_make_moments(__global float* data, const LossUniforms loss) {
  (void)data;
  (void)loss;
}

__kernel void orvane_ssim_blur_moments_h(__global float* data, const LossUniforms loss) {
  (void)data;
  (void)loss;
}

__kernel void orvane_ssim_blur_moments_v(__global float* data, const LossUniforms loss) {
  (void)data;
  (void)loss;
}

__kernel void orvane_ssim_partials_l1(__global float* data, const LossUniforms loss) {
  (void)data;
  (void)loss;
}

__kernel void orvane_ssim_blur_partials_h(__global float* data, const LossUniforms loss) {
  (void)data;
  (void)loss;
}

__kernel void orvane_ssim_blur_partials_v(__global float* data, const LossUniforms loss) {
  (void)data;
  (void)loss;
}

__kernel void orvane_ssim_finalize_grad(__global float* data, const LossUniforms loss) {
  (void)data;
  (void)loss;
}

__kernel void orvane_ssim_make_moments_rgb(__global const float* rendered,
    __global const uchar* target,
    __global float* momentsA,
    __global float* momentsB,
    __global float* imageGradient,
    __global float* lossAccumulator,
    const LossUniforms loss) {
  (void)rendered;
  (void)target;
  (void)momentsA;
  (void)momentsB;
  (void)imageGradient;
  (void)lossAccumulator;
  (void)loss;
}

__kernel void orvane_ssim_blur_moments_h_rgb(__global const float* momentsA,
    __global const float* momentsB,
    __global float* blurA,
    __global float* blurB,
    const LossUniforms loss) {
  (void)momentsA;
  (void)momentsB;
  (void)blurA;
  (void)blurB;
  (void)loss;
}

__kernel void orvane_ssim_blur_moments_v_rgb(__global const float* blurHA,
    __global const float* blurHB,
    __global float* blurA,
    __global float* blurB,
    const LossUniforms loss) {
  (void)blurHA;
  (void)blurHB;
  (void)blurA;
  (void)blurB;
  (void)loss;
}

__kernel void orvane_ssim_partials_l1_rgb(__global const uchar* target,
    __global const float* momentsA,
    __global const float* blurA,
    __global const float* blurB,
    __global float* partials,
    __global float* imageGradient,
    __global float* lossAccumulator,
    const LossUniforms loss) {
  (void)target;
  (void)momentsA;
  (void)blurA;
  (void)blurB;
  (void)partials;
  (void)imageGradient;
  (void)lossAccumulator;
  (void)loss;
}

__kernel void orvane_ssim_blur_partials_h_rgb(__global const float* partials,
    __global float* blurred,
    const LossUniforms loss) {
  (void)partials;
  (void)blurred;
  (void)loss;
}

__kernel void orvane_ssim_blur_partials_v_rgb(__global const float* blurred,
    __global float* partials,
    const LossUniforms loss) {
  (void)blurred;
  (void)partials;
  (void)loss;
}

__kernel void orvane_ssim_finalize_grad_rgb(__global const float* momentsA,
    __global const float* partials,
    __global float* imageGradient,
    const LossUniforms loss) {
  (void)momentsA;
  (void)partials;
  (void)imageGradient;
  (void)loss;
}

__kernel void orvane_ssim_fused_loss_grad_rgb(__global const float* rendered,
    __global const uchar* target,
    __global float* imageGradient,
    __global float* lossAccumulator,
    const LossUniforms loss) {
  (void)rendered;
  (void)target;
  (void)imageGradient;
  (void)lossAccumulator;
  (void)loss;
}
