// A whole-step kernel kept in the kernel set for compatibility of the set; the step runs as the
// separate stages below, and nothing dispatches this one.
__kernel void orvane_train_step(__global const StepUniforms* uniforms) {
  (void)uniforms;
}
