/*
 * Fills an extraction record from three sources: the prepared input, the caller's analysis and
 * settings, and the clock. The 360 facts and the mask count come from the manifest when there is
 * one; otherwise the masks are counted on disk and the 360 facts are cleared.
 */
#include "app/records/extraction_builder.h"

#include <algorithm>

#include "app/records/file_paths.h"
#include "app/records/record_json.h"
#include "app/records/record_outputs.h"

namespace nimbrel::records {

ExtractionMetadata makeExtractionMetadata(const PreparedInput& preparedInput, InputKind inputKind,
                                          bool containsSphericalVideo,
                                          const ExtractionSettingsSnapshot& settings,
                                          const std::filesystem::path& preparedFolder) {
  ExtractionMetadata m;
  // The path is composed from the folder rather than taken from the manifest, and it is recorded
  // only when a manifest is present.
  std::filesystem::path manifestPath = preparedFolder / sphericalManifestFileName;
  if (const auto& manifest = preparedInput.sphericalManifest) {
    m.sphericalManifestPath = urlPathText(manifestPath);
    m.maskCount = manifest->maskCount();
    // One spherical record is enough, and a manifest without records gives false. This is separate
    // from containsSphericalVideo, which is copied from the caller and may differ.
    m.isSphericalVideo = std::any_of(manifest->records.begin(), manifest->records.end(),
                                     [](const PreparedSampleRecord& r) { return r.isSpherical; });
    m.virtualViewCount = manifest->virtualViewCount();
  } else {
    m.isSphericalVideo = false;
    m.virtualViewCount = 0;
    m.maskCount = preparedInput.maskFolder ? countRegularFiles(*preparedInput.maskFolder) : 0;
  }
  m.exportedAt = iso8601Now();
  m.inputPath = urlPathText(preparedInput.originalInputPath);
  m.imageFolder = urlPathText(preparedInput.imageFolder);
  if (preparedInput.maskFolder) m.maskFolder = urlPathText(*preparedInput.maskFolder);
  m.videoInputMode = std::string(rawValue(preparedInput.videoInputMode));
  m.copiedImageCount = preparedInput.copiedImageCount;
  m.extractedFrameCount = preparedInput.extractedFrameCount;
  m.sourceVideoCount = preparedInput.sourceVideoCount;
  m.warnings = preparedInput.warnings;
  m.inputKind = inputKind;
  m.containsSphericalVideo = containsSphericalVideo;
  m.settings = settings;
  // Computed from the same settings stored one line above, so the record's snapshot and
  // fingerprint agree when it is made.
  m.settingsFingerprint = settings.fingerprint();
  return m;
}

}  // namespace nimbrel::records
