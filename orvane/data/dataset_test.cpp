/*
 * Tests dataset loading from folder to Dataset, and the path, mask, subsampling and split helpers
 * on their own. The tests that compare whole formats share one generated scene, written on first
 * use, so none of them may change it. The others build a small dataset in their own temporary
 * folder, load it, and compare the views together with the exact text of warnings, errors or the
 * line on the starting model. The pictures in those small datasets can be empty files, since
 * loading succeeds without their content.
 */
#include "orvane/data/dataset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "orvane/data/ply.h"
#include "orvane/data/test_support.h"
#include "orvane/testing/synthetic_dataset.h"
#include "platform/image-decode/budget_wait_test_support.h"

namespace fs = std::filesystem;

namespace orvane {
namespace {

using orvane::testing::errorOf;
using orvane::testing::TempDir;
using orvane::testing::writeFile;

// Throws away the line on the starting model, for tests that look only at the Dataset or at the
// error thrown. Tests of that line call loadDataset with a stream of their own.
Dataset quietLoad(const fs::path& path, const LoadConfig& config = {}) {
  std::ostringstream lines;
  return loadDataset(path, config, lines);
}

// One generated scene per test run, in all three forms, with masks.
const fs::path& generated() {
  // Both statics are set up once, in this order: the folder must exist before the lambda of the
  // second writes the scene into it. Being static, the folder outlasts the single test, so the
  // returned reference stays valid for the tests that follow.
  static const TempDir dir;
  static const bool written = [] {
    synthetic::Options options;
    options.masks = true;
    synthetic::writeAll(synthetic::makeScene(options), dir.path());
    return true;
  }();
  (void)written;
  return dir.path();
}

// Pairs views by index, so both loads must give them in the same order; the name check shows when
// they do not. The ASSERT on the sizes leaves only this helper, and the calling test goes on after
// it.
void expectSameCameras(const Scene& a, const Scene& b, double tol) {
  ASSERT_EQ(a.views.size(), b.views.size());
  for (size_t i = 0; i < a.views.size(); ++i) {
    const Camera &x = a.views[i].camera, &y = b.views[i].camera;
    EXPECT_EQ(a.views[i].image.name(), b.views[i].image.name());
    EXPECT_NEAR(x.fovX, y.fovX, tol);
    EXPECT_NEAR(x.fovY, y.fovY, tol);
    EXPECT_NEAR(x.cx, y.cx, tol);
    EXPECT_NEAR(x.cy, y.cy, tol);
    EXPECT_NEAR(x.position.x, y.position.x, tol);
    EXPECT_NEAR(x.position.y, y.position.y, tol);
    EXPECT_NEAR(x.position.z, y.position.z, tol);
    // q and -q are the same rotation.
    const float sign = x.rotation[0] * y.rotation[0] + x.rotation[1] * y.rotation[1] +
                                   x.rotation[2] * y.rotation[2] + x.rotation[3] * y.rotation[3] < 0
                           ? -1.0f
                           : 1.0f;
    // With x = (1, 0, 0, 0) and y = (-1, 0, 0, 0) the dot product is -1, so y is negated before
    // the comparison and the two count as equal.
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(x.rotation[k], sign * y.rotation[k], tol) << i;
  }
}

TEST(LoadDataset, ThreeFormsOfOneSceneGiveTheSameCameras) {
  const Dataset binary = quietLoad(generated() / "colmap-binary");
  const Dataset text = quietLoad(generated() / "colmap-text");
  const Dataset nerf = quietLoad(generated() / "nerfstudio");
  ASSERT_EQ(binary.train.views.size(), 16u);
  EXPECT_EQ(binary.name, "colmap-binary");
  EXPECT_FALSE(binary.eval);
  EXPECT_TRUE(binary.warnings.empty());
  expectSameCameras(binary.train, text.train, 1e-6);
  expectSameCameras(binary.train, nerf.train, 1e-5);
  ASSERT_TRUE(binary.points && text.points);
  EXPECT_EQ(binary.points->xyz.size(), 6000u);
  // Compared with == and no tolerance: the text form must carry enough digits to give back the
  // very same values as the binary one.
  EXPECT_EQ(binary.points->xyz, text.points->xyz);
  EXPECT_EQ(binary.points->shDc, text.points->shDc);
  EXPECT_FALSE(nerf.points);
  // Masks were found, so the alpha mode follows them.
  for (const Dataset* d : {&binary, &nerf}) {
    // Index 3 is the fourth view in name order, and the frame names count from 1, hence
    // frame_0004.
    const LoadImageRef& ref = d->train.views[3].image;
    ASSERT_TRUE(ref.mask);
    EXPECT_EQ(ref.mask->filename(), "frame_0004.png");
    EXPECT_EQ(ref.image.parent_path().filename(), "images");
    EXPECT_EQ(ref.alphaMode, AlphaMode::masked);
    EXPECT_EQ(ref.maxResolution, 1920u);
  }
}

// Our text reader against COLMAP's own text writer, when COLMAP is installed.
TEST(LoadDataset, ColmapConvertedModelLoadsLikeOurs) {
  // The shell's exit status is non-zero when the command is not found, and the test is then
  // skipped, not failed.
  if (std::system("command -v colmap >/dev/null 2>&1") != 0) GTEST_SKIP() << "colmap not installed";
  TempDir dir;
  fs::create_directories(dir / "scene" / "sparse" / "0");
  // The converter writes only the model files, so the pictures come in through a folder link,
  // which the scan follows.
  fs::create_directory_symlink(generated() / "colmap-binary" / "images", dir / "scene" / "images");
  const std::string command = "colmap model_converter --input_path '" +
                              (generated() / "colmap-binary" / "sparse" / "0").string() + "' --output_path '" +
                              (dir / "scene" / "sparse" / "0").string() + "' --output_type TXT >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const Dataset ours = quietLoad(generated() / "colmap-binary");
  const Dataset theirs = quietLoad(dir / "scene");
  expectSameCameras(ours.train, theirs.train, 1e-6);
  // Only the number of points is compared, so the order and the rounding of the converted file do
  // not matter here.
  ASSERT_TRUE(theirs.points);
  EXPECT_EQ(theirs.points->xyz.size(), ours.points->xyz.size());
}

TEST(LoadDataset, FrameSubsamplingAndEvaluationSplit) {
  // Names each view after its index, so the expected strings read as lists of the indices kept.
  auto views = [](size_t n) {
    std::vector<SceneView> out(n);
    for (size_t i = 0; i < n; ++i) out[i].image.image = std::to_string(i);
    return out;
  };
  auto names = [](const std::vector<SceneView>& v) {
    std::string out;
    for (const auto& s : v) out += s.image.image.string() + " ";
    return out;
  };
  struct Case {
    size_t count;
    std::optional<uint32_t> subsample;
    std::optional<uint64_t> maxFrames;
    std::string expected;
  };
  // The first case steps by 2 through 0 2 4 6 8 and stops after three. The second has a limit of 0
  // and still keeps one view, since the first is taken before the limit counts. In the third a
  // step of 0 acts as 1.
  const Case cases[] = {
      {10, 2, 3, "0 2 4 "}, {10, std::nullopt, 0, "0 "}, {5, 0, std::nullopt, "0 1 2 3 4 "},
      {7, 3, std::nullopt, "0 3 6 "}, {3, std::nullopt, 2, "0 1 "}};
  for (const Case& c : cases) {
    LoadConfig config;
    config.subsampleFrames = c.subsample;
    config.maxFrames = c.maxFrames;
    EXPECT_EQ(names(subsampleFrames(views(c.count), config)), c.expected);
  }
  LoadConfig config;
  // Of indices 0 to 19, the multiples of 8 are 0, 8 and 16. These three go to evaluation and the
  // other 17 stay for training.
  config.evalSplitEvery = 8;
  Dataset d;
  splitEvaluation(views(20), config, d);
  ASSERT_TRUE(d.eval);
  EXPECT_EQ(names(d.eval->views), "0 8 16 ");
  EXPECT_EQ(d.train.views.size(), 17u);
  config.evalSplitEvery = 0;  // no split rather than a division by zero
  Dataset none;
  splitEvaluation(views(4), config, none);
  EXPECT_FALSE(none.eval);
  EXPECT_EQ(none.train.views.size(), 4u);

  // Each index is a multiple of 1, so the split sends all views to evaluation. The load must then
  // refuse the dataset, as there is nothing left to train on.
  LoadConfig everyView;
  everyView.evalSplitEvery = 1;
  EXPECT_EQ(errorOf([&] { quietLoad(generated() / "colmap-text", everyView); }), "Dataset has no training views");
}

TEST(PathMatching, SuffixRules) {
  struct Case {
    const char* path;
    const char* suffix;
    bool plain, component;
  };
  // "01.jpg" ends with "1.jpg" as text, but the character before the suffix is a 0 and no
  // separator, so only the plain test matches. A path equal to its suffix passes both, since the
  // suffix then starts at the very beginning.
  const Case cases[] = {
      {"/d/images/1.jpg", "1.jpg", true, true},         {"/d/images/01.jpg", "1.jpg", true, false},
      {"/d/images/IMAGE01.JPG", "1.jpg", true, false},  {"/d/Images/Sub/A.JPG", "sub/a.jpg", true, true},
      {"/d/sparse/0/cameras.bin", "cameras.bin", true, true}, {"1.jpg", "1.jpg", true, true},
      {"/d/a.jpg", "b.jpg", false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(endsWithPath(c.path, c.suffix), c.plain) << c.path;
    EXPECT_EQ(endsWithPathComponent(c.path, c.suffix), c.component) << c.path;
  }
}

TEST(FindMask, NamesInAMasksFolder) {
  const fs::path image = "/d/images/Frame.jpg";
  for (const char* mask : {"/d/masks/frame.png", "/d/masks/frame.jpg.png", "/d/Masks/FRAME.mask.png"}) {
    // other/frame.png has the right stem and comes before the mask, so a lookup that ignored the
    // folder name would return it instead.
    const std::vector<fs::path> files = {"/d/images/Frame.jpg", "/d/other/frame.png", mask};
    ASSERT_TRUE(findMask(files, image, "/d")) << mask;
    EXPECT_EQ(*findMask(files, image, "/d"), fs::path(mask));
  }
  // The first file is in the right folder with a different stem, the second has the right stem in
  // a folder called mask, not masks.
  EXPECT_FALSE(findMask({"/d/masks/frame2.png", "/d/mask/frame.png"}, image, "/d"));
  // A dataset kept below a folder named masks still finds only its own masks folder.
  EXPECT_FALSE(findMask({"/x/masks/d/images/frame.png"}, "/x/masks/d/images/frame.jpg", "/x/masks/d"));
}

// A small COLMAP text dataset whose image files are empty stand-ins.
void writeTextModel(const fs::path& root, const std::vector<std::string>& imageNames,
                    const std::vector<std::string>& files) {
  // Camera 1 is 100 by 50 pixels with both focal lengths 80 and its principal point in the middle,
  // at (50, 25).
  writeFile(root / "sparse/0/cameras.txt", "1 PINHOLE 100 50 80 80 50 25\n");
  std::string images;
  for (size_t i = 0; i < imageNames.size(); ++i) {
    // The fields are image id, rotation quaternion, translation, camera id and name. The second
    // newline leaves an empty line for the 2D points, which the format expects after each image
    // line; without it the next image would be taken for points.
    images += std::to_string(i + 1) + " 1 0 0 0 0 0 0 1 " + imageNames[i] + "\n\n";
  }
  writeFile(root / "sparse/0/images.txt", images);
  for (const auto& f : files) writeFile(root / f, "");
}

TEST(LoadDataset, ImageLookupNeedsAPathBoundary) {
  TempDir dir;
  // images/01.jpg sorts before images/1.jpg, so a plain text match would pick the wrong picture
  // for 1.jpg. For 2.jpg there is only image02.jpg, which matches inside a name and so does not
  // count.
  writeTextModel(dir.path(), {"1.jpg", "2.jpg", "3.jpg"},
                 {"images/01.jpg", "images/1.jpg", "images/image02.jpg", "masks/3.jpg", "images/sub/3.jpg"});
  const Dataset d = quietLoad(dir.path());
  ASSERT_EQ(d.train.views.size(), 2u);
  EXPECT_EQ(d.train.views[0].image.image, dir / "images/1.jpg");
  EXPECT_EQ(d.train.views[1].image.image, dir / "images/sub/3.jpg");
  EXPECT_EQ(d.warnings, (std::vector<std::string>{"Skipped missing image: 2.jpg"}));
  // writeTextModel writes no points file, so points stays unset. An existing file without points
  // gives a set but empty value instead, as WarningsAndSortedNames checks.
  EXPECT_FALSE(d.points);
}

// A picture that is there but is no regular file (a FIFO, which would hold the run for ever, or a
// folder named like a picture) is skipped for what it is, not as missing.
TEST(LoadDataset, APictureThatIsNoRegularFileIsNamedSo) {
  TempDir dir;
  writeTextModel(dir.path(), {"1.jpg", "2.jpg", "3.jpg", "frame_0001.png"}, {"images/1.jpg"});
  // mkfifo makes no parent folders; images is already there because writeTextModel has put 1.jpg
  // into it.
  ASSERT_EQ(::mkfifo((dir / "images/2.jpg").c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "images/frame_0001.png");
  const Dataset d = quietLoad(dir.path());
  ASSERT_EQ(d.train.views.size(), 1u);
  EXPECT_EQ(d.warnings, (std::vector<std::string>{"Skipped image that is a FIFO (a named pipe): 2.jpg",
                                                  "Skipped missing image: 3.jpg",
                                                  "Skipped image that is a folder: frame_0001.png"}));
}

TEST(LoadDataset, WarningsAndSortedNames) {
  TempDir dir;
  writeFile(dir / "sparse/0/cameras.txt", "1 PINHOLE 100 50 80 80 50 25\n");
  // Image 2 names camera 7, which cameras.txt lacks, so a.jpg is dropped although its picture
  // exists. The other two are listed with b.jpg first, so finding B.jpg in front shows that the
  // views were sorted.
  writeFile(dir / "sparse/0/images.txt", "1 1 0 0 0 0 0 0 1 b.jpg\n\n2 1 0 0 0 0 0 0 7 a.jpg\n\n3 1 0 0 0 0 0 0 1 B.jpg\n\n");
  for (const char* f : {"img/a.jpg", "img/b.jpg", "img/B.jpg"}) writeFile(dir / f, "");
  writeFile(dir / "sparse/0/points3D.txt", "# no points\n");
  std::ostringstream lines;
  const Dataset d = loadDataset(dir.path(), {}, lines);
  EXPECT_EQ(lines.str(), "Using COLMAP points for initialization (0 points)\n");
  EXPECT_EQ(d.warnings, (std::vector<std::string>{"Image references missing camera: a.jpg"}));
  ASSERT_EQ(d.train.views.size(), 2u);
  EXPECT_EQ(d.train.views[0].image.name(), "B.jpg");  // byte order: upper case first
  EXPECT_EQ(d.train.views[0].image.alphaMode, AlphaMode::transparent);
  ASSERT_TRUE(d.points);
  EXPECT_TRUE(d.points->xyz.empty());
}

// The steps build on one folder and their order matters: missing, empty, unrecognised, complete,
// then without its images file.
TEST(LoadDataset, DetectionAndSourceErrors) {
  TempDir dir;
  EXPECT_EQ(errorOf([&] { quietLoad(dir / "nope"); }), "Source does not exist: " + (dir / "nope").string());
  EXPECT_EQ(errorOf([&] { quietLoad(dir.path()); }), "No files found in source: " + dir.path().string());
  writeFile(dir / "notes.txt", "x");
  EXPECT_EQ(errorOf([&] { quietLoad(dir.path()); }), "Format not recognized: expected COLMAP or Nerfstudio dataset");
  // COLMAP wins over a transforms file.
  writeTextModel(dir.path(), {"a.jpg"}, {"images/a.jpg"});
  // This text would fail to parse, so a load that succeeds shows the transforms file was not used.
  writeFile(dir / "transforms.json", "not json");
  EXPECT_EQ(quietLoad(dir.path()).train.views.size(), 1u);
  // cameras.txt alone still marks the dataset as COLMAP, so the missing images file is an error
  // and the load does not fall back to transforms.json.
  fs::remove(dir / "sparse/0/images.txt");
  EXPECT_EQ(errorOf([&] { quietLoad(dir.path()); }), "COLMAP images file not found");
}

// Folder-name exclusions apply below the dataset root, not to where the dataset is kept.
TEST(LoadDataset, ExclusionsAreRelativeToTheRoot) {
  TempDir dir;
  const fs::path root = dir / "exports" / "garden_exports" / "garden";
  writeTextModel(root, {"a.jpg"}, {"images/a.jpg"});
  SplatData one;
  one.transforms = {1, 2, 3, 1, 0, 0, 0, 0, 0, 0};
  one.sh = {0, 0, 0};
  one.opacity = {0};
  writeSplatToPly(root / "a.ply", one);
  // Without a PLY named init, the last in path order is chosen. This file and the next two all
  // sort after a.ply, so each would win if the scan let it through.
  writeSplatToPly(root / "exports" / "z.ply", one);
  writeSplatToPly(root / "run_exports" / "z.ply", one);
  writeSplatToPly(root / "orvane_z.ply", one);
  // An empty binary cameras file that the scan must leave out as well; the single view expected
  // below has to come from the text model.
  writeFile(root / "exports" / "sparse/0/cameras.bin", "");
  std::ostringstream lines;
  const Dataset d = loadDataset(root, {}, lines);
  EXPECT_EQ(lines.str(), "Using init PLY \"" + (root / "a.ply").string() + "\"\n");
  EXPECT_EQ(d.train.views.size(), 1u);
  ASSERT_TRUE(d.initSplats);
  EXPECT_EQ(d.name, "garden");
}

TEST(LoadDataset, InitPlyChoice) {
  TempDir dir;
  writeTextModel(dir.path(), {"a.jpg"}, {"images/a.jpg"});
  SplatData model;
  for (float x : {1.0f, 2.0f, 3.0f}) {
    model.transforms.insert(model.transforms.end(), {x, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    model.sh.insert(model.sh.end(), {0, 0, 0});
    model.opacity.push_back(0);
  }
  writeSplatToPly(dir / "b" / "z.ply", model);
  writeSplatToPly(dir / "a" / "y.PLY", model);
  LoadConfig config;
  // Three records at a step of 2 leave one. Frames are counted differently: subsampleFrames would
  // keep two of three views, 0 and 2.
  config.subsamplePoints = 2;
  Dataset d = quietLoad(dir.path(), config);
  ASSERT_TRUE(d.initSplats);
  EXPECT_EQ(d.initSplats->count(), 1u);  // b/z.ply, the last in path order, every 2nd record
  // a/INIT.ply sorts before b/z.ply and is still chosen, so the name goes before path order and
  // its case does not matter. This load sets no subsamplePoints, so all three records stay.
  writeSplatToPly(dir / "a" / "INIT.ply", model);
  std::ostringstream again;
  d = loadDataset(dir.path(), {}, again);
  EXPECT_EQ(again.str(), "Using init PLY \"" + (dir / "a" / "INIT.ply").string() + "\"\n");
  EXPECT_EQ(d.initSplats->count(), 3u);
}

// The start PLY a Nerfstudio file names is the PLY the dataset's own choice loads: read once, not
// by both. A PLY it names that the choice passes over is still read (and may refuse the dataset).
TEST(LoadDataset, TheNerfstudioStartPlyIsReadOnce) {
  TempDir dir;
  writeFile(dir / "images" / "a.png", "");
  const std::string frame = R"({"file_path":"images/a.png","transform_matrix":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
  const std::string transforms = R"({"w":64,"h":48,"fl_x":50,"ply_file_path":"sparse_pc.ply","frames":[)" + frame + "]}";
  writeFile(dir / "transforms.json", transforms);
  SplatData model;
  // Even at one byte a record, 20000 records are more than kCountingSlack, so reading the file a
  // second time would break the limit below.
  for (int i = 0; i < 20000; ++i) {
    model.transforms.insert(model.transforms.end(), {float(i), 0, 0, 1, 0, 0, 0, 0, 0, 0});
    model.sh.insert(model.sh.end(), {0, 0, 0});
    model.opacity.push_back(0);
  }
  writeSplatToPly(dir / "sparse_pc.ply", model);
  const uint64_t plyBytes = fs::file_size(dir / "sparse_pc.ply");
  // Taken right before the load, so that only the difference counts and earlier reads drop out.
  const uint64_t before = imagedecode::testing::bytesReadByThisThread();
  const Dataset d = quietLoad(dir.path());
  const uint64_t read = imagedecode::testing::bytesReadByThisThread() - before;
  ASSERT_TRUE(d.initSplats);
  EXPECT_EQ(d.initSplats->count(), 20000u);
  constexpr uint64_t kCountingSlack = 16384;  // the transforms file and what the process reads beside
  EXPECT_LE(read, plyBytes + kCountingSlack) << "of " << plyBytes;

  // The valid init.ply becomes the dataset's choice and sparse_pc.ply is passed over. The error
  // must therefore come from reading the PLY that transforms.json names, not from the one chosen.
  writeFile(dir / "init.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                              "property float z\nend_header\n1 2 3\n");
  writeFile(dir / "sparse_pc.ply", "not a ply");
  EXPECT_EQ(errorOf([&] { quietLoad(dir.path()); }), "PLY file " + (dir / "sparse_pc.ply").string() + ": Not a PLY file");
}

TEST(LoadDataset, LinkCyclesEndAndFilesAppearOnce) {
  TempDir dir;
  writeTextModel(dir.path(), {"a.jpg"}, {"images/a.jpg"});
  // This link leads back to the root, and the next one gives the images folder a second path.
  // Followed blindly, the first would never end and the second would list a.jpg twice.
  fs::create_directory_symlink(dir.path(), dir / "images" / "loop");
  fs::create_directory_symlink(dir / "images", dir / "again");
  const auto files = scanDatasetFiles(dir.path());
  EXPECT_EQ(files.size(), 3u);  // cameras.txt, images.txt, a.jpg
  // The view is found whichever of the two paths to the images folder the scan kept, since a.jpg
  // is a whole component in both.
  EXPECT_EQ(quietLoad(dir.path()).train.views.size(), 1u);
}

}  // namespace
}  // namespace orvane
