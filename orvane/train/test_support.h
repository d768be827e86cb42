// Helpers of the driver tests: a small synthetic COLMAP dataset on disk and a captured run.
#pragma once

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/data/test_support.h"
#include "orvane/engine/engine.h"
#include "orvane/testing/synthetic_dataset.h"
#include "orvane/train/trainer.h"

namespace orvane::testing {

// 5 views of 48 x 36 pixels and 60 points, written once per test program.
inline const std::filesystem::path& smallDataset() {
  static TempDir folder;
  static const std::filesystem::path path = [] {
    synthetic::Options o;
    o.views = 5;
    o.width = 48;
    o.height = 36;
    o.focal = 45;
    o.points = 60;
    const std::filesystem::path p = folder / "garden";
    synthetic::writeColmapBinary(synthetic::makeScene(o), p);
    return p;
  }();
  return path;
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct CapturedRun {
  int status = -1;
  std::vector<std::string> out;  // standard output lines, the dataset loader's included
  std::string err;
};

// Runs the driver on an engine with both streams captured.
inline CapturedRun captureRun(const ProgramOptions& options, TrainingEngine& engine) {
  std::ostringstream out, err;
  CapturedRun run;
  run.status = runTrainerWith(options, engine, out, err);
  run.out = splitLines(out.str());
  run.err = err.str();
  return run;
}

}  // namespace orvane::testing
