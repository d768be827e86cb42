#include "app/records/export_summary.h"

#include "app/records/record_json.h"

namespace nimbrel::records {

using nlohmann::json;

json toJson(const ExportSummary& s) {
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
           {"warnings", s.warnings}};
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
  s.globalMappingEnabled = r.optionalBool("globalMappingEnabled").value_or(true);
  s.exhaustiveMatchingEnabled = r.optionalBool("exhaustiveMatchingEnabled").value_or(false);
  s.warnings = r.requiredStringList("warnings");
  return s;
}

}  // namespace nimbrel::records
