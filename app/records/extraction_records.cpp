/*
 * Moves the preparation step's records between structs, JSON and files. Writing goes through
 * toJson to writeRecordFile; reading goes through readRecordFile to the matching FromJson
 * function, and an extraction record can then be turned back into a PreparedInput. The settings
 * snapshot is nested inside the extraction record and has its own pair of converters. Optional
 * fields without a value are left out of the JSON, and each writer must use the same key names as
 * its reader.
 */
#include "app/records/extraction_records.h"

#include "app/records/record_files.h"
#include "app/records/record_json.h"
#include "app/records/setting_normalisation.h"

namespace nimbrel::records {

using nlohmann::json;

namespace {

// Reads the text that rawValue wrote and maps it back to the enum. An unknown text is refused
// rather than replaced by InputKind::none, so a damaged record is not mistaken for one without
// input.
InputKind readInputKind(const JsonObjectReader& reader, const std::string& key) {
  std::string raw = reader.requiredString(key);
  auto kind = inputKindFromRaw(raw);
  // reader.fail has to leave by an exception, because the next line dereferences kind without
  // another test.
  if (!kind) reader.fail(key, "unknown input kind \"" + raw + "\"");
  return *kind;
}

}  // namespace

// The superUser fields are stored under keys that begin with "yolo". Changing those keys to follow
// the field names would make the reader miss the values in existing records.
json toJson(const ExtractionSettingsSnapshot& s) {
  json out{{"inputPath", s.inputPath},
           {"inputKind", rawValue(s.inputKind)},
           {"containsSphericalVideo", s.containsSphericalVideo},
           {"yoloModeEnabled", s.superUserModeEnabled},
           {"yoloVideoDurationLimitSeconds", s.superUserVideoDurationLimitSeconds},
           {"maskPeopleIn360", s.maskPeopleIn360},
           {"maskBottomIn360", s.maskBottomIn360},
           {"maskBackgroundInFlatInput", s.maskBackgroundInFlatInput},
           {"sphericalSize", s.sphericalSize},
           {"sphericalPoseCount", s.sphericalPoseCount},
           {"sphericalFramesPerSecond", s.sphericalFramesPerSecond},
           {"sharpnessCandidateCount", s.sharpnessCandidateCount},
           {"standardVideoFramesPerSecond", s.standardVideoFramesPerSecond},
           {"videoInputMode", s.videoInputMode}};
  // From here on a limit is written only when it is set, so a missing key means no limit was
  // recorded, which differs from a stored 0.
  if (s.sfmSampleLimit) out["sfmSampleLimit"] = *s.sfmSampleLimit;
  if (s.maximumVideoDurationSeconds) {
    out["maximumVideoDurationSeconds"] = *s.maximumVideoDurationSeconds;
  }
  if (s.standardVideoMaximumDurationSeconds) {
    out["standardVideoMaximumDurationSeconds"] = *s.standardVideoMaximumDurationSeconds;
  }
  if (s.sphericalVideoMaximumDurationSeconds) {
    out["sphericalVideoMaximumDurationSeconds"] = *s.sphericalVideoMaximumDurationSeconds;
  }
  if (s.imageFolderMaxImageCount) out["imageFolderMaxImageCount"] = *s.imageFolderMaxImageCount;
  if (s.standardVideoFrameMaxDimension) {
    out["standardVideoFrameMaxDimension"] = *s.standardVideoFrameMaxDimension;
  }
  return out;
}

// Keys read with a required call must be present, while those with value_or or an optional type
// may be missing. A new setting therefore needs an optional read here, or records written before
// it would stop loading.
ExtractionSettingsSnapshot extractionSettingsSnapshotFromJson(const json& value) {
  JsonObjectReader r(value, "ExtractionSettingsSnapshot");
  ExtractionSettingsSnapshot s;
  s.inputPath = r.requiredString("inputPath");
  s.inputKind = readInputKind(r, "inputKind");
  s.containsSphericalVideo = r.requiredBool("containsSphericalVideo");
  s.superUserModeEnabled = r.optionalBool("yoloModeEnabled").value_or(false);
  // This setting, like the candidate count and the standard frame rate below, is read by a helper
  // that receives the whole reader, so its key and any treatment of the value are settled there.
  s.superUserVideoDurationLimitSeconds = readSuperUserVideoDurationLimitSeconds(r);
  s.maskPeopleIn360 = r.requiredBool("maskPeopleIn360");
  s.maskBottomIn360 = r.requiredBool("maskBottomIn360");
  // A record without this key reads as background masking off, whereas the two 360 mask switches
  // above must be present.
  s.maskBackgroundInFlatInput = r.optionalBool("maskBackgroundInFlatInput").value_or(false);
  s.sphericalSize = r.requiredInt("sphericalSize");
  s.sphericalPoseCount = r.requiredInt("sphericalPoseCount");
  s.sphericalFramesPerSecond = r.requiredInt("sphericalFramesPerSecond");
  s.sharpnessCandidateCount = readSharpnessCandidateCount(r);
  s.standardVideoFramesPerSecond = readStandardVideoFramesPerSecond(r);
  s.videoInputMode = r.requiredString("videoInputMode");
  // The limits stay as optionals, with no default put in, so that writing the snapshot again
  // leaves out the same keys.
  s.sfmSampleLimit = r.optionalInt("sfmSampleLimit");
  s.maximumVideoDurationSeconds = r.optionalDouble("maximumVideoDurationSeconds");
  s.standardVideoMaximumDurationSeconds = r.optionalDouble("standardVideoMaximumDurationSeconds");
  s.sphericalVideoMaximumDurationSeconds = r.optionalDouble("sphericalVideoMaximumDurationSeconds");
  s.imageFolderMaxImageCount = r.optionalInt("imageFolderMaxImageCount");
  s.standardVideoFrameMaxDimension = r.optionalInt("standardVideoFrameMaxDimension");
  return s;
}

json toJson(const ExtractionMetadata& m) {
  // The settings become a nested object through the other toJson overload, while inputPath,
  // inputKind and containsSphericalVideo also appear at this level. The reader takes each copy
  // separately and does not compare them.
  json out{{"exportedAt", m.exportedAt},
           {"inputPath", m.inputPath},
           {"inputKind", rawValue(m.inputKind)},
           {"containsSphericalVideo", m.containsSphericalVideo},
           {"settings", toJson(m.settings)},
           {"settingsFingerprint", m.settingsFingerprint},
           {"imageFolder", m.imageFolder},
           {"videoInputMode", m.videoInputMode},
           {"copiedImageCount", m.copiedImageCount},
           {"extractedFrameCount", m.extractedFrameCount},
           {"sourceVideoCount", m.sourceVideoCount},
           {"isSphericalVideo", m.isSphericalVideo},
           {"virtualViewCount", m.virtualViewCount},
           {"maskCount", m.maskCount},
           {"warnings", m.warnings}};
  // Both paths are omitted when unset. A missing sphericalManifestPath later tells
  // preparedInputFromExtractionMetadata that there is no manifest to load.
  if (m.maskFolder) out["maskFolder"] = *m.maskFolder;
  if (m.sphericalManifestPath) out["sphericalManifestPath"] = *m.sphericalManifestPath;
  return out;
}

ExtractionMetadata extractionMetadataFromJson(const json& value) {
  JsonObjectReader r(value, "ExtractionMetadata");
  ExtractionMetadata m;
  m.exportedAt = r.requiredString("exportedAt");
  m.inputPath = r.requiredString("inputPath");
  m.inputKind = readInputKind(r, "inputKind");
  m.containsSphericalVideo = r.requiredBool("containsSphericalVideo");
  // The nested object is decoded by its own function and reader, so one bad setting makes the
  // whole extraction record fail to load.
  m.settings = extractionSettingsSnapshotFromJson(r.at("settings"));
  // Taken as stored and not recomputed from the settings just read, so it remains the fingerprint
  // from the time of writing even if the way it is calculated changes.
  m.settingsFingerprint = r.requiredString("settingsFingerprint");
  m.imageFolder = r.requiredString("imageFolder");
  m.maskFolder = r.optionalString("maskFolder");
  m.sphericalManifestPath = r.optionalString("sphericalManifestPath");
  m.videoInputMode = r.requiredString("videoInputMode");
  m.copiedImageCount = r.requiredInt("copiedImageCount");
  m.extractedFrameCount = r.requiredInt("extractedFrameCount");
  m.sourceVideoCount = r.requiredInt("sourceVideoCount");
  m.isSphericalVideo = r.requiredBool("isSphericalVideo");
  m.virtualViewCount = r.requiredInt("virtualViewCount");
  m.maskCount = r.requiredInt("maskCount");
  m.warnings = r.requiredStringList("warnings");
  return m;
}

json toJson(const CloudUploadMetadata& m) {
  return json{{"exportedAt", m.exportedAt},
              {"extractionFingerprint", m.extractionFingerprint},
              {"imageFolder", m.imageFolder},
              {"zipFile", m.zipFile},
              {"imageCount", m.imageCount},
              {"byteSize", m.byteSize}};
}

// All six keys are required, so a record lacking any of them is rejected rather than filled with
// zeros or empty text.
CloudUploadMetadata cloudUploadMetadataFromJson(const json& value) {
  JsonObjectReader r(value, "CloudUploadMetadata");
  CloudUploadMetadata m;
  m.exportedAt = r.requiredString("exportedAt");
  m.extractionFingerprint = r.requiredString("extractionFingerprint");
  m.imageFolder = r.requiredString("imageFolder");
  m.zipFile = r.requiredString("zipFile");
  m.imageCount = r.requiredInt("imageCount");
  m.byteSize = r.requiredInt("byteSize");
  return m;
}

void writeExtractionMetadata(const ExtractionMetadata& metadata,
                             const std::filesystem::path& folder) {
  // A step record that cannot be hidden is still a complete record: the hide result is ignored.
  (void)writeRecordFile(toJson(metadata), folder, extractionMetadataFileName);
}

// Takes the folder, not the file, and appends the same file name that writeExtractionMetadata
// uses, so both must be given the same folder.
ExtractionMetadata readExtractionMetadata(const std::filesystem::path& folder) {
  return extractionMetadataFromJson(readRecordFile(folder / extractionMetadataFileName));
}

CloudUploadMetadata readCloudUploadMetadata(const std::filesystem::path& folder) {
  return cloudUploadMetadataFromJson(readRecordFile(folder / cloudUploadMetadataFileName));
}

// Covers only what PreparedInput takes from the record. The mask count, view count and
// isSphericalVideo are not copied, since makeExtractionMetadata derives them again from the
// manifest or the mask folder.
PreparedInput preparedInputFromExtractionMetadata(const ExtractionMetadata& metadata) {
  PreparedInput input;
  if (metadata.sphericalManifestPath) {
    // The manifest is loaded from disk now, so a record whose manifest has since been moved or
    // deleted cannot be rebuilt, even though the record itself was read without trouble.
    input.sphericalManifest = readSphericalVideoManifest(*metadata.sphericalManifestPath);
  }
  input.originalInputPath = metadata.inputPath;
  input.imageFolder = metadata.imageFolder;
  if (metadata.maskFolder) input.maskFolder = std::filesystem::path(*metadata.maskFolder);
  // An unknown mode falls back to auto_ instead of failing, in contrast to readInputKind, which
  // rejects unknown text.
  input.videoInputMode =
      videoInputModeFromRaw(metadata.videoInputMode).value_or(VideoInputMode::auto_);
  input.copiedImageCount = metadata.copiedImageCount;
  input.extractedFrameCount = metadata.extractedFrameCount;
  input.sourceVideoCount = metadata.sourceVideoCount;
  input.warnings = metadata.warnings;
  return input;
}

}  // namespace nimbrel::records
