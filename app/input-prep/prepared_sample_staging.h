// The two passes over prepared 360 samples before structure-from-motion: downscaling to the
// user's 360 size, and staging into one flat folder with COLMAP's mask names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/records/preparation_records.h"
#include "app/records/preparation_settings.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel::inputprep {

using SampleRecords = std::vector<records::PreparedSampleRecord>;

// The limit's size when the largest 360 sample is larger than it (and than 512); else none.
std::optional<std::int64_t> preparedSampleDownscaleDimension(
    const SampleRecords& samples, records::PreparedSphericalResolutionLimit limit);

struct DownscaledSamples {
  SampleRecords records;
  std::filesystem::path imageFolder;
  std::optional<std::filesystem::path> maskFolder;
  std::vector<std::string> warnings;
};

// Both passes look at `cancel` before each sample (a decode, resize and write each in the first):
// once raised, they end with tasks::CancellationError, what they wrote before staying.

// Without a downscale: the records and folders unchanged, nothing written. Otherwise every
// record (360 or not) rewritten into outputFolder/images-D (masks into masks-D), sizes and
// intrinsics scaled, and the one "Downscaled ..." warning.
DownscaledSamples downscalePreparedSamples(const SampleRecords& samples,
                                           const std::filesystem::path& outputFolder,
                                           const std::filesystem::path& imageFolder,
                                           const std::optional<std::filesystem::path>& maskFolder,
                                           records::PreparedSphericalResolutionLimit limit,
                                           const tasks::CancelToken& cancel = {});

records::PreparedSampleRecord downscaleSampleRecord(
    const records::PreparedSampleRecord& sample, std::int64_t targetSize,
    const std::filesystem::path& sourceImageFolder, const std::filesystem::path& newImageFolder,
    const std::optional<std::filesystem::path>& sourceMaskFolder,
    const std::optional<std::filesystem::path>& newMaskFolder);

struct StagedSamples {
  SampleRecords records;
  std::filesystem::path imageFolder;
  std::optional<std::filesystem::path> maskFolder;
};

// Every sample linked (or copied) into outputFolder/sfm-images<suffix> under a flat unique name,
// its mask into sfm-masks<suffix> as that name + ".png".
StagedSamples stagePreparedSamplesForSfM(const SampleRecords& samples,
                                         const std::filesystem::path& outputFolder,
                                         const std::filesystem::path& imageFolder,
                                         const std::optional<std::filesystem::path>& maskFolder,
                                         const tasks::CancelToken& cancel = {});

records::PreparedSampleRecord stageSampleRecordForSfM(
    const records::PreparedSampleRecord& sample, const std::filesystem::path& imageFolder,
    std::set<std::string>& usedNames, const std::filesystem::path& stagedImageFolder,
    const std::optional<std::filesystem::path>& stagedMaskFolder);

}  // namespace nimbrel::inputprep
