// Builds the trainer's kernel source and runs every launch shape of a training step and of the
// evaluation render once, so the OpenCL implementation's on-disk cache (PoCL compiles each kernel
// again for every work-group size) holds them before the tests that start engines side by side.
#include <cmath>
#include <cstdio>
#include <exception>
#include <random>

#include "orvane/engine/kernel_path.h"
#include "orvane/engine/gpu_context.h"

int main(int argc, char** argv) {
  try {
    // The kernel source the trainer itself finds, beside the executables.
    orvane::GpuContext engine(orvane::findKernelSourcePath(argc > 0 ? argv[0] : nullptr));
    if (!engine.available()) {
      std::printf("no OpenCL device: nothing to compile\n");
      return 0;
    }
    // A small cloud in front of an identity camera, drawn at a size that spans several tiles.
    orvane::SplatData splats;
    splats.shDegree = 1;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < 200; ++i) {
      const float z = 3.0f + unit(rng);
      const float t[10] = {z * 0.5f * unit(rng), z * 0.4f * unit(rng), z, 1, 0, 0, 0, -3, -3, -3};
      splats.transforms.insert(splats.transforms.end(), t, t + 10);
      for (int k = 0; k < 12; ++k) splats.sh.push_back(0.5f * unit(rng));
      splats.opacity.push_back(unit(rng));
    }
    orvane::Camera camera;
    camera.fovX = camera.fovY = 1.0;
    orvane::Image target;
    target.width = 48, target.height = 40;
    target.rgba.assign(std::size_t(48) * 40 * 4, 200);
    orvane::TrainConfig train;
    orvane::ModelConfig model;
    model.shDegree = 1;
    for (std::uint32_t it = 0; it < 2; ++it) engine.trainStep(splats, target, camera, train, model, it);
    engine.syncTrainingState(splats);
    engine.render(splats, camera, 48, 40, {0, 0, 0});
    std::printf("kernels compiled and launched\n");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
}
