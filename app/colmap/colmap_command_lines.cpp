/*
 * Turns a pipeline input and the runner's settings into argument lists for COLMAP, with the
 * command name first and option-value pairs after it. Nothing is run here and the only file read
 * is one image, whose size gives the rig's camera parameters. Three kinds of input shape the
 * lists: rig input, video-like input and other flat input, the first two never being true
 * together. The vocabulary tree functions size a tree, build it and add it to a matcher list that
 * asks for loop detection without one.
 */
#include "app/colmap/colmap_command_lines.h"

#include <algorithm>
#include <cstdio>

#include "app/colmap/colmap_pipeline_staging.h"
#include "app/platform/image/image_size.h"

namespace nimbrel::colmap {

bool isRigInput(const records::ColmapPipelineInput& input) { return input.rigConfigPath.has_value(); }

// A rig configuration outranks flatInputKind, so rig input never gets the options tuned for video,
// whatever its kind says.
bool isVideoLikeInput(const records::ColmapPipelineInput& input) {
  return !isRigInput(input) && (input.flatInputKind == records::ColmapFlatInputKind::videoFrames ||
                                input.flatInputKind == records::ColmapFlatInputKind::mixed);
}

namespace {

void append(std::vector<std::string>& list, std::initializer_list<std::string> items) {
  list.insert(list.end(), items);
}

// "%.17g" independent of the process locale (the decimal separator is always ".").
std::string numberText(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  // A decimal comma would do more than look wrong: cameraParametersText joins its numbers with
  // commas, so 960,5 would read as two parameters.
  for (char* c = text; *c; ++c) {
    if (*c == ',') *c = '.';
  }
  return text;
}

}  // namespace

namespace {

// Everything but the thread count. Rig input returns early, and keeping the count in the caller
// puts it last on both paths.
std::vector<std::string> featureExtractorOptions(const std::filesystem::path& database,
                                                 const records::ColmapPipelineInput& input,
                                                 const ColmapSfMRunnerSettings& runner) {
  std::vector<std::string> list{"feature_extractor",
                                "--database_path",
                                database.string(),
                                "--image_path",
                                input.imageFolder.string(),
                                "--ImageReader.camera_model",
                                isRigInput(input) ? "PINHOLE" : "SIMPLE_RADIAL",
                                "--FeatureExtraction.use_gpu",
                                "0"};
  // Stands before the rig branch so that masks apply to rig and flat input alike; both the setting
  // and a mask folder are needed.
  if (runner.maskInSfMEnabled && input.maskFolder) {
    append(list, {"--ImageReader.mask_path", input.maskFolder->string()});
  }
  if (isRigInput(input)) {
    // Each folder of a rig's images shares one camera, so its views get the same intrinsics.
    append(list, {"--ImageReader.single_camera_per_folder", "1"});
    // When no image size can be read the option is left out, and COLMAP picks its own starting
    // parameters.
    if (const auto parameters = rigCameraParameters(input)) {
      append(list, {"--ImageReader.camera_params",
                    cameraParametersText(parameters->fx, parameters->fy, parameters->cx,
                                         parameters->cy)});
    }
    if (!runner.sphericalColmapMaxEnabled) {
      append(list, {"--SiftExtraction.max_num_features", "4096"});
    }
    // Returning here keeps useSingleCamera and the high-sensitivity values below away from rig
    // input; the former would contradict one camera per folder.
    return list;
  }
  if (input.useSingleCamera) append(list, {"--ImageReader.single_camera", "1"});
  if (isVideoLikeInput(input) && runner.useHighFeatureSensitivity) {
    append(list, {"--SiftExtraction.max_num_features", "16384", "--SiftExtraction.peak_threshold",
                  "0.003"});
  }
  return list;
}

}  // namespace

std::vector<std::string> featureExtractorArguments(const std::filesystem::path& database,
                                                   const records::ColmapPipelineInput& input,
                                                   const ColmapSfMRunnerSettings& runner,
                                                   std::optional<int> numThreads) {
  auto list = featureExtractorOptions(database, input, runner);
  if (numThreads) append(list, {"--FeatureExtraction.num_threads", std::to_string(*numThreads)});
  return list;
}

std::optional<records::CameraIntrinsics> rigCameraParameters(const records::ColmapPipelineInput& input) {
  // One image speaks for the whole input, so the result fits only if all the rig's images have the
  // same size.
  const auto image = firstImageFile(input.imageFolder);
  if (!image) return std::nullopt;
  try {
    const auto size = image::readImageSize(*image);
    const auto w = static_cast<double>(size.width);
    const auto h = static_cast<double>(size.height);
    // An image of 1920 x 1080 gives fx = fy = 960, cx = 960 and cy = 540. A focal length of half
    // the width means a horizontal field of view of 90 degrees.
    return records::CameraIntrinsics{w / 2, w / 2, w / 2, h / 2};
  } catch (const std::exception&) {
    // An unreadable image counts as no parameters and does not fail the step.
    return std::nullopt;
  }
}

// The order fx, fy, cx, cy is the one COLMAP's PINHOLE model expects, the model chosen for rig
// input.
std::string cameraParametersText(double fx, double fy, double cx, double cy) {
  return numberText(fx) + "," + numberText(fy) + "," + numberText(cx) + "," + numberText(cy);
}

namespace {

std::vector<std::string> matcherOptions(const std::filesystem::path& database,
                                        const records::ColmapPipelineInput& input,
                                        const ColmapSfMRunnerSettings& runner) {
  // Rig input is always matched sequentially, whatever useSequentialMatching and
  // useExhaustiveMatching say, and gets none of the match limits set below for flat input.
  if (isRigInput(input)) {
    return {"sequential_matcher",
            "--database_path",
            database.string(),
            "--FeatureMatching.use_gpu",
            "0",
            "--FeatureMatching.rig_verification",
            "1",
            "--FeatureMatching.skip_image_pairs_in_same_frame",
            "1",
            "--SequentialMatching.loop_detection",
            "1",
            "--SequentialMatching.overlap",
            std::to_string(static_cast<std::int64_t>(runner.sphericalSequentialMatchingOverlap))};
  }
  // The runner's exhaustive setting wins over the input's wish for sequential matching.
  const bool sequential = input.useSequentialMatching && !runner.useExhaustiveMatching;
  std::vector<std::string> list{sequential ? "sequential_matcher" : "exhaustive_matcher",
                                "--database_path", database.string(), "--FeatureMatching.use_gpu",
                                "0"};
  // These limits apply to both flat matchers, so switching between them changes which pairs are
  // tried, not how a pair is judged.
  append(list, {"--FeatureMatching.guided_matching", "1", "--FeatureMatching.max_num_matches",
                "65536", "--SiftMatching.max_ratio", "0.72", "--SiftMatching.max_distance", "0.60",
                "--SiftMatching.cross_check", "1", "--TwoViewGeometry.max_error", "2.0",
                "--TwoViewGeometry.min_num_inliers", "60", "--TwoViewGeometry.min_inlier_ratio",
                "0.40", "--TwoViewGeometry.confidence", "0.9999",
                "--TwoViewGeometry.max_num_trials", "20000"});
  // The exhaustive matcher has no such options. Loop detection is asked for without a tree, which
  // is what asksLoopDetectionWithoutTree looks for.
  if (sequential) {
    append(list, {"--SequentialMatching.loop_detection", "1",
                  "--SequentialMatching.loop_detection_period", "20",
                  "--SequentialMatching.loop_detection_num_images", "30",
                  "--SequentialMatching.loop_detection_num_nearest_neighbors", "1",
                  "--SequentialMatching.overlap", "35", "--SequentialMatching.quadratic_overlap",
                  "1"});
  }
  return list;
}

}  // namespace

std::vector<std::string> matcherArguments(const std::filesystem::path& database,
                                          const records::ColmapPipelineInput& input,
                                          const ColmapSfMRunnerSettings& runner,
                                          std::optional<int> numThreads) {
  auto list = matcherOptions(database, input, runner);
  if (numThreads) append(list, {"--FeatureMatching.num_threads", std::to_string(*numThreads)});
  return list;
}

bool asksLoopDetectionWithoutTree(const std::vector<std::string>& matcherList) {
  bool loopDetection = false;
  // Index 0 is the command name and pairs follow, so the loop steps by two. A valueless flag put
  // into a list would shift names onto values and hide later options from this test.
  for (std::size_t i = 1; i + 1 < matcherList.size(); i += 2) {
    // A tree anywhere in the list settles the answer, even after loop detection was seen; of
    // repeated loop detection options the last one counts.
    if (matcherList[i] == "--SequentialMatching.vocab_tree_path") return false;
    if (matcherList[i] == "--SequentialMatching.loop_detection") loopDetection = matcherList[i + 1] != "0";
  }
  return loopDetection;
}

// Works on its own copy and adds without looking for an existing tree, so it belongs after
// asksLoopDetectionWithoutTree has answered true.
std::vector<std::string> withVocabTree(std::vector<std::string> matcherList,
                                       const std::filesystem::path& tree) {
  append(matcherList, {"--SequentialMatching.vocab_tree_path", tree.string()});
  return matcherList;
}

int vocabTreeWordCount(std::int64_t imageCount, std::optional<std::int64_t> descriptors) {
  // Ten images ask for 160 words and get 256, 100 get 1600, and 300 ask for 4800 and get 4096.
  auto words = std::clamp<std::int64_t>(16 * std::max<std::int64_t>(imageCount, 0), 256, 4096);
  // Applied after the clamp, so the result may drop below 256: 10000 descriptors allow 156 words,
  // and none allow 0. Callers have to compare it with minimumVocabTreeWordCount.
  if (descriptors) words = std::min(words, std::max<std::int64_t>(*descriptors, 0) / 64);
  return static_cast<int>(words);
}

std::vector<std::string> vocabTreeBuilderArguments(const std::filesystem::path& database,
                                                   const std::filesystem::path& tree, int words,
                                                   std::optional<int> numThreads) {
  // The descriptor cap uses the same 64 per word as vocabTreeWordCount, so 1600 words train on at
  // most 102400. The product is widened before multiplying to keep it from overflowing an int.
  std::vector<std::string> list{"vocab_tree_builder", "--database_path", database.string(),
                                "--vocab_tree_path", tree.string(), "--num_visual_words",
                                std::to_string(words), "--num_iterations", "20", "--num_rounds", "1",
                                "--max_num_descriptors", std::to_string(64 * static_cast<std::int64_t>(words))};
  if (numThreads) append(list, {"--num_threads", std::to_string(*numThreads)});
  return list;
}

std::int64_t legacyVocabTreeImageCount(int words, std::int64_t descriptors, std::int64_t images) {
  // Without a usable mean there is nothing to divide by, so all images are asked for, and at least
  // one.
  if (images <= 0 || descriptors <= 0) return std::max<std::int64_t>(images, 1);
  const std::int64_t wanted = 64 * static_cast<std::int64_t>(words) * images;
  // Rounds up so that the images drawn hold enough at the mean: 256 words over 100 images with
  // 500000 descriptors want 1638400 / 500000, so 4 images.
  return std::clamp<std::int64_t>((wanted + descriptors - 1) / descriptors, 1, images);
}

std::vector<std::string> globalMapperArguments(const std::filesystem::path& database,
                                               const records::ColmapPipelineInput& input,
                                               const std::filesystem::path& output,
                                               const ColmapSfMRunnerSettings& runner) {
  std::vector<std::string> list{"global_mapper", "--database_path", database.string(),
                                "--image_path", input.imageFolder.string(), "--output_path",
                                output.string(), "--GlobalMapper.gp_use_gpu", "0",
                                "--GlobalMapper.ba_ceres_use_gpu", "0"};
  // Bundle adjustment may move the rig but not the sensors within it, nor change their camera
  // parameters. mapperArguments fixes the same four things, so both mappers treat a rig alike.
  if (isRigInput(input)) {
    append(list, {"--GlobalMapper.ba_refine_sensor_from_rig", "0",
                  "--GlobalMapper.ba_refine_focal_length", "0",
                  "--GlobalMapper.ba_refine_principal_point", "0",
                  "--GlobalMapper.ba_refine_extra_params", "0"});
    // The same switch lifts the feature cap in featureExtractorOptions; the two limits come and go
    // together.
    if (!runner.sphericalColmapMaxEnabled) {
      append(list, {"--GlobalMapper.track_required_tracks_per_view", "1000",
                    "--GlobalMapper.track_min_num_views_per_track", "4"});
    }
  }
  // Never follows the rig block in one list, as rig input is not video-like.
  if (isVideoLikeInput(input)) {
    append(list, {"--GlobalMapper.min_num_matches", "20", "--GlobalMapper.ra_max_rotation_error_deg",
                  "5", "--GlobalMapper.max_normalized_reproj_error", "0.005",
                  "--GlobalMapper.min_tri_angle_deg", "1.5", "--GlobalMapper.ba_num_iterations",
                  "5"});
  }
  return list;
}

std::vector<std::string> mapperArguments(const std::filesystem::path& database,
                                         const records::ColmapPipelineInput& input,
                                         const std::filesystem::path& output) {
  std::vector<std::string> list{"mapper", "--database_path", database.string(), "--image_path",
                                input.imageFolder.string(), "--output_path", output.string(),
                                "--Mapper.ba_use_gpu", "0"};
  if (isRigInput(input)) {
    append(list, {"--Mapper.ba_refine_sensor_from_rig", "0", "--Mapper.ba_refine_focal_length",
                  "0", "--Mapper.ba_refine_principal_point", "0",
                  "--Mapper.ba_refine_extra_params", "0"});
  }
  return list;
}

std::vector<std::string> imageUndistorterArguments(const std::filesystem::path& imageFolder,
                                                   const std::filesystem::path& model,
                                                   const std::filesystem::path& output) {
  // A maximum size of -1 sets no limit, so images are not scaled down.
  return {"image_undistorter", "--image_path", imageFolder.string(), "--input_path",
          model.string(), "--output_path", output.string(), "--output_type", "COLMAP",
          "--max_image_size", "-1"};
}

std::vector<std::string> rigConfiguratorArguments(const std::filesystem::path& database,
                                                  const std::filesystem::path& rigConfig) {
  return {"rig_configurator", "--database_path", database.string(), "--rig_config_path",
          rigConfig.string()};
}

std::vector<std::string> viewGraphCalibratorArguments(const std::filesystem::path& database) {
  return {"view_graph_calibrator", "--database_path", database.string()};
}

std::vector<std::string> modelConverterArguments(const std::filesystem::path& model,
                                                 const std::filesystem::path& output) {
  return {"model_converter", "--input_path", model.string(), "--output_path", output.string(),
          "--output_type", "TXT"};
}

std::vector<std::string> matchesImporterArguments(const std::filesystem::path& database,
                                                  const std::filesystem::path& pairsFile) {
  // With the type "pairs" the file holds only image names; COLMAP still matches the stored
  // features itself, which is why a matching option is passed.
  return {"matches_importer", "--database_path", database.string(), "--match_list_path",
          pairsFile.string(), "--match_type", "pairs", "--FeatureMatching.use_gpu", "0"};
}

}  // namespace nimbrel::colmap
