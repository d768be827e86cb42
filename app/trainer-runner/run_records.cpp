/*
 * Holds what a training run is asked to do and turns its phases, summary and errors into text or
 * JSON. Requests are kept under a lock, and a cancel is also raised on a separate token. Phase
 * names go both ways through one table, the summary is written and read under the same keys, and
 * each error factory joins a kind, the bare detail and a full sentence.
 */
#include "app/trainer-runner/run_records.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/records/record_json.h"

namespace nimbrel::trainer {

// Returns a copy that may be outdated at once, except for cancel, which no later request replaces.
SplatConversionControlRequest SplatConversionControlToken::request() const {
  std::lock_guard guard(lock_);
  return requestStorage_;
}

// Replaces an earlier stop-and-export. The token is raised before the lock is released, so whoever
// reads cancel from request() finds cancellation() raised too. The mutex is not recursive: nothing
// that runs inside cancel() may call back into this object.
void SplatConversionControlToken::requestCancel() {
  std::lock_guard guard(lock_);
  requestStorage_ = SplatConversionControlRequest::cancel;
  cancellation_.cancel();
}

void SplatConversionControlToken::requestStopAndExport() {
  std::lock_guard guard(lock_);
  // Test and write share one lock; otherwise a cancel arriving between them would be overwritten.
  if (requestStorage_ != SplatConversionControlRequest::cancel) {
    requestStorage_ = SplatConversionControlRequest::stopAndExport;
  }
}

namespace {
// A new phase needs a row here as well as the larger size. With the size alone raised, the spare
// row would pair loading with an empty text, and phaseFromText("") would return loading.
constexpr std::array<std::pair<SplatConversionPhase, std::string_view>, 6> phaseTexts{{
    {SplatConversionPhase::loading, "loading"},
    {SplatConversionPhase::initializing, "initializing"},
    {SplatConversionPhase::training, "training"},
    {SplatConversionPhase::refining, "refining"},
    {SplatConversionPhase::exporting, "exporting"},
    {SplatConversionPhase::complete, "complete"},
}};
}  // namespace

std::string_view phaseText(SplatConversionPhase phase) {
  for (const auto& [candidate, text] : phaseTexts) {
    if (candidate == phase) return text;
  }
  // A value outside the table gives an empty view, which phaseFromText turns into none. The other
  // views point at string literals and stay valid.
  return {};
}

std::optional<SplatConversionPhase> phaseFromText(std::string_view text) {
  for (const auto& [phase, candidate] : phaseTexts) {
    if (candidate == text) return phase;
  }
  return std::nullopt;
}

// Both files are replaced, so passing none clears a name that was set; the summary it is called on
// stays as it was.
SplatConversionSummary SplatConversionSummary::withSceneFiles(std::optional<std::string> spz,
                                                              std::optional<std::string> rad) const {
  auto copy = *this;
  copy.spzFile = std::move(spz);
  copy.radFile = std::move(rad);
  return copy;
}

nlohmann::json summaryToJson(const SplatConversionSummary& summary) {
  // Each entry is a pair that starts with a string, which makes the library build an object and
  // not an array.
  nlohmann::json json{
      {"exportedAt", summary.exportedAt},
      {"sparseFolder", summary.sparseFolder},
      {"imageFolder", summary.imageFolder},
      {"splatFolder", summary.splatFolder},
      {"plyFile", summary.plyFile},
      {"inputPointCount", summary.inputPointCount},
      {"outputSplatCount", summary.outputSplatCount},
      {"iterationsCompleted", summary.iterationsCompleted},
      {"finalLoss", summary.finalLoss},
      {"warnings", summary.warnings},
  };
  if (summary.spzFile) json["spzFile"] = *summary.spzFile;
  if (summary.radFile) json["radFile"] = *summary.radFile;
  return json;
}

// Fills a local value, so a throw leaves no half-read summary behind. A summary without exportedAt
// or inputPointCount, like the one fake_orvane.cpp prints in json mode, is refused.
SplatConversionSummary summaryFromJson(const nlohmann::json& value) {
  const records::JsonObjectReader reader(value, "SplatConversionSummary");
  SplatConversionSummary summary;
  summary.exportedAt = reader.requiredString("exportedAt");
  summary.sparseFolder = reader.requiredString("sparseFolder");
  summary.imageFolder = reader.requiredString("imageFolder");
  summary.splatFolder = reader.requiredString("splatFolder");
  summary.plyFile = reader.requiredString("plyFile");
  summary.spzFile = reader.optionalString("spzFile");
  summary.radFile = reader.optionalString("radFile");
  summary.inputPointCount = reader.requiredInt("inputPointCount");
  summary.outputSplatCount = reader.requiredInt("outputSplatCount");
  summary.iterationsCompleted = reader.requiredInt("iterationsCompleted");
  summary.finalLoss = reader.requiredDouble("finalLoss");
  summary.warnings = reader.requiredStringList("warnings");
  return summary;
}

// The detail is kept twice: "disk full" alone in payload(), and after the fixed sentence in
// what().
SplatConversionError SplatConversionError::datasetStagingFailed(const std::string& detail) {
  return {Kind::datasetStagingFailed, detail,
          "Could not prepare the Orvane training dataset. " + detail};
}
SplatConversionError SplatConversionError::runtimePreparationFailed(const std::string& detail) {
  return {Kind::runtimePreparationFailed, detail,
          "Could not prepare the Orvane runtime cache. " + detail};
}
SplatConversionError SplatConversionError::trainerFailed(const std::string& detail) {
  return {Kind::trainerFailed, detail, "Orvane splat training failed. " + detail};
}
SplatConversionError SplatConversionError::artifactGenerationFailed(const std::string& detail) {
  return {Kind::artifactGenerationFailed, detail,
          "Could not finish splat artifact export. " + detail};
}
// Takes no detail, so payload() is empty and only kind() and what() tell something.
SplatConversionError SplatConversionError::invalidSummary() {
  return {Kind::invalidSummary, "", "The orvane returned an invalid summary."};
}
SplatConversionError SplatConversionError::missingSparseExport() {
  return {Kind::missingSparseExport, "",
          "Export a sparse model or choose a COLMAP folder with sparse data and images before "
          "converting to splats."};
}

}  // namespace nimbrel::trainer
