// Test support: the synthetic dataset trained for a few steps by the real trainer, for the tests
// that need a trained scene (splat-shot's, the viewer window's).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/renderer/render_math.h"

namespace nimbrel {

struct HeldOutCamera {
  Vec3 eye, target, up;
  int width = 0, height = 0;
  double focal = 0;  // pixels
};

struct TrainedScene {
  std::filesystem::path ply;            // the exported scene
  std::filesystem::path heldOutRender;  // the trainer's evaluation render of the camera below
  HeldOutCamera camera;                 // the dataset's first view, held out from training
};

// Writes the dataset (256 x 192) under `dir`, trains it for 60 steps with a fixed seed and saves
// the evaluation renders; none with the programs' output in `log` when a step fails.
std::optional<TrainedScene> trainSyntheticScene(const std::filesystem::path& dir, std::string& log);

}  // namespace nimbrel
