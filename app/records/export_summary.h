// The summary of one finished COLMAP export: the folders training reads, what COLMAP
// reconstructed, facts of the prepared input and the mapping settings of the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nimbrel::records {

struct ExportSummary {
  std::string exportedAt;
  std::string inputPath;
  std::string imageFolder;
  std::optional<std::string> maskFolder;
  std::string sparseFolder;
  std::int64_t registeredImageCount = 0;
  std::int64_t cameraCount = 0;
  std::int64_t pointCount = 0;
  std::int64_t copiedImageCount = 0;
  std::int64_t extractedFrameCount = 0;
  std::int64_t sourceVideoCount = 0;
  bool isSphericalVideo = false;
  std::int64_t virtualViewCount = 0;
  std::int64_t maskCount = 0;
  std::string videoInputMode;
  std::int64_t pinholeCameraCount = 0;
  std::int64_t fallbackCameraCount = 0;
  bool globalMappingEnabled = true;
  bool exhaustiveMatchingEnabled = false;
  std::vector<std::string> warnings;
  // Why the incremental mapper made the model after the global mapper's attempt was set aside
  // (also among the warnings); none when the model is the global mapper's or global mapping was
  // not tried.
  std::optional<std::string> mappingFallback;
  friend bool operator==(const ExportSummary&, const ExportSummary&) = default;
};

// The file the sparse model step writes beside each exported model.
inline constexpr const char* exportSummaryFileName = "nimbrelstudio-summary.json";

nlohmann::json toJson(const ExportSummary& summary);
// Summaries written before the mapping keys existed read with global mapping on and exhaustive
// matching off; those written before the fallback's key, with the fallback their warnings name.
// Throws RecordDecodeError.
ExportSummary exportSummaryFromJson(const nlohmann::json& value);

}  // namespace nimbrel::records
