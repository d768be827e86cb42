// The staged input of the COLMAP steps: where COLMAP reads images and masks, the rig
// configuration of 360 input, and the facts the command lines are chosen from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::records {

enum class ColmapFlatInputKind { images, videoFrames, mixed };

struct ColmapPipelineInput {
  std::filesystem::path imageFolder;
  std::optional<std::filesystem::path> maskFolder;
  std::optional<std::filesystem::path> rigConfigPath;  // colmap_rig_config.json for rig input
  std::int64_t imageCount = 0;
  bool useSequentialMatching = false;
  std::optional<ColmapFlatInputKind> flatInputKind;  // none for rig input
  bool useSingleCamera = false;
  bool isSphericalVideo = false;
  std::int64_t virtualViewCount = 0;
  std::int64_t maskCount = 0;
  std::vector<std::string> warnings;
  friend bool operator==(const ColmapPipelineInput&, const ColmapPipelineInput&) = default;
};

// The flat kind from the prepared counts: both above 0 mixed, only copied images images, only
// extracted frames videoFrames, neither no kind.
std::optional<ColmapFlatInputKind> flatInputKindFor(std::int64_t copiedImageCount,
                                                    std::int64_t extractedFrameCount);

}  // namespace nimbrel::records
