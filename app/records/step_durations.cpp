/*
 * Keeps one JSON file of step times in the workspace and answers how long a given record's run
 * took. Reading goes from file to JSON to map, and drops whatever can't be used instead of
 * failing. Writing reads the current map, replaces one entry and stores the map again, so the
 * other steps' readable times survive.
 */
#include "app/records/step_durations.h"

#include <cmath>
#include <exception>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/base/diagnostics.h"
#include "app/records/record_files.h"
#include "app/records/record_json.h"

namespace nimbrel::records {

namespace fs = std::filesystem;

nlohmann::json toJson(const StepDurations& durations) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [step, duration] : durations) {
    object[step] = {{"exportedAt", duration.exportedAt}, {"seconds", duration.seconds}};
  }
  return object;
}

StepDurations stepDurationsFromJson(const nlohmann::json& value) {
  if (!value.is_object()) throw RecordDecodeError("The step durations are not a JSON object.");
  StepDurations durations;
  for (const auto& [step, entry] : value.items()) {
    if (!entry.is_object()) continue;
    const auto exportedAt = entry.find("exportedAt");
    const auto seconds = entry.find("seconds");
    if (exportedAt == entry.end() || !exportedAt->is_string()) continue;
    if (seconds == entry.end() || !seconds->is_number()) continue;
    // Integers pass is_number too, so a stored 27 reads as 27.0.
    const double value = seconds->get<double>();
    if (!std::isfinite(value) || value < 0) continue;
    durations[step] = StepDuration{exportedAt->get<std::string>(), value};
  }
  return durations;
}

StepDurations readStepDurations(const fs::path& workspace) {
  const fs::path file = workspace / stepDurationsFileName;
  // The error_code overload keeps a failed lookup from throwing; it then counts as no file.
  std::error_code error;
  if (!fs::exists(file, error)) return {};
  try {
    return stepDurationsFromJson(readRecordFile(file));
  } catch (const std::exception& failure) {
    base::writeDiagnostic("Step durations in " + file.string() + " not read: " + failure.what());
    return {};
  }
}

void writeStepDuration(const fs::path& workspace, const std::string& step, StepDuration duration) {
  // An unreadable file yields an empty map here, so the write below replaces it with this one
  // entry.
  StepDurations durations = readStepDurations(workspace);
  durations[step] = std::move(duration);
  (void)writeRecordFile(toJson(durations), workspace, stepDurationsFileName);
}

std::optional<double> stepDurationOf(const StepDurations& durations, const std::string& step,
                                     const std::string& exportedAt) {
  const auto found = durations.find(step);
  // The empty check comes before the comparison so that a caller without a record can't match an
  // entry whose own exportedAt is empty.
  if (found == durations.end() || exportedAt.empty() || found->second.exportedAt != exportedAt) {
    return std::nullopt;
  }
  return found->second.seconds;
}

}  // namespace nimbrel::records
