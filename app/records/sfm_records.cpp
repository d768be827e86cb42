/*
 * Converts the feature, matching and SfM step records to and from JSON, and stores each under its
 * own file name in a folder given by the caller. Writing goes through toJson to writeRecordFile;
 * reading goes through readRecordFile to the matching FromJson function. The records nest:
 * matching holds a whole feature record and the SfM record holds an export summary, so a change to
 * an inner form also changes the outer file. Two helpers build a new SfM record and turn a stored
 * feature record back into pipeline input.
 */
#include "app/records/sfm_records.h"

#include "app/records/record_files.h"
#include "app/records/record_json.h"
#include "app/records/setting_normalisation.h"

namespace nimbrel::records {

using nlohmann::json;

// The keys in this first list are the ones the reader requires, so a field added here and there as
// required makes existing files unreadable. The order of the list has no effect on the file, where
// keys are sorted.
json toJson(const SFMFeatureMetadata& m) {
  json out{{"exportedAt", m.exportedAt},
           {"extractionFingerprint", m.extractionFingerprint},
           {"backend", m.backend},
           {"workFolder", m.workFolder},
           {"databasePath", m.databasePath},
           {"mapperOutputRoot", m.mapperOutputRoot},
           {"colmapLogPath", m.colmapLogPath},
           {"originalInputPath", m.originalInputPath},
           {"imageFolder", m.imageFolder},
           {"imageCount", m.imageCount},
           {"useSequentialMatching", m.useSequentialMatching},
           {"useSingleCamera", m.useSingleCamera},
           {"isSphericalVideo", m.isSphericalVideo},
           {"virtualViewCount", m.virtualViewCount},
           {"maskCount", m.maskCount},
           {"copiedImageCount", m.copiedImageCount},
           {"extractedFrameCount", m.extractedFrameCount},
           {"sourceVideoCount", m.sourceVideoCount},
           {"videoInputMode", m.videoInputMode},
           {"preparedWarnings", m.preparedWarnings},
           {"colmapWarnings", m.colmapWarnings}};
  // An unset optional leaves its key out. The reader gives an unset value for a missing key, so a
  // record without a version stays without one when rewritten.
  if (m.featureConfigurationVersion) {
    out["featureConfigurationVersion"] = *m.featureConfigurationVersion;
  }
  if (m.maskFolder) out["maskFolder"] = *m.maskFolder;
  if (m.rigConfigPath) out["rigConfigPath"] = *m.rigConfigPath;
  // Tests whether the flag is set, not whether it is true: a set false is written as false, and
  // just an unset one is left out.
  if (m.maskInSfMEnabled) out["maskInSfMEnabled"] = *m.maskInSfMEnabled;
  if (m.sphericalColmapMaxEnabled) out["sphericalColmapMaxEnabled"] = *m.sphericalColmapMaxEnabled;
  if (m.highFeatureSensitivityEnabled) {
    out["highFeatureSensitivityEnabled"] = *m.highFeatureSensitivityEnabled;
  }
  return out;
}

SFMFeatureMetadata sfmFeatureMetadataFromJson(const json& value) {
  // The reader keeps a reference to `value`, which must outlive it. The first bad key throws, so a
  // half-filled record is never returned.
  JsonObjectReader r(value, "SFMFeatureMetadata");
  SFMFeatureMetadata m;
  m.exportedAt = r.requiredString("exportedAt");
  m.featureConfigurationVersion = r.optionalInt("featureConfigurationVersion");
  m.extractionFingerprint = r.requiredString("extractionFingerprint");
  m.backend = r.requiredString("backend");
  m.workFolder = r.requiredString("workFolder");
  m.databasePath = r.requiredString("databasePath");
  m.mapperOutputRoot = r.requiredString("mapperOutputRoot");
  m.colmapLogPath = r.requiredString("colmapLogPath");
  m.originalInputPath = r.requiredString("originalInputPath");
  m.imageFolder = r.requiredString("imageFolder");
  m.maskFolder = r.optionalString("maskFolder");
  m.rigConfigPath = r.optionalString("rigConfigPath");
  m.imageCount = r.requiredInt("imageCount");
  m.useSequentialMatching = r.requiredBool("useSequentialMatching");
  m.useSingleCamera = r.requiredBool("useSingleCamera");
  m.isSphericalVideo = r.requiredBool("isSphericalVideo");
  m.virtualViewCount = r.requiredInt("virtualViewCount");
  m.maskCount = r.requiredInt("maskCount");
  m.copiedImageCount = r.requiredInt("copiedImageCount");
  m.extractedFrameCount = r.requiredInt("extractedFrameCount");
  m.sourceVideoCount = r.requiredInt("sourceVideoCount");
  m.videoInputMode = r.requiredString("videoInputMode");
  m.maskInSfMEnabled = r.optionalBool("maskInSfMEnabled");
  m.sphericalColmapMaxEnabled = r.optionalBool("sphericalColmapMaxEnabled");
  m.highFeatureSensitivityEnabled = r.optionalBool("highFeatureSensitivityEnabled");
  // Both warning lists must be present; an empty array is accepted, a missing or null one is not.
  m.preparedWarnings = r.requiredStringList("preparedWarnings");
  m.colmapWarnings = r.requiredStringList("colmapWarnings");
  return m;
}

json toJson(const SFMMatchingMetadata& m) {
  // The feature record is embedded whole, so databasePath appears at both levels. Nothing here
  // compares the two.
  return json{{"exportedAt", m.exportedAt},
              {"matchingConfigurationVersion", m.matchingConfigurationVersion},
              {"features", toJson(m.features)},
              {"featureRestoreFingerprint", m.featureRestoreFingerprint},
              {"databasePath", m.databasePath},
              {"exhaustiveMatchingEnabled", m.exhaustiveMatchingEnabled},
              {"sphericalSequentialMatchingOverlap", m.sphericalSequentialMatchingOverlap}};
}

SFMMatchingMetadata sfmMatchingMetadataFromJson(const json& value) {
  JsonObjectReader r(value, "SFMMatchingMetadata");
  SFMMatchingMetadata m;
  m.exportedAt = r.requiredString("exportedAt");
  // A missing or null version reads as 1, and is then written out as 1. The feature record's
  // version, by contrast, stays unset.
  m.matchingConfigurationVersion = r.optionalInt("matchingConfigurationVersion").value_or(1);
  // A missing or null "features" throws in `at`. A bad key inside it is reported under the feature
  // record's name, since the nested call makes its own reader.
  m.features = sfmFeatureMetadataFromJson(r.at("features"));
  m.featureRestoreFingerprint = r.requiredString("featureRestoreFingerprint");
  m.databasePath = r.requiredString("databasePath");
  m.exhaustiveMatchingEnabled = r.requiredBool("exhaustiveMatchingEnabled");
  // Gentler than the keys above: an overlap of 5 or a missing one becomes the default, 4, and does
  // not fail the record. A value of the wrong type still throws.
  m.sphericalSequentialMatchingOverlap = readSphericalSequentialMatchingOverlap(r);
  return m;
}

json toJson(const SFMMetadata& m) {
  return json{{"exportedAt", m.exportedAt},
              {"extractionFingerprint", m.extractionFingerprint},
              {"backend", m.backend},
              {"summary", toJson(m.summary)}};
}

SFMMetadata sfmMetadataFromJson(const json& value) {
  JsonObjectReader r(value, "SFMMetadata");
  SFMMetadata m;
  m.exportedAt = r.requiredString("exportedAt");
  m.extractionFingerprint = r.requiredString("extractionFingerprint");
  m.backend = r.requiredString("backend");
  // The summary follows its own reading rules, and an error in it makes this whole record
  // unreadable.
  m.summary = exportSummaryFromJson(r.at("summary"));
  return m;
}

// The step records ignore the result of hiding the file: a visible record is still complete.
void writeSFMFeatureMetadata(const SFMFeatureMetadata& metadata,
                             const std::filesystem::path& folder) {
  (void)writeRecordFile(toJson(metadata), folder, sfmFeatureMetadataFileName);
}

void writeSFMMatchingMetadata(const SFMMatchingMetadata& metadata,
                              const std::filesystem::path& folder) {
  (void)writeRecordFile(toJson(metadata), folder, sfmMatchingMetadataFileName);
}

// The folder must already exist, or this throws. A value that cannot be encoded also throws, and
// leaves the previous record as it was.
void writeSFMMetadata(const SFMMetadata& metadata, const std::filesystem::path& folder) {
  (void)writeRecordFile(toJson(metadata), folder, sfmMetadataFileName);
}

// Callers have two exceptions to expect: filesystem_error when the file is missing or unreadable,
// RecordDecodeError when it is too large, is not JSON or breaks the record's rules.
SFMFeatureMetadata readSFMFeatureMetadata(const std::filesystem::path& folder) {
  return sfmFeatureMetadataFromJson(readRecordFile(folder / sfmFeatureMetadataFileName));
}

// Needs just the matching file: the feature record comes from the copy inside it, not from the
// feature file in the same folder.
SFMMatchingMetadata readSFMMatchingMetadata(const std::filesystem::path& folder) {
  return sfmMatchingMetadataFromJson(readRecordFile(folder / sfmMatchingMetadataFileName));
}

SFMMetadata readSFMMetadata(const std::filesystem::path& folder) {
  return sfmMetadataFromJson(readRecordFile(folder / sfmMetadataFileName));
}

SFMMetadata makeSFMMetadata(const ExportSummary& summary, const std::string& extractionFingerprint,
                            SfMBackend backend) {
  // exportedAt is the time of this call, not the summary's own. The values go in by position and
  // the first three are all strings, so a swapped pair would still compile.
  return SFMMetadata{iso8601Now(), extractionFingerprint, std::string(rawValue(backend)), summary};
}

// Rebuilds the pipeline's input from the stored record alone, without looking at the disk. Whether
// the named files still exist is a separate question, answered by outputsExist.
ColmapPipelineInput colmapPipelineInputFromFeatureMetadata(const SFMFeatureMetadata& m) {
  ColmapPipelineInput input;
  input.imageFolder = m.imageFolder;
  // Set only when the record has the path, so the pipeline sees no mask folder rather than an
  // empty path.
  if (m.maskFolder) input.maskFolder = std::filesystem::path(*m.maskFolder);
  if (m.rigConfigPath) input.rigConfigPath = std::filesystem::path(*m.rigConfigPath);
  input.imageCount = m.imageCount;
  input.useSequentialMatching = m.useSequentialMatching;
  // The kind is not stored in the record but worked out again from the copied and extracted
  // counts, so both must be right in the file.
  input.flatInputKind = flatInputKindFor(m.copiedImageCount, m.extractedFrameCount);
  input.useSingleCamera = m.useSingleCamera;
  input.isSphericalVideo = m.isSphericalVideo;
  input.virtualViewCount = m.virtualViewCount;
  input.maskCount = m.maskCount;
  // Only the COLMAP warnings are carried over; preparedWarnings stay in the record.
  input.warnings = m.colmapWarnings;
  return input;
}

}  // namespace nimbrel::records
