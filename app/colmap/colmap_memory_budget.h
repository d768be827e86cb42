// How many threads COLMAP may extract and match with, so that its peak stays under 45 % of the
// machine's memory whatever the clip: under half, and under the line where the workspace's memory
// warning starts, so that the warning speaks only when a single thread is already too much. COLMAP takes every core by default, and what each thread
// holds grows with the image size and the feature count, not with the core count:
//
// Extraction (SIFT on the CPU, VLFeat): each thread holds one image's scale space. With the first
// octave at -1 the image is upsampled twice per side, so the first octave has 4 x W x H pixels,
// and the filter keeps 6 Gaussian levels, 5 differences, 10 gradient planes and one scratch plane
// of floats for it: 22 x 4 bytes x 4 x W x H, about 352 bytes per image pixel (W x H after
// COLMAP's own limit of 3200 pixels on the longer side). The features found before the cap (up
// to two orientations each, 128 floats) add about 2 KiB per kept feature.
//
// Matching: COLMAP as released (4.x, and the whole match in 3.8) builds for guided matching a
// dense n1 x n2 distance matrix for an image pair, its transpose and two index matrices of the
// same size: 16 bytes per descriptor pair, 16 x D^2 for D descriptors per image, per matching
// thread. The feature cap counts keypoints before their orientations are assigned, and each keeps
// up to two, so an image holds up to D = 2 x F descriptors for a cap of F: 8,192 gives up to
// 16,384 (photographs of 900 x 1200 pixels gave 11,500 to 14,700). Without guided matching 4.x
// searches a FAISS index (a few MiB per thread); 4 x D^2 covers 3.8's one dense matrix. The COLMAP
// that scripts/build-colmap builds carries the project's patch (third_party/colmap), whose guided
// pass keeps a few arrays per image instead of the matrices: what a thread holds grows with
// n1 + n2 (the pair's descriptors as floats for the FAISS pass, the search results, the per-row
// and per-column bests), measured at colmapSparseMatchingBytesPerDescriptor.
//
// Both run beside COLMAP's own base (the database, the matcher's cache, the reader's queue),
// taken as 512 MiB. The mappers stay far below the matching peak and are not limited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/colmap/colmap_database_counts.h"
#include "app/records/colmap_pipeline_input.h"

namespace nimbrel::colmap {

struct ColmapSfMRunnerSettings;

inline constexpr std::uint64_t colmapBaseBytes = 512ull << 20;
inline constexpr double colmapMemoryShare = 0.45;
// COLMAP's own defaults when a command line leaves them out.
inline constexpr std::int64_t colmapDefaultMaxNumFeatures = 8192;
inline constexpr std::int64_t colmapDefaultMaxImageSize = 3200;
// Orientations SIFT keeps per keypoint (COLMAP's max_num_orientations; the runner leaves it).
inline constexpr std::int64_t colmapMaxNumOrientations = 2;

// The machine the thread counts are chosen for.
struct ColmapMachine {
  std::uint64_t physicalMemoryBytes = 0;
  int processorCount = 1;
  // This machine's physical memory and the processors this process may run on.
  static ColmapMachine current();
};

// How the COLMAP that runs matches: as released (dense guided matrices, and 3.8's dense match), or
// with the project's patch (guided matching in memory linear in the descriptors).
enum class ColmapMatcherMemory { dense, sparse };

// Per matching thread of the patched COLMAP, per descriptor of the pair (n1 + n2): twice the
// measured figure (the 46-frame video, pairs of up to 15,013 + 14,990 descriptors: 0.43 GB peak on
// three threads, 0.57 GB on eight, about 1,000 bytes a descriptor a thread).
inline constexpr std::uint64_t colmapSparseMatchingBytesPerDescriptor = 2048;

// Which of the two the COLMAP program at `colmapPath` is: sparse when the stamp scripts/build-colmap
// writes beside it (../share/nimbrel/colmap.stamp) names the project's guided matching patch.
ColmapMatcherMemory colmapMatcherMemory(const std::filesystem::path& colmapPath);

std::uint64_t colmapExtractionBytesPerThread(std::int64_t width, std::int64_t height,
                                             std::int64_t maxNumFeatures);
std::uint64_t colmapMatchingBytesPerThread(std::int64_t maxNumFeatures, bool guidedMatching,
                                           ColmapMatcherMemory matcher = ColmapMatcherMemory::dense);
// The same for the largest pair of images the database really holds.
std::uint64_t colmapMatchingBytesPerThread(const ColmapDescriptorCounts& counts, bool guidedMatching,
                                           ColmapMatcherMemory matcher = ColmapMatcherMemory::dense);

// colmapMemoryShare of the physical memory.
std::uint64_t colmapMemoryBudget(std::uint64_t physicalMemoryBytes);
// The most threads (at least 1, at most the processors) whose peak, colmapBaseBytes plus
// `bytesPerThread` each, stays within the budget. Unknown memory (0) leaves the processor count.
int colmapThreadCount(const ColmapMachine& machine, std::uint64_t bytesPerThread);

// One command's choice: its threads and the peak they lead to.
struct ColmapThreadChoice {
  int threads = 1;
  std::uint64_t bytesPerThread = 0;
  std::uint64_t peakBytes = 0;  // colmapBaseBytes + threads x bytesPerThread
};
ColmapThreadChoice colmapThreadChoice(const ColmapMachine& machine, std::uint64_t bytesPerThread);

// The feature cap an extraction of this input with these settings runs with (the value of its
// "--SiftExtraction.max_num_features", or COLMAP's default).
std::int64_t colmapMaxNumFeatures(const records::ColmapPipelineInput& input,
                                  const ColmapSfMRunnerSettings& runner);

// The largest image of the staged folder (width x height as COLMAP will extract it, after its
// 3200-pixel limit); none when no image size can be read.
struct ColmapImageExtent {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
std::optional<ColmapImageExtent> largestColmapImage(const std::filesystem::path& imageFolder);

// Both choices for a staged input: extraction from its largest image, matching from the feature
// cap and whether the matcher guides its matches.
struct ColmapMemoryPlan {
  std::int64_t maxNumFeatures = colmapDefaultMaxNumFeatures;
  std::optional<ColmapImageExtent> largestImage;
  ColmapThreadChoice extraction;
  ColmapThreadChoice matching;
  std::uint64_t peakBytes() const;
};
ColmapMemoryPlan colmapMemoryPlan(const records::ColmapPipelineInput& input,
                                  const ColmapSfMRunnerSettings& runner);

// The matching choice once extraction has written `database`: from its descriptor counts, or the
// plan's bound when they cannot be read. The bound assumes two orientations for every capped
// keypoint; the counts are what the images hold, often far less, so more threads fit.
ColmapThreadChoice colmapMatchingChoice(const records::ColmapPipelineInput& input,
                                        const ColmapSfMRunnerSettings& runner,
                                        const std::filesystem::path& database);

}  // namespace nimbrel::colmap
