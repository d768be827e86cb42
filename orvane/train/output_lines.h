// The text of every progress line the trainer prints (without the line feed). A parent follows a
// run by these lines, so their wording, spacing and number formats are fixed; names and paths go
// through the JSON escapes of format.h so that no name can break a line in two.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "orvane/data/refine.h"
#include "orvane/engine/engine.h"

namespace orvane {

std::string loadingLine(const std::filesystem::path& datasetPath);
std::string loadedLine(std::size_t trainViews, std::size_t evalViews);
std::string initializedLine(std::size_t splats, uint32_t shDegree);
std::string alignmentLine(const std::string& imageName);
std::string desktopFriendlyLine(uint32_t yieldMs);
std::string exportedLine(const std::filesystem::path& file);
std::string lodStartLine(uint32_t level, uint32_t levels, uint32_t keepPercent);
std::string lodReadyLine(uint32_t level, std::size_t splats, float scalePercent);
std::string refineLine(uint32_t iter, const RefineResult& result, std::size_t splats);

// The iteration line; level 0 is the base stage form, any other level the LOD form.
struct IterLine {
  uint32_t iter = 0;
  uint32_t level = 0;
  uint32_t levels = 0;
  float loss = 0;
  uint32_t visible = 0;
  std::size_t splats = 0;
  uint64_t elapsedSeconds = 0;
};
std::string iterLine(const IterLine& line);

std::string evalRenderLine(std::size_t viewNumber, const RenderStats& stats);
std::string evalIterLine(uint32_t iter, float psnr, float ssim);

inline constexpr const char* kStopLine = "Stop-and-export requested";
inline constexpr const char* kDoneLine = "Done training";
inline constexpr const char* kCpuFallbackWarning =
    "warning: no Metal device available; using approximate CPU fallback";

}  // namespace orvane
