// The options of one trainer run as the training driver reads them, and the export names they
// give. The command line fills them (orvane/cli).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "orvane/core/config.h"

namespace orvane {

struct ProgramOptions {
  std::filesystem::path datasetPath;
  TrainConfig train;
  ModelConfig model;
  LoadConfig load;
  ProcessConfig process;
  bool allowCpuFallback = false;
  bool help = false;
  bool verbose = false;
};

std::filesystem::path resolveExportPath(const ProgramOptions& options);
std::string formatExportName(const std::string& nameTemplate, uint32_t iter, uint32_t total);

}  // namespace orvane
