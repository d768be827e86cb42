// How long each step's last run took, kept beside the step records in the workspace folder so a
// reopened workspace still shows it. The step records themselves stay as they are: their
// fingerprints and their readers know nothing of it. Each entry names the record of the run it
// timed by that record's "exportedAt", so a record written later by a run that was not timed (an
// older build, a record rebuilt elsewhere) shows no time rather than another run's.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace nimbrel::records {

inline constexpr const char* stepDurationsFileName = "nimbrelstudio-step-durations.json";

// The steps' names in the file.
inline constexpr const char* extractionStepName = "extraction";
inline constexpr const char* featuresStepName = "features";
inline constexpr const char* matchingStepName = "matching";
inline constexpr const char* sparseModelStepName = "sparseModel";
inline constexpr const char* trainingStepName = "training";

struct StepDuration {
  std::string exportedAt;  // of the record the run wrote
  double seconds = 0;
  friend bool operator==(const StepDuration&, const StepDuration&) = default;
};

// By step name.
using StepDurations = std::map<std::string, StepDuration>;

nlohmann::json toJson(const StepDurations& durations);
// Entries that are not an object with a text "exportedAt" and a finite "seconds" of at least 0
// are left out; the others are kept. Throws RecordDecodeError when `value` is not an object.
StepDurations stepDurationsFromJson(const nlohmann::json& value);

// The durations kept in `workspace`; none when the file is missing or unreadable (they only
// inform, so a damaged file costs the times and nothing else).
StepDurations readStepDurations(const std::filesystem::path& workspace);
// Replaces one step's entry and writes the file whole. Failures throw as `writeRecordFile`.
void writeStepDuration(const std::filesystem::path& workspace, const std::string& step,
                       StepDuration duration);

// The seconds kept for `step` when they belong to the record exported at `exportedAt`.
std::optional<double> stepDurationOf(const StepDurations& durations, const std::string& step,
                                     const std::string& exportedAt);

}  // namespace nimbrel::records
