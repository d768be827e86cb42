/*
 * Converts an export summary to and from its JSON form. The two directions mirror each other key
 * by key, so a key renamed in one must be renamed in the other. Reading is more lenient than
 * writing: the mapping settings have defaults, and a missing fallback key is filled in by
 * searching the warnings that were just read.
 */
#include "app/records/export_summary.h"

#include <string_view>

#include "app/records/record_json.h"

namespace nimbrel::records {

using nlohmann::json;

namespace {

// A summary written before the fallback had a key of its own said it only among its warnings, in
// these words (the ones the sparse model step wrote then, kept as they were).
std::optional<std::string> fallbackOfOlderWarnings(const std::vector<std::string>& warnings) {
  // These texts are matched against stored files, so rewording them would make the fallback in
  // older summaries go unnoticed.
  constexpr std::string_view failedGlobal =
      "COLMAP global mapper failed, so Nimbrel Studio retried with the incremental mapper.";
  constexpr std::string_view fewPointsStart = "COLMAP's global mapper registered ";
  constexpr std::string_view fewPointsEnd =
      ", so Nimbrel Studio made the model with the incremental mapper.";
  for (const std::string& warning : warnings) {
    // The first form must match exactly. The second has a variable middle, so only its start and
    // end are compared, and whatever stands between them is accepted. The first match is returned
    // whole, and later ones are not looked at.
    if (warning == failedGlobal ||
        (warning.starts_with(fewPointsStart) && warning.ends_with(fewPointsEnd))) {
      return warning;
    }
  }
  return std::nullopt;
}

}  // namespace

json toJson(const ExportSummary& s) {
  // The mappingFallback key is written even when there is no value, because leaving it out would
  // send the reader to the warnings search. Both branches of its conditional are wrapped in json
  // so that they share one type.
  json out{{"exportedAt", s.exportedAt},
           {"inputPath", s.inputPath},
           {"imageFolder", s.imageFolder},
           {"sparseFolder", s.sparseFolder},
           {"registeredImageCount", s.registeredImageCount},
           {"cameraCount", s.cameraCount},
           {"pointCount", s.pointCount},
           {"copiedImageCount", s.copiedImageCount},
           {"extractedFrameCount", s.extractedFrameCount},
           {"sourceVideoCount", s.sourceVideoCount},
           {"isSphericalVideo", s.isSphericalVideo},
           {"virtualViewCount", s.virtualViewCount},
           {"maskCount", s.maskCount},
           {"videoInputMode", s.videoInputMode},
           {"pinholeCameraCount", s.pinholeCameraCount},
           {"fallbackCameraCount", s.fallbackCameraCount},
           {"globalMappingEnabled", s.globalMappingEnabled},
           {"exhaustiveMatchingEnabled", s.exhaustiveMatchingEnabled},
           {"warnings", s.warnings},
           {"mappingFallback", s.mappingFallback ? json(*s.mappingFallback) : json(nullptr)}};
  // Unlike mappingFallback, an absent mask folder is expressed by leaving the key out.
  if (s.maskFolder) out["maskFolder"] = *s.maskFolder;
  return out;
}

ExportSummary exportSummaryFromJson(const json& value) {
  JsonObjectReader r(value, "ExportSummary");
  ExportSummary s;
  s.exportedAt = r.requiredString("exportedAt");
  s.inputPath = r.requiredString("inputPath");
  s.imageFolder = r.requiredString("imageFolder");
  s.maskFolder = r.optionalString("maskFolder");
  s.sparseFolder = r.requiredString("sparseFolder");
  s.registeredImageCount = r.requiredInt("registeredImageCount");
  s.cameraCount = r.requiredInt("cameraCount");
  s.pointCount = r.requiredInt("pointCount");
  s.copiedImageCount = r.requiredInt("copiedImageCount");
  s.extractedFrameCount = r.requiredInt("extractedFrameCount");
  s.sourceVideoCount = r.requiredInt("sourceVideoCount");
  s.isSphericalVideo = r.requiredBool("isSphericalVideo");
  s.virtualViewCount = r.requiredInt("virtualViewCount");
  s.maskCount = r.requiredInt("maskCount");
  s.videoInputMode = r.requiredString("videoInputMode");
  s.pinholeCameraCount = r.requiredInt("pinholeCameraCount");
  s.fallbackCameraCount = r.requiredInt("fallbackCameraCount");
  // The two defaults differ: without their keys, global mapping reads as true and exhaustive
  // matching as false, the same values a fresh ExportSummary holds.
  s.globalMappingEnabled = r.optionalBool("globalMappingEnabled").value_or(true);
  s.exhaustiveMatchingEnabled = r.optionalBool("exhaustiveMatchingEnabled").value_or(false);
  // Has to be read before mappingFallback, whose search for older summaries runs over these
  // strings.
  s.warnings = r.requiredStringList("warnings");
  // Written null when there was none; absent only from summaries older than the key.
  s.mappingFallback = value.contains("mappingFallback") ? r.optionalString("mappingFallback")
                                                        : fallbackOfOlderWarnings(s.warnings);
  return s;
}

}  // namespace nimbrel::records
