/*
 * Pins the exact argument lists built for COLMAP's subcommands, and how those lists are adapted to
 * the installed release. The builders turn a pipeline input and the runner settings into a vector
 * whose first element is the subcommand. The later tests pass such lists through the help-text
 * functions, which rename, regroup or drop options according to what a given help text names. The
 * catalog tests then check when those help texts are fetched and that they are reused. Lists are
 * compared element by element, so a change in option order or number formatting fails here just as
 * a changed value does.
 */
#include "app/colmap/colmap_command_lines.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/colmap/colmap_options.h"
#include "app/colmap/colmap_test_support.h"

namespace nimbrel::colmap {
namespace {

using Args = std::vector<std::string>;
using records::ColmapFlatInputKind;
using records::ColmapPipelineInput;

// Input without a rig configuration. The kind may be left unset, which the tests use as a case of
// its own: it gets no extra video options.
ColmapPipelineInput flat(std::optional<ColmapFlatInputKind> kind, bool sequential = true,
                         bool singleCamera = false) {
  ColmapPipelineInput input;
  input.imageFolder = "/w s/SFM/images";
  input.flatInputKind = kind;
  input.useSequentialMatching = sequential;
  input.useSingleCamera = singleCamera;
  return input;
}

// Input with a rig configuration path, which is what sets it apart from flat input here; its flat
// kind stays at its default. The folder is a parameter because extraction looks at real images in
// it, so one test points it at a scratch folder.
ColmapPipelineInput rig(const std::filesystem::path& images = "/w s/SFM/images") {
  ColmapPipelineInput input;
  input.imageFolder = images;
  input.rigConfigPath = "/w s/SFM/colmap_rig_config.json";
  input.useSequentialMatching = true;
  input.useSingleCamera = true;  // ignored for rig input
  input.isSphericalVideo = true;
  return input;
}

// Expected in both the sequential and the exhaustive list of flat input, but not in the rig list.
// Values are compared as text, so 0.60 and 0.6 would count as different.
const Args qualityGroup{"--FeatureMatching.guided_matching", "1", "--FeatureMatching.max_num_matches",
                        "65536", "--SiftMatching.max_ratio", "0.72", "--SiftMatching.max_distance",
                        "0.60", "--SiftMatching.cross_check", "1", "--TwoViewGeometry.max_error",
                        "2.0", "--TwoViewGeometry.min_num_inliers", "60",
                        "--TwoViewGeometry.min_inlier_ratio", "0.40", "--TwoViewGeometry.confidence",
                        "0.9999", "--TwoViewGeometry.max_num_trials", "20000"};
// Follows the quality group when flat input is matched sequentially. Rig input has a shorter set
// of its own, with only loop detection and the overlap.
const Args sequentialGroup{"--SequentialMatching.loop_detection", "1",
                           "--SequentialMatching.loop_detection_period", "20",
                           "--SequentialMatching.loop_detection_num_images", "30",
                           "--SequentialMatching.loop_detection_num_nearest_neighbors", "1",
                           "--SequentialMatching.overlap", "35",
                           "--SequentialMatching.quadratic_overlap", "1"};

// The head is taken by value, so the shared base lists stay unchanged and can be extended again
// for the next expectation.
Args joined(Args head, const Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The space in the path is deliberate test data: a path has to stay one element of the list, with
// no quoting or splitting.
const std::filesystem::path db = "/w s/SFM/colmap-work/features.db";

TEST(ColmapCommandLines, FeatureExtraction) {
  ColmapSfMRunnerSettings runner;
  const Args base{"feature_extractor", "--database_path", db.string(), "--image_path",
                  "/w s/SFM/images", "--ImageReader.camera_model", "SIMPLE_RADIAL",
                  "--FeatureExtraction.use_gpu", "0"};
  // With default settings, plain images give the bare list; the cases below each add to this base
  // or show that nothing is added.
  EXPECT_EQ(featureExtractorArguments(db, flat(ColmapFlatInputKind::images), runner), base);

  // The setting alone is not enough. Still images and an unset kind keep the base list, while
  // video frames and mixed input gain the SIFT options.
  runner.useHighFeatureSensitivity = true;
  EXPECT_EQ(featureExtractorArguments(db, flat(ColmapFlatInputKind::images), runner), base);
  EXPECT_EQ(featureExtractorArguments(db, flat(std::nullopt), runner), base);
  const Args sensitive{"--SiftExtraction.max_num_features", "16384",
                       "--SiftExtraction.peak_threshold", "0.003"};
  // Also fixes the order: the single-camera option comes before the sensitivity options.
  EXPECT_EQ(featureExtractorArguments(db, flat(ColmapFlatInputKind::videoFrames, true, true), runner),
            joined(joined(base, {"--ImageReader.single_camera", "1"}), sensitive));
  EXPECT_EQ(featureExtractorArguments(db, flat(ColmapFlatInputKind::mixed), runner),
            joined(base, sensitive));
  // The reverse case: mixed input without the setting gets no SIFT options, so both conditions are
  // required.
  runner.useHighFeatureSensitivity = false;
  EXPECT_EQ(featureExtractorArguments(db, flat(ColmapFlatInputKind::mixed), runner), base);

  // A mask path is passed only when the setting is on and the input names a mask folder. The three
  // expectations cover each one missing in turn and then both present.
  auto masked = flat(ColmapFlatInputKind::images);
  masked.maskFolder = "/w s/SFM/masks";
  EXPECT_EQ(featureExtractorArguments(db, masked, runner), base);  // setting off
  runner.maskInSfMEnabled = true;
  EXPECT_EQ(featureExtractorArguments(db, flat(ColmapFlatInputKind::images), runner), base);
  EXPECT_EQ(featureExtractorArguments(db, masked, runner),
            joined(base, {"--ImageReader.mask_path", "/w s/SFM/masks"}));
}

// Camera parameters for a rig come from an image file on disk, so this test walks one folder
// through three states: empty, holding a file that cannot be decoded, and holding a real image.
// Only the last yields parameters; the first two still produce a usable list rather than an error.
TEST(ColmapCommandLines, RigFeatureExtractionTakesTheFirstImagesSize) {
  testing::ScratchFolder scratch;
  const auto images = scratch.path() / "images";
  std::filesystem::create_directories(images / "yaw+000_pitch+000");
  ColmapSfMRunnerSettings runner;
  // Left on for the whole test to show that rig input does not take the 16384 features and lower
  // peak threshold of flat video; it gets 4096 instead.
  runner.useHighFeatureSensitivity = true;
  const Args head{"feature_extractor", "--database_path", db.string(), "--image_path",
                  images.string(), "--ImageReader.camera_model", "PINHOLE",
                  "--FeatureExtraction.use_gpu", "0", "--ImageReader.single_camera_per_folder", "1"};
  // No image yet, then an unreadable one: no camera parameters.
  EXPECT_EQ(featureExtractorArguments(db, rig(images), runner),
            joined(head, {"--SiftExtraction.max_num_features", "4096"}));
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the builder looks at it.
  std::ofstream(images / "yaw+000_pitch+000" / "frame-000001.jpg") << "not an image";
  EXPECT_EQ(featureExtractorArguments(db, rig(images), runner),
            joined(head, {"--SiftExtraction.max_num_features", "4096"}));
  std::filesystem::remove(images / "yaw+000_pitch+000" / "frame-000001.jpg");
  // An odd size makes the halves fractional: 1025 / 2 = 512.5 is expected for both focal lengths
  // and both centre coordinates. A focal length of half the width corresponds to a 90 degree field
  // of view, and integer division would show up as 512.
  cv::imwrite((images / "yaw+000_pitch+000" / "frame-000001.jpg").string(),
              cv::Mat(1025, 1025, CV_8UC3, cv::Scalar(9, 9, 9)));
  EXPECT_EQ(featureExtractorArguments(db, rig(images), runner),
            joined(head, {"--ImageReader.camera_params", "512.5,512.5,512.5,512.5",
                          "--SiftExtraction.max_num_features", "4096"}));
  // This setting removes the 4096 feature limit but leaves the camera parameters in place.
  runner.sphericalColmapMaxEnabled = true;
  EXPECT_EQ(featureExtractorArguments(db, rig(images), runner),
            joined(head, {"--ImageReader.camera_params", "512.5,512.5,512.5,512.5"}));
  // Whole numbers are written without a decimal point, and others with up to 17 significant
  // digits, enough for a double to be read back exactly. That is why 0.1 appears as
  // 0.10000000000000001.
  EXPECT_EQ(cameraParametersText(800, 800, 800, 800), "800,800,800,800");
  EXPECT_EQ(cameraParametersText(0.1, 2, 3, 4), "0.10000000000000001,2,3,4");
}

TEST(ColmapCommandLines, Matching) {
  ColmapSfMRunnerSettings runner;
  const Args sequentialHead{"sequential_matcher", "--database_path", db.string(),
                            "--FeatureMatching.use_gpu", "0"};
  const Args exhaustiveHead{"exhaustive_matcher", "--database_path", db.string(),
                            "--FeatureMatching.use_gpu", "0"};
  EXPECT_EQ(matcherArguments(db, flat(ColmapFlatInputKind::images), runner),
            joined(joined(sequentialHead, qualityGroup), sequentialGroup));
  // Without sequential matching the subcommand changes and the sequential group disappears, while
  // the quality group stays the same.
  EXPECT_EQ(matcherArguments(db, flat(std::nullopt, false), runner),
            joined(exhaustiveHead, qualityGroup));
  // The runner's setting wins over the input, which still asks for sequential matching by default.
  runner.useExhaustiveMatching = true;
  EXPECT_EQ(matcherArguments(db, flat(ColmapFlatInputKind::videoFrames), runner),
            joined(exhaustiveHead, qualityGroup));
  // Exhaustive matching is still switched on here, yet the rig list uses the sequential matcher.
  // The overlap enumerator becomes the text 8, and none of the flat quality options are added.
  runner.sphericalSequentialMatchingOverlap = records::SphericalSequentialMatchingOverlap::eight;
  EXPECT_EQ(matcherArguments(db, rig(), runner),
            (Args{"sequential_matcher", "--database_path", db.string(), "--FeatureMatching.use_gpu",
                  "0", "--FeatureMatching.rig_verification", "1",
                  "--FeatureMatching.skip_image_pairs_in_same_frame", "1",
                  "--SequentialMatching.loop_detection", "1", "--SequentialMatching.overlap", "8"}));
}

TEST(ColmapCommandLines, Mapping) {
  ColmapSfMRunnerSettings runner;
  const std::filesystem::path out = "/w s/SFM/colmap-work/sparse";
  const Args globalHead{"global_mapper", "--database_path", db.string(), "--image_path",
                        "/w s/SFM/images", "--output_path", out.string(),
                        "--GlobalMapper.gp_use_gpu", "0", "--GlobalMapper.ba_ceres_use_gpu", "0"};
  // Keeps the rig's sensor poses and the camera intrinsics fixed during bundle adjustment. It is
  // expected for rig input under both settings tested below.
  const Args rigRefine{"--GlobalMapper.ba_refine_sensor_from_rig", "0",
                       "--GlobalMapper.ba_refine_focal_length", "0",
                       "--GlobalMapper.ba_refine_principal_point", "0",
                       "--GlobalMapper.ba_refine_extra_params", "0"};
  // Expected for rig input only while the spherical maximum setting is off; switching it on drops
  // these two options and keeps the refinement ones.
  const Args tracks{"--GlobalMapper.track_required_tracks_per_view", "1000",
                    "--GlobalMapper.track_min_num_views_per_track", "4"};
  // Added for mixed flat input and absent for still images, the same split by kind as the feature
  // sensitivity options.
  const Args video{"--GlobalMapper.min_num_matches", "20", "--GlobalMapper.ra_max_rotation_error_deg",
                   "5", "--GlobalMapper.max_normalized_reproj_error", "0.005",
                   "--GlobalMapper.min_tri_angle_deg", "1.5", "--GlobalMapper.ba_num_iterations", "5"};
  EXPECT_EQ(globalMapperArguments(db, flat(ColmapFlatInputKind::images), out, runner), globalHead);
  EXPECT_EQ(globalMapperArguments(db, flat(ColmapFlatInputKind::mixed), out, runner),
            joined(globalHead, video));
  EXPECT_EQ(globalMapperArguments(db, rig(), out, runner), joined(joined(globalHead, rigRefine), tracks));
  runner.sphericalColmapMaxEnabled = true;
  EXPECT_EQ(globalMapperArguments(db, rig(), out, runner), joined(globalHead, rigRefine));

  const Args mapperHead{"mapper", "--database_path", db.string(), "--image_path", "/w s/SFM/images",
                        "--output_path", out.string(), "--Mapper.ba_use_gpu", "0"};
  // The incremental mapper gets no video options, unlike the global one, and its builder takes no
  // runner settings.
  EXPECT_EQ(mapperArguments(db, flat(ColmapFlatInputKind::videoFrames), out), mapperHead);
  EXPECT_EQ(mapperArguments(db, rig(), out),
            joined(mapperHead, {"--Mapper.ba_refine_sensor_from_rig", "0",
                                "--Mapper.ba_refine_focal_length", "0",
                                "--Mapper.ba_refine_principal_point", "0",
                                "--Mapper.ba_refine_extra_params", "0"}));
  // The output path has a space and a non-ASCII letter, and both must arrive unchanged in a single
  // element.
  EXPECT_EQ(imageUndistorterArguments("/a/in", "/a/m", "/a/ü out"),
            (Args{"image_undistorter", "--image_path", "/a/in", "--input_path", "/a/m",
                  "--output_path", "/a/ü out", "--output_type", "COLMAP", "--max_image_size", "-1"}));
  EXPECT_EQ(rigConfiguratorArguments(db, "/r.json"),
            (Args{"rig_configurator", "--database_path", db.string(), "--rig_config_path", "/r.json"}));
  EXPECT_EQ(viewGraphCalibratorArguments("/d.db"), (Args{"view_graph_calibrator", "--database_path", "/d.db"}));
  EXPECT_EQ(modelConverterArguments("/m", "/o"),
            (Args{"model_converter", "--input_path", "/m", "--output_path", "/o", "--output_type", "TXT"}));
}

// Every list, as COLMAP 4 takes it, is unchanged by the mapping to the 4.x help texts: the lists
// use only option names those texts list. "4" models 4.0's names; "4.1.1" is the help of the
// COLMAP that scripts/build-colmap builds, captured from it, so an option a release renames or
// drops shows here before a real run fails on it.
TEST(ColmapCommandLines, ListsUseOnlyOptionsCOLMAP4Lists) {
  ColmapSfMRunnerSettings runner;
  // The optional settings are switched on, and the video input below has a mask folder and a
  // single camera, so that conditional options also reach the check against the help texts.
  runner.maskInSfMEnabled = true;
  runner.useHighFeatureSensitivity = true;
  auto video = flat(ColmapFlatInputKind::videoFrames, true, true);
  video.maskFolder = "/m";
  const std::filesystem::path out = "/o";
  const std::vector<Args> lists{
      featureExtractorArguments(db, video, runner), featureExtractorArguments(db, rig(), runner),
      matcherArguments(db, video, runner), matcherArguments(db, rig(), runner),
      matcherArguments(db, flat(std::nullopt, false), runner),
      globalMapperArguments(db, rig(), out, runner), globalMapperArguments(db, video, out, runner),
      mapperArguments(db, rig(), out), imageUndistorterArguments("/i", "/m", out),
      rigConfiguratorArguments(db, "/r"), viewGraphCalibratorArguments(db),
      modelConverterArguments("/m", out), matchesImporterArguments(db, "/p"),
      vocabTreeBuilderArguments(db, "/t.bin", 736, 3)};
  for (const std::string version : {"4", "4.1.1"}) {
    for (const auto& list : lists) {
      // With the renames a later 4.x release made, every option is one its help lists.
      const auto help = testing::helpText(version, list.front());
      // Stops the test at once, because a missing help text would say nothing about the options
      // and the comparison below would be meaningless.
      ASSERT_FALSE(help.empty()) << version << " " << list.front();
      // Renaming comes first, and its result is the reference below, because it may change both
      // names and the loop detection value. Comparing with the original list would report those
      // intended changes as failures.
      const auto renamed = renameColmap4Options(list, help);
      EXPECT_EQ(mapColmapArgumentsToHelp(renamed, help), renamed) << version << " " << list.front();
    }
  }
}

// The thread count is an optional last argument. Left out, it adds nothing; given, it is appended
// after everything else, for flat and rig input alike.
TEST(ColmapCommandLines, ThreadCountsEndTheExtractionAndMatchingLists) {
  ColmapSfMRunnerSettings runner;
  const auto images = flat(ColmapFlatInputKind::images, false);
  auto extraction = featureExtractorArguments(db, images, runner);
  auto matching = matcherArguments(db, images, runner);
  EXPECT_EQ(featureExtractorArguments(db, images, runner, 3),
            joined(extraction, {"--FeatureExtraction.num_threads", "3"}));
  EXPECT_EQ(matcherArguments(db, images, runner, 1),
            joined(matching, {"--FeatureMatching.num_threads", "1"}));
  EXPECT_EQ(matcherArguments(db, rig(), runner, 12),
            joined(matcherArguments(db, rig(), runner), {"--FeatureMatching.num_threads", "12"}));
  // COLMAP 3.8 takes them under its SIFT groups.
  EXPECT_EQ(mapColmapArgumentsToHelp(featureExtractorArguments(db, images, runner, 3),
                                     testing::helpText("3.8", "feature_extractor"))
                .back(),
            "3");
  // Looks only for the renamed option; the list is exhaustive because the input was made with
  // sequential matching off.
  const auto matching38 = mapColmapArgumentsToHelp(matcherArguments(db, images, runner, 2),
                                                   testing::helpText("3.8", "exhaustive_matcher"));
  EXPECT_NE(std::find(matching38.begin(), matching38.end(), "--SiftMatching.num_threads"),
            matching38.end());
}

// Loop detection's vocabulary tree, built from the workspace's own features when COLMAP has none.
TEST(ColmapCommandLines, VocabularyTreeForLoopDetection) {
  // The expected count is 16 words per image, held between 256 and 4096: 46 images give 736, 16 or
  // fewer give 256, and 900 would give 14400 but stop at 4096. A known descriptor count then
  // limits it to one word per 64 descriptors, so 80000 / 64 = 1250 replaces 1280. That limit also
  // overrides the minimum: 100 descriptors leave a single word.
  const struct {
    std::int64_t images;
    // Unset means the number is not known, so only the image count decides.
    std::optional<std::int64_t> descriptors;
    int words;
  } sizes[] = {{0, std::nullopt, 256},    {16, std::nullopt, 256},  {46, std::nullopt, 736},
               {92, std::nullopt, 1472},  {256, std::nullopt, 4096}, {900, std::nullopt, 4096},
               // 46 frames of about 15,000 descriptors; 80 small frames of 1,000.
               {46, 690000, 736},         {80, 80000, 1250},        {3, 100, 1}};
  for (const auto& c : sizes) {
    EXPECT_EQ(vocabTreeWordCount(c.images, c.descriptors), c.words) << c.images;
  }

  // The descriptor cap follows from the word count at 64 per word: 1472 * 64 = 94208.
  const Args builder{"vocab_tree_builder", "--database_path", db.string(), "--vocab_tree_path",
                     "/w s/tree.bin", "--num_visual_words", "1472", "--num_iterations", "20",
                     "--num_rounds", "1", "--max_num_descriptors", "94208"};
  EXPECT_EQ(vocabTreeBuilderArguments(db, "/w s/tree.bin", 1472), builder);
  EXPECT_EQ(vocabTreeBuilderArguments(db, "/w s/tree.bin", 1472, 4), joined(builder, {"--num_threads", "4"}));
  // COLMAP 3.8 builds its own kind of tree and knows neither the rounds, the descriptor cap nor
  // the threads.
  EXPECT_EQ(mapColmapArgumentsToHelp(vocabTreeBuilderArguments(db, "/w s/tree.bin", 1472, 4),
                                     testing::helpText("3.8", "vocab_tree_builder")),
            (Args{"vocab_tree_builder", "--database_path", db.string(), "--vocab_tree_path",
                  "/w s/tree.bin", "--num_visual_words", "1472", "--num_iterations", "20"}));

  // 3.8 draws whole images: 92 frames of 557,672 descriptors hold 94,208 in 16 of them.
  const struct {
    int words;
    // The images drawn must hold 64 descriptors per word at the average per image, rounded up. For
    // 4096 words that is 262144; at 300000 / 20 = 15000 per image it takes 17.5, so 18. With
    // 200000 descriptors it would take 27, which is limited to the 20 there are. With no
    // descriptors there is no average to divide by, and all images are drawn.
    std::int64_t descriptors, images, drawn;
  } draws[] = {{1472, 557672, 92, 16}, {256, 16384, 3, 3}, {4096, 300000, 20, 18}, {4096, 200000, 20, 20}, {256, 0, 5, 5}};
  for (const auto& c : draws) {
    EXPECT_EQ(legacyVocabTreeImageCount(c.words, c.descriptors, c.images), c.drawn) << c.words;
  }
  // The image count is an option 3.8 does list, so the mapping leaves it alone, unlike the
  // descriptor cap above.
  EXPECT_EQ(mapColmapArgumentsToHelp({"vocab_tree_builder", "--max_num_images", "16"},
                                     testing::helpText("3.8", "vocab_tree_builder")),
            (Args{"vocab_tree_builder", "--max_num_images", "16"}));

  ColmapSfMRunnerSettings runner;
  const auto video = matcherArguments(db, flat(ColmapFlatInputKind::videoFrames), runner, 2);
  // True when a list turns loop detection on without naming a tree. Flat video and rig lists both
  // do so, while an exhaustive list has no loop detection at all.
  EXPECT_TRUE(asksLoopDetectionWithoutTree(video));
  EXPECT_TRUE(asksLoopDetectionWithoutTree(matcherArguments(db, rig(), runner)));
  EXPECT_FALSE(asksLoopDetectionWithoutTree(matcherArguments(db, flat(std::nullopt, false), runner)));
  // The tree path is appended at the end, after the thread count, and once it is there the list no
  // longer asks for a tree.
  const auto withTree = withVocabTree(video, "/w s/tree.bin");
  EXPECT_EQ(withTree, joined(video, {"--SequentialMatching.vocab_tree_path", "/w s/tree.bin"}));
  EXPECT_FALSE(asksLoopDetectionWithoutTree(withTree));
  // With a tree, neither a 4.x built without downloads nor 3.8 switches loop detection off.
  const auto loopValue = [](const Args& list) {
    // Returns the element after the option name, so the list must contain that option.
    return *(std::find(list.begin(), list.end(), "--SequentialMatching.loop_detection") + 1);
  };
  EXPECT_EQ(loopValue(renameColmap4Options(withTree, testing::helpText("4.1.1", "sequential_matcher"))), "1");
  // The same list without a tree path shows the contrast: here loop detection is switched off.
  EXPECT_EQ(loopValue(renameColmap4Options(video, testing::helpText("4.1.1", "sequential_matcher"))), "0");
  EXPECT_EQ(loopValue(mapColmapArgumentsToHelp(withTree, testing::helpText("3.8", "sequential_matcher"))), "1");
}

TEST(ColmapHelpCatalog, RenamesWhatALater4xReleaseCallsOtherwise) {
  const Args list{"global_mapper", "--GlobalMapper.ba_refine_sensor_from_rig", "0",
                  "--GlobalMapper.ba_refine_focal_length", "0"};
  // The two invented help texts differ only in the name of the sensor option, so any difference in
  // the results comes from that one line.
  const std::string later = "  --GlobalMapper.refine_sensor_from_rig arg (=1)\n"
                            "  --GlobalMapper.ba_refine_focal_length arg (=1)\n";
  const std::string earlier = "  --GlobalMapper.ba_refine_sensor_from_rig arg (=1)\n"
                              "  --GlobalMapper.ba_refine_focal_length arg (=1)\n";
  // Only the name that the help no longer lists is replaced; its value and the option that kept
  // its name stay as they were.
  EXPECT_EQ(renameColmap4Options(list, later),
            (Args{"global_mapper", "--GlobalMapper.refine_sensor_from_rig", "0",
                  "--GlobalMapper.ba_refine_focal_length", "0"}));
  EXPECT_EQ(renameColmap4Options(list, earlier), list);
  EXPECT_EQ(renameColmap4Options(list, ""), list);  // neither listed: left for COLMAP to judge

  // A 4.x built without downloads has no default vocabulary tree: loop detection goes off.
  const Args loop{"sequential_matcher", "--SequentialMatching.loop_detection", "1",
                  "--SequentialMatching.overlap", "35"};
  // Loop detection counts as such an option although its name stays the same, because its value
  // may have to change once the help is known.
  EXPECT_TRUE(mentionsRenamedColmap4Option(loop));
  // Element 2 is the loop detection value. The help shows no default after the tree option, so it
  // becomes 0; the next case shows a default in parentheses, and the value stays 1.
  EXPECT_EQ(renameColmap4Options(loop, "  --SequentialMatching.loop_detection arg (=0)\n"
                                       "  --SequentialMatching.vocab_tree_path arg\n")[2],
            "0");
  EXPECT_EQ(renameColmap4Options(loop, "  --SequentialMatching.vocab_tree_path arg (=tree.bin)\n")[2],
            "1");

  // The catalog asks a 4.x command for its help only when its list holds such an option.
  std::vector<std::string> asked;
  // A call without a command asks for the general help and is recorded as an empty string. The
  // general text is that of a 4.x release, while any subcommand answers with the renamed option.
  ColmapHelpCatalog catalog([&](const std::optional<std::string>& command, const std::filesystem::path&) {
    asked.push_back(command.value_or(""));
    return std::optional(command ? later : testing::helpText("4", "colmap"));
  });
  EXPECT_EQ(catalog.adaptedArguments(list, "/g")[1], "--GlobalMapper.refine_sensor_from_rig");
  const Args mapper{"mapper", "--Mapper.ba_refine_sensor_from_rig", "0"};
  EXPECT_EQ(catalog.adaptedArguments(mapper, "/g"), mapper);
  // Two lists were adapted, but the general help was asked for once and then reused. The mapper
  // list holds no option that may be renamed, so its own help was never requested.
  EXPECT_EQ(asked, (std::vector<std::string>{"", "global_mapper"}));
}

TEST(ColmapCommandLines, MappedForCOLMAP38) {
  ColmapSfMRunnerSettings runner;
  runner.useHighFeatureSensitivity = true;
  const auto help = [](const std::string& command) { return testing::helpText("3.8", command); };
  const auto video = flat(ColmapFlatInputKind::videoFrames, true, true);
  EXPECT_EQ(mapColmapArgumentsToHelp(featureExtractorArguments(db, video, runner), help("feature_extractor")),
            (Args{"feature_extractor", "--database_path", db.string(), "--image_path",
                  "/w s/SFM/images", "--ImageReader.camera_model", "SIMPLE_RADIAL",
                  "--SiftExtraction.use_gpu", "0", "--ImageReader.single_camera", "1",
                  "--SiftExtraction.max_num_features", "16384", "--SiftExtraction.peak_threshold",
                  "0.003"}));
  // In 3.8 the feature matching and two-view geometry options all belong to the SIFT matching
  // group. Only the prefixes change; order and values are those of the quality group above.
  const Args quality38{"--SiftMatching.guided_matching", "1", "--SiftMatching.max_num_matches",
                       "65536", "--SiftMatching.max_ratio", "0.72", "--SiftMatching.max_distance",
                       "0.60", "--SiftMatching.cross_check", "1", "--SiftMatching.max_error", "2.0",
                       "--SiftMatching.min_num_inliers", "60", "--SiftMatching.min_inlier_ratio",
                       "0.40", "--SiftMatching.confidence", "0.9999",
                       "--SiftMatching.max_num_trials", "20000"};
  // Loop detection stays off: 3.8 has no default vocabulary tree.
  EXPECT_EQ(mapColmapArgumentsToHelp(matcherArguments(db, video, runner), help("sequential_matcher")),
            joined(joined(Args{"sequential_matcher", "--database_path", db.string(),
                               "--SiftMatching.use_gpu", "0"},
                              quality38),
                   {"--SequentialMatching.loop_detection", "0",
                    "--SequentialMatching.loop_detection_period", "20",
                    "--SequentialMatching.loop_detection_num_images", "30",
                    "--SequentialMatching.loop_detection_num_nearest_neighbors", "1",
                    "--SequentialMatching.overlap", "35", "--SequentialMatching.quadratic_overlap",
                    "1"}));
  auto withTree = matcherArguments(db, video, runner);
  withTree.insert(withTree.end(), {"--SequentialMatching.vocab_tree_path", "/tree.bin"});
  // Element 26 is the loop detection value: five elements of head, twenty of quality options, then
  // the option name at 25. With a tree path in the list it stays 1.
  EXPECT_EQ(mapColmapArgumentsToHelp(withTree, help("sequential_matcher"))[26], "1");
  EXPECT_EQ(mapColmapArgumentsToHelp(matcherArguments(db, flat(std::nullopt, false), runner),
                                     help("exhaustive_matcher")),
            joined(Args{"exhaustive_matcher", "--database_path", db.string(), "--SiftMatching.use_gpu", "0"},
                   quality38));
  const std::filesystem::path out = "/o";
  // Options that the 3.8 help does not list are removed together with their values, here the GPU
  // switch and the sensor refinement.
  EXPECT_EQ(mapColmapArgumentsToHelp(mapperArguments(db, rig(), out), help("mapper")),
            (Args{"mapper", "--database_path", db.string(), "--image_path", "/w s/SFM/images",
                  "--output_path", "/o", "--Mapper.ba_refine_focal_length", "0",
                  "--Mapper.ba_refine_principal_point", "0", "--Mapper.ba_refine_extra_params", "0"}));
  EXPECT_EQ(mapColmapArgumentsToHelp(matchesImporterArguments(db, "/p.txt"), help("matches_importer")),
            (Args{"matches_importer", "--database_path", db.string(), "--match_list_path", "/p.txt",
                  "--match_type", "pairs", "--SiftMatching.use_gpu", "0"}));
  // use_gpu is passed even when the list had none.
  EXPECT_EQ(mapColmapArgumentsToHelp({"feature_extractor", "--image_path", "/i"}, help("feature_extractor")),
            (Args{"feature_extractor", "--image_path", "/i", "--SiftExtraction.use_gpu", "0"}));
  // These two subcommands pass through unchanged, so the GPU option is not added to every list.
  for (const auto& list : {imageUndistorterArguments("/i", "/m", out), modelConverterArguments("/m", out)}) {
    EXPECT_EQ(mapColmapArgumentsToHelp(list, help(list.front())), list);
  }
}

// Runs the same calls against an old and a new release and counts the probes, showing both when a
// list is mapped and that each help text is fetched once per program.
TEST(ColmapHelpCatalog, MapsOnlyBefore4AndProbesEachTextOnce) {
  for (const std::string version : {"3.8", "4"}) {
    int probes = 0;
    ColmapHelpCatalog catalog([&](const std::optional<std::string>& command, const std::filesystem::path&) {
      ++probes;
      return std::optional(testing::helpText(version, command.value_or("colmap")));
    });
    ColmapSfMRunnerSettings runner;
    const auto list = matcherArguments(db, flat(ColmapFlatInputKind::images, false), runner);
    const auto adapted = catalog.adaptedArguments(list, "/g");
    // Repeated only for the probe count: the second call must be answered from the texts already
    // held.
    catalog.adaptedArguments(list, "/g");
    EXPECT_EQ(adapted == list, version == "4");
    EXPECT_EQ(adapted[3], version == "4" ? "--FeatureMatching.use_gpu" : "--SiftMatching.use_gpu");
    EXPECT_EQ(catalog.supportsRigs("/g"), version == "4");
    // Release 4 needs just the general help, since this exhaustive list holds no option that may
    // be renamed. Release 3.8 also needs the subcommand's help to map the list. The rig question
    // is answered from the general text and adds no probe.
    EXPECT_EQ(probes, version == "4" ? 1 : 2);
  }
  // When no help can be obtained, the list is passed on unchanged and rigs count as unsupported.
  ColmapHelpCatalog unknown([](const auto&, const auto&) { return std::optional<std::string>(); });
  const Args list{"mapper", "--Mapper.ba_use_gpu", "0"};
  EXPECT_EQ(unknown.adaptedArguments(list, "/g"), list);
  EXPECT_FALSE(unknown.supportsRigs("/g"));
}

}  // namespace
}  // namespace nimbrel::colmap
