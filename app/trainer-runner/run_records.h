// The values one training run passes between the workspace model and the trainer runner: the
// control token, the phases and progress of a run, its result summary, the runner's errors and
// the COLMAP export a run trains on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/tasks/cancel_token.h"

namespace nimbrel::trainer {

enum class SplatConversionControlRequest { continueRunning, cancel, stopAndExport };

// Shared by the model, which asks, and one run, which reads. A request only moves forward:
// continue to cancel or stop-and-export, stop-and-export to cancel; cancel is final.
class SplatConversionControlToken {
 public:
  SplatConversionControlRequest request() const;
  void requestCancel();
  void requestStopAndExport();  // no effect once cancel was asked
  // Raised by requestCancel: the scene conversion after training looks at it inside its stages.
  const tasks::CancelToken& cancellation() const { return cancellation_; }

 private:
  tasks::CancelToken cancellation_;
  mutable std::mutex lock_;
  SplatConversionControlRequest requestStorage_ = SplatConversionControlRequest::continueRunning;
};

enum class SplatConversionPhase { loading, initializing, training, refining, exporting, complete };

std::string_view phaseText(SplatConversionPhase phase);
// Exact, case-sensitive match of a phase's text; none otherwise.
std::optional<SplatConversionPhase> phaseFromText(std::string_view text);

struct SplatConversionProgress {
  SplatConversionPhase phase = SplatConversionPhase::loading;
  double fraction = 0;
  std::int64_t iteration = 0;
  double loss = 0;
  std::int64_t splatCount = 0;
  double elapsedSeconds = 0;
  std::string message;
  // The run that sent the report, so a receiver can drop reports of a run that has ended.
  std::uint64_t runId = 0;
  friend bool operator==(const SplatConversionProgress&, const SplatConversionProgress&) = default;
};

struct SplatConversionSummary {
  std::string exportedAt;  // ISO 8601, UTC, whole seconds, "Z"
  std::string sparseFolder;
  std::string imageFolder;
  std::string splatFolder;  // the run folder
  std::string plyFile;
  std::optional<std::string> spzFile;
  std::optional<std::string> radFile;
  std::int64_t inputPointCount = 0;
  std::int64_t outputSplatCount = 0;
  std::int64_t iterationsCompleted = 0;
  double finalLoss = 0;
  std::vector<std::string> warnings;
  friend bool operator==(const SplatConversionSummary&, const SplatConversionSummary&) = default;

  SplatConversionSummary withSceneFiles(std::optional<std::string> spz,
                                        std::optional<std::string> rad) const;
};

// Absent scene files are left out (never null). A non-finite loss cannot be written: it throws
// records::RecordEncodeError when the text is encoded.
nlohmann::json summaryToJson(const SplatConversionSummary& summary);
// Strict: every key but the two scene files is required with its JSON type; throws
// records::RecordDecodeError.
SplatConversionSummary summaryFromJson(const nlohmann::json& value);

class SplatConversionError : public std::runtime_error {
 public:
  enum class Kind {
    datasetStagingFailed,
    runtimePreparationFailed,
    trainerFailed,
    artifactGenerationFailed,
    invalidSummary,
    missingSparseExport,
  };
  static SplatConversionError datasetStagingFailed(const std::string& detail);
  static SplatConversionError runtimePreparationFailed(const std::string& detail);
  static SplatConversionError trainerFailed(const std::string& detail);
  static SplatConversionError artifactGenerationFailed(const std::string& detail);
  static SplatConversionError invalidSummary();
  static SplatConversionError missingSparseExport();

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

 private:
  SplatConversionError(Kind kind, std::string payload, const std::string& description)
      : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

struct ColmapDatasetFolders {
  std::filesystem::path sparseFolder;
  std::filesystem::path imageFolder;
  std::optional<std::filesystem::path> maskFolder;
  friend bool operator==(const ColmapDatasetFolders&, const ColmapDatasetFolders&) = default;
};

}  // namespace nimbrel::trainer
