// The fingerprints the workspace model compares to tell a valid step from a stale one. Each is
// an ordered list of parts joined with "|" and hashed with fnv1a64Hex; the order and texts are
// part of the stored records' meaning and must not change.
#include <string>
#include <vector>

#include "app/records/extraction_records.h"
#include "app/records/fingerprint.h"
#include "app/records/sfm_records.h"

namespace nimbrel::records {

// Settings that do not apply to the input are left out or written as a fixed value, so changing
// one of them does not make the step look stale. The conditions below therefore decide which
// changes count.
std::string ExtractionSettingsSnapshot::fingerprintText() const {
  std::vector<std::string> parts;
  parts.push_back(inputPath);
  parts.emplace_back(rawValue(inputKind));
  parts.emplace_back(containsSphericalVideo ? "spherical" : "standard");
  parts.push_back(videoInputMode);
  parts.push_back(flagPart("yolo", superUserModeEnabled));
  // With the mode off the limit is written as 0, whatever number is stored.
  parts.push_back("yoloMaxSeconds=" +
                  std::to_string(superUserModeEnabled ? superUserVideoDurationLimitSeconds : 0));
  parts.push_back(flagPart("maskPeople", maskPeopleIn360));
  // A mixed folder counts as video because it may hold some, and it takes the standard video rate
  // below as well.
  bool video = inputKind == InputKind::standardVideo || inputKind == InputKind::sphericalVideo ||
               inputKind == InputKind::mixedFolder;
  if (video) {
    // A constant part: it tells no two video inputs apart, but editing the text changes the
    // fingerprint of every video extraction.
    parts.emplace_back("sharpnessSelection=adaptiveSourceFps-v1-scoreMax720-fallback30");
    parts.push_back("sharpnessCandidates=" + std::to_string(sharpnessCandidateCount));
    // An empty limit adds no part at all, unlike the sample limit further down, which writes
    // "none".
    if (standardVideoMaximumDurationSeconds) {
      parts.push_back("standardVideoMax=" + wholeSecondsText(*standardVideoMaximumDurationSeconds));
    }
    if (inputKind == InputKind::standardVideo || inputKind == InputKind::mixedFolder) {
      parts.push_back("standardVideoFps=" + std::to_string(standardVideoFramesPerSecond));
    }
    if (sphericalVideoMaximumDurationSeconds) {
      parts.push_back("sphericalVideoMax=" +
                      wholeSecondsText(*sphericalVideoMaximumDurationSeconds));
    }
    if (standardVideoFrameMaxDimension) {
      parts.push_back("standardVideoFrameMax=" + std::to_string(*standardVideoFrameMaxDimension));
    }
  }
  if (inputKind == InputKind::imageFolder && imageFolderMaxImageCount) {
    parts.push_back("imageFolderMax=" + std::to_string(*imageFolderMaxImageCount));
  }
  // Flat and spherical input get different closing parts, so a changed pose count or size leaves a
  // flat input's fingerprint alone.
  if (!isSpherical()) {
    parts.push_back(flagPart("maskBackground", maskBackgroundInFlatInput));
  } else {
    parts.push_back(flagPart("maskBottom", maskBottomIn360));
    parts.push_back("size=" + std::to_string(sphericalSize));
    parts.push_back("poses=" + std::to_string(sphericalPoseCount));
    parts.push_back("fps=" + std::to_string(sphericalFramesPerSecond));
    parts.push_back("limit=" + (sfmSampleLimit ? std::to_string(*sfmSampleLimit) : "none"));
  }
  return joinFingerprintParts(parts);
}

std::string ExtractionSettingsSnapshot::fingerprint() const {
  return fnv1a64Hex(fingerprintText());
}

// Includes the extraction fingerprint, so a change there carries over to this step. exportedAt is
// a part too: two records that differ only in it get different fingerprints.
std::string SFMFeatureMetadata::fingerprintText() const {
  std::vector<std::string> parts;
  parts.push_back(exportedAt);
  // A record without a version counts as version 1, so both forms give the same text.
  parts.push_back("featureConfig=" + std::to_string(featureConfigurationVersion.value_or(1)));
  parts.push_back(extractionFingerprint);
  parts.push_back(backend);
  parts.push_back(workFolder);
  parts.push_back(databasePath);
  parts.push_back(mapperOutputRoot);
  parts.push_back(imageFolder);
  // An absent path keeps its place as an empty part. These parts carry no name, so dropping one
  // would shift the following paths into its position.
  parts.push_back(maskFolder.value_or(""));
  parts.push_back(rigConfigPath.value_or(""));
  parts.push_back(std::to_string(imageCount));
  parts.push_back(flagPart("sequential", useSequentialMatching));
  parts.push_back(flagPart("singleCamera", useSingleCamera));
  // Without a stored flag the presence of a mask folder decides, so a record with a folder and no
  // flag matches one whose flag is true.
  parts.push_back(flagPart("maskInSfM", maskInSfMEnabled.value_or(maskFolder.has_value())));
  parts.push_back(flagPart("sphericalColmapMax", sphericalColmapMaxEnabled.value_or(false)));
  ColmapPipelineInput input = colmapPipelineInputFromFeatureMetadata(*this);
  // The sensitivity counts only for video frames or mixed flat input without a rig configuration;
  // elsewhere its value does not affect the fingerprint.
  if (!input.rigConfigPath && (input.flatInputKind == ColmapFlatInputKind::videoFrames ||
                              input.flatInputKind == ColmapFlatInputKind::mixed)) {
    // Three states are kept apart: a record without the setting gives "missing", which differs
    // from a stored false.
    std::string value = highFeatureSensitivityEnabled
                            ? (*highFeatureSensitivityEnabled ? "1" : "0")
                            : "missing";
    parts.push_back("highFeatureSensitivity=" + value);
  }
  return joinFingerprintParts(parts);
}

std::string SFMFeatureMetadata::fingerprint() const { return fnv1a64Hex(fingerprintText()); }

// The paths are told apart by position alone, so an absent mask folder still holds its place as an
// empty part. The extraction fingerprint is included, the feature fingerprint is not.
std::string SFMMetadata::fingerprintText() const {
  return joinFingerprintParts({exportedAt, extractionFingerprint, backend, summary.sparseFolder,
                               summary.imageFolder, summary.maskFolder.value_or(""),
                               flagPart("global", summary.globalMappingEnabled),
                               flagPart("exhaustive", summary.exhaustiveMatchingEnabled)});
}

std::string SFMMetadata::fingerprint() const { return fnv1a64Hex(fingerprintText()); }

}  // namespace nimbrel::records
