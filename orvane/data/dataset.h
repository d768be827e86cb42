// Turning a dataset path into a Dataset: the file scan, format detection, the COLMAP branch,
// image and mask matching, frame and point subsampling, the evaluation split and the choice of
// the initialisation PLY. The Nerfstudio branch is in nerfstudio.h.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "orvane/core/config.h"
#include "orvane/core/types.h"

namespace orvane {

// Every regular file below root (or root itself when it is a file), sorted in path order.
// Directory links are followed, also out of the dataset (the app links a run's images and masks
// folders in), but never to a folder that holds the dataset (a link to "/" or "..") nor into /proc,
// /sys or /dev: such a link is left alone with the warning "Not following the folder link PATH:
// REASON" appended to warnings. Each directory is visited once (link cycles end), folders that
// cannot be opened are skipped. Files whose name contains "orvane_" and files inside an "exports"
// or "*_exports" folder below root are left out (tested relative to root, so a dataset that
// itself lives under such a folder still loads). Entries that are no regular files (folders,
// FIFOs, sockets, devices) are no files of the dataset; they go to notRegular when it is given, so
// a picture that is one is named for what it is (folders are walked all the same).
std::vector<std::filesystem::path> scanDatasetFiles(const std::filesystem::path& root,
                                                    std::vector<std::string>* warnings = nullptr,
                                                    std::vector<std::filesystem::path>* notRegular = nullptr);

// Writes the run's line on the starting model ("Using init PLY ..." or "Using COLMAP points ...")
// to `lines`, the run's output. An error in one of the dataset's files names the file.
Dataset loadDataset(const std::filesystem::path& datasetPath, const LoadConfig& config, std::ostream& lines);
// A picture the images file names that is found only as an entry of notRegular is skipped for what
// that entry is ("Skipped image that is a folder: NAME", "... that is a FIFO (a named pipe): NAME"),
// any other it cannot find with "Skipped missing image: NAME".
Dataset loadColmap(const std::filesystem::path& datasetPath,
                   const std::vector<std::filesystem::path>& files, const LoadConfig& config,
                   const std::vector<std::filesystem::path>& notRegular = {});

// The lowercased text of p ends with the lowercased suffix; no separator required.
bool endsWithPath(const std::filesystem::path& p, const std::string& suffix);
// As endsWithPath, but the suffix must start a path component: "1.jpg" matches "images/1.jpg",
// never "images/01.jpg".
bool endsWithPathComponent(const std::filesystem::path& p, const std::string& suffix);

// The first file of a folder named "masks" whose lowercased stem is the image's stem, its file
// name, or its stem + ".mask". Folders are judged relative to root when root is given.
std::optional<std::filesystem::path> findMask(const std::vector<std::filesystem::path>& files,
                                              const std::filesystem::path& imagePath,
                                              const std::filesystem::path& root = {});

// The lowercased path relative to root, with a leading '/', for folder-name tests.
std::string relativeKey(const std::filesystem::path& p, const std::filesystem::path& root);

// Views at 0, s, 2s, ... (s = subsampleFrames, 0 or unset meaning 1), stopping once maxFrames
// have been taken (the first is always taken).
std::vector<SceneView> subsampleFrames(std::vector<SceneView> views, const LoadConfig& config);
// Splits views into train and eval by evalSplitEvery (0 or unset: no split).
void splitEvaluation(std::vector<SceneView> views, const LoadConfig& config, Dataset& dataset);

// The whole content of a regular file of at most kTransformsFileLimit bytes; throws as
// checkedFileSize, "Failed to read PATH", and as DatasetFile when the file is cut short.
std::string readText(const std::filesystem::path& path);

// folder / name when name is a relative path that, resolved without touching the file system,
// stays inside root ("images/a.png", "./a.png", "x/../a.png"); none for an absolute name or one
// that climbs out with "..". Links are not resolved here: the scan's rule for them applies.
std::optional<std::filesystem::path> pathInsideDataset(const std::filesystem::path& folder, const std::string& name,
                                                       const std::filesystem::path& root);

}  // namespace orvane
