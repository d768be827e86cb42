// The argument lists of every COLMAP command, written for COLMAP 4.x (the runner adapts them to
// an older COLMAP). Options and values are separate arguments; paths are passed unquoted and
// unencoded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/colmap/colmap_sfm_runner.h"
#include "app/records/colmap_pipeline_input.h"
#include "app/records/image_geometry.h"

namespace nimbrel::colmap {

// Input with a rig configuration (360 views).
bool isRigInput(const records::ColmapPipelineInput& input);
// Flat input of extracted frames, alone or mixed with photos.
bool isVideoLikeInput(const records::ColmapPipelineInput& input);

// `numThreads`, when given, ends the list as "--FeatureExtraction.num_threads" (both builders:
// the steps choose it from the machine's memory, colmap_memory_budget.h).
std::vector<std::string> featureExtractorArguments(const std::filesystem::path& database,
                                                   const records::ColmapPipelineInput& input,
                                                   const ColmapSfMRunnerSettings& runner,
                                                   std::optional<int> numThreads = std::nullopt);
// Half the first staged image's width as focal length and centre x, half its height as centre y.
std::optional<records::CameraIntrinsics> rigCameraParameters(const records::ColmapPipelineInput& input);
// "%.17g" of each, joined by ",".
std::string cameraParametersText(double fx, double fy, double cx, double cy);
std::vector<std::string> matcherArguments(const std::filesystem::path& database,
                                          const records::ColmapPipelineInput& input,
                                          const ColmapSfMRunnerSettings& runner,
                                          std::optional<int> numThreads = std::nullopt);
std::vector<std::string> globalMapperArguments(const std::filesystem::path& database,
                                               const records::ColmapPipelineInput& input,
                                               const std::filesystem::path& output,
                                               const ColmapSfMRunnerSettings& runner);
std::vector<std::string> mapperArguments(const std::filesystem::path& database,
                                         const records::ColmapPipelineInput& input,
                                         const std::filesystem::path& output);
std::vector<std::string> imageUndistorterArguments(const std::filesystem::path& imageFolder,
                                                   const std::filesystem::path& model,
                                                   const std::filesystem::path& output);
std::vector<std::string> rigConfiguratorArguments(const std::filesystem::path& database,
                                                  const std::filesystem::path& rigConfig);
std::vector<std::string> viewGraphCalibratorArguments(const std::filesystem::path& database);
std::vector<std::string> modelConverterArguments(const std::filesystem::path& model,
                                                 const std::filesystem::path& output);
// Whether a matcher list asks for loop detection without naming a vocabulary tree.
bool asksLoopDetectionWithoutTree(const std::vector<std::string>& matcherList);
// The matcher list with "--SequentialMatching.vocab_tree_path" and the tree added.
std::vector<std::string> withVocabTree(std::vector<std::string> matcherList,
                                       const std::filesystem::path& tree);

// The words of a vocabulary tree built from a workspace's own features: 16 per image, from 256
// to 4096, and no more than one per 64 descriptors the images hold (`descriptors`, when known),
// so that each word is trained on 64 of them. A tree only has to tell the frames of one clip
// apart, not a photo collection, and at this size its clustering stays a matter of seconds at a
// few hundred frames.
int vocabTreeWordCount(std::int64_t imageCount, std::optional<std::int64_t> descriptors = std::nullopt);
// Fewer words than this build no tree (COLMAP 3.8's tree branches 256 ways and needs as many).
inline constexpr int minimumVocabTreeWordCount = 256;
// vocab_tree_builder on the database's descriptors: `words` words, trained on at most 64
// descriptors a word drawn at random, 20 k-means iterations in one round (COLMAP's 100 x 3 are
// for trees of a million words over photo collections); `numThreads` when given.
std::vector<std::string> vocabTreeBuilderArguments(const std::filesystem::path& database,
                                                   const std::filesystem::path& tree, int words,
                                                   std::optional<int> numThreads = std::nullopt);
// COLMAP 3.8's vocab_tree_builder cannot cap the descriptors, only the images it draws them from
// at random ("--max_num_images"), and clusters on one thread: the images that hold about 64
// descriptors a word at the database's mean, at least 1 and at most all of them.
std::int64_t legacyVocabTreeImageCount(int words, std::int64_t descriptors, std::int64_t images);
// Matching of listed image pairs: rig input on a COLMAP without rig commands.
std::vector<std::string> matchesImporterArguments(const std::filesystem::path& database,
                                                  const std::filesystem::path& pairsFile);

}  // namespace nimbrel::colmap
