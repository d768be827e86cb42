// Reloading a folder prepared earlier (one holding spherical_manifest.json): its samples are
// found even after the folder moved, downscaled to the user's 360 size when needed, and staged
// into flat SfM folders of the output folder. The input folder is only read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/records/preparation_records.h"
#include "app/records/preparation_settings.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel::inputprep {

// None when the folder holds no spherical_manifest.json. Throws the manifest's read or decoding
// error, InputPreparerError emptyPreparedManifest or missingPreparedMedia, the
// image::ImageSizeError of a sample or mask that is no readable image, and the errors of
// downscaling and staging; tasks::CancellationError once `cancel`, looked at before each sample
// of every pass, is raised.
std::optional<records::PreparedInput> loadPreparedInput(
    const std::filesystem::path& inputFolder, const std::filesystem::path& outputFolder,
    records::PreparedSphericalResolutionLimit limit, const tasks::CancelToken& cancel = {});

// The record with its image and mask found. A manifest is user input, so only a path that,
// with links resolved, is a regular file inside the input folder is taken, where it was written
// or relocated into the input folder; the resolved paths go into the record. The image's stored
// size is read and replaces the recorded one (intrinsics scaled with it); a mask must be a
// readable image too. Throws InputPreparerError missingPreparedMedia with the URL as written,
// or image::ImageSizeError.
records::PreparedSampleRecord resolvePreparedRecord(const records::PreparedSampleRecord& sample,
                                                    const std::filesystem::path& inputFolder);

// Where a moved file should now be: input folder / the last path component named `folderName`
// ("images" or "masks") or a staged folder of it ("sfm-images", "sfm-images-N", "sfm-masks",
// "sfm-masks-N") / everything after it. None when there is no such component or it is the last.
std::optional<std::filesystem::path> relocatedPreparedMediaPath(
    const std::filesystem::path& url, const std::string& folderName,
    const std::filesystem::path& inputFolder);

// input folder / folderName when it exists and holds one of the files; otherwise the input
// folder for no files, else the first file's folder.
std::filesystem::path preparedMediaFolder(const std::string& folderName,
                                          const std::filesystem::path& inputFolder,
                                          const std::vector<std::filesystem::path>& files);

}  // namespace nimbrel::inputprep
