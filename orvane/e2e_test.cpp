// Whole training runs of the built trainer on the OpenCL device (PoCL on a machine without a GPU):
// the synthetic scene in its three dataset forms, the held-out quality of a long run, the final
// PLY against the run's last progress line, and the argument list the desktop app builds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/data/initial_splats.h"
#include "orvane/data/ply.h"
#include "orvane/data/test_support.h"
#include "orvane/testing/single_worker_environment.h"
#include "orvane/testing/synthetic_dataset.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using orvane::testing::singleWorkerEnvironment;
using orvane::testing::TempDir;

struct TrainerRun {
  int status = -1;
  std::vector<std::string> lines;  // standard output
  std::string err;
};

// Runs the trainer to its end with standard output and standard error in files, in this process's
// environment or in `environment` when given.
TrainerRun runOrvane(const std::vector<std::string>& args, const fs::path& folder,
                     const std::vector<std::string>* environment = nullptr) {
  const std::string exe = std::string(NIMBREL_BIN_DIR) + "/orvane";
  const fs::path out = folder / "stdout.txt", err = folder / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  TrainerRun run;
  std::vector<char*> envp;
  if (environment) {
    for (const std::string& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  const int spawned =
      posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::istringstream text(orvane::testing::readFile(out));
  for (std::string line; std::getline(text, line);) run.lines.push_back(line);
  run.err = orvane::testing::readFile(err);
  return run;
}

// The synthetic scene at 256 x 192 (the generator's framing at that size) or another size.
synthetic::Scene scene(std::uint32_t width, std::uint32_t height) {
  synthetic::Options o;
  o.width = width;
  o.height = height;
  o.focal = synthetic::Options{}.focal * width / synthetic::Options{}.width;
  return synthetic::makeScene(o);
}

struct IterLine {
  std::uint64_t iter = 0, splats = 0;
};

std::vector<IterLine> iterLines(const TrainerRun& run) {
  std::vector<IterLine> found;
  const std::regex form(R"(Iter ([0-9]+)(?: \(LOD [0-9]+/[0-9]+\))?: loss [^,]+, visible [0-9]+, splats ([0-9]+), elapsed [0-9]+s)");
  for (const std::string& line : run.lines) {
    std::smatch m;
    if (std::regex_match(line, m, form)) found.push_back({std::stoull(m[1]), std::stoull(m[2])});
  }
  return found;
}

// The PSNR of every "Eval iter" line, in order.
std::vector<double> evalPsnrs(const TrainerRun& run) {
  std::vector<double> found;
  const std::regex form(R"(Eval iter [0-9]+: PSNR ([^,]+), SSIM (.+))");
  for (const std::string& line : run.lines) {
    std::smatch m;
    if (std::regex_match(line, m, form)) found.push_back(std::stod(m[1]));
  }
  return found;
}

std::size_t countPrefix(const TrainerRun& run, const std::string& prefix) {
  return std::size_t(std::count_if(run.lines.begin(), run.lines.end(),
                                   [&](const std::string& l) { return l.starts_with(prefix); }));
}

std::string dump(const TrainerRun& run) {
  std::string all;
  for (const std::string& l : run.lines) all += l + "\n";
  return all + run.err;
}

// The last "Exported" line's file.
fs::path lastExport(const TrainerRun& run) {
  for (auto it = run.lines.rbegin(); it != run.lines.rend(); ++it)
    if (it->starts_with("Exported \"")) return it->substr(10, it->size() - 11);
  return {};
}

// A finished run: status 0, "Done training" last, nothing on standard error, and a final PLY that
// holds the splat count of the last "Iter" line at the expected SH degree.
void expectFinishedRun(const TrainerRun& run, std::uint32_t shDegree) {
  ASSERT_EQ(run.status, 0) << dump(run);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "Done training");
  EXPECT_EQ(run.err, "");
  const std::vector<IterLine> iters = iterLines(run);
  ASSERT_FALSE(iters.empty());
  const fs::path ply = lastExport(run);
  ASSERT_FALSE(ply.empty()) << dump(run);
  const orvane::SplatData model = orvane::loadSplatFromPly(ply);
  EXPECT_EQ(model.count(), iters.back().splats);
  EXPECT_EQ(model.shDegree, shDegree);
  for (float v : model.transforms) ASSERT_TRUE(std::isfinite(v));
}

// Settings of the long run, shared with scripts/demo: the defaults suit runs of thousands of steps;
// in 500 the scales must grow faster to cover what the sparse points leave open (the far ground),
// and refinement must add splats sooner to carry the checkered textures.
#define ORVANE_E2E_LONG_RUN_OPTIONS                                                                  \
  "--lr-mean", "1e-4", "--lr-coeffs-dc", "0.01", "--lr-opac", "0.05", "--lr-scale", "0.12",          \
      "--lr-scale-end", "0.06", "--refine-every", "40", "--growth-select-fraction", "0.6"

// The long run: 500 steps on the COLMAP binary form at 256 x 192, two held-out views (the first,
// at the end of the camera arc, and the ninth). Learning rates and refinement are set for a run
// this short; the scene is the generator's, untouched. The run has one PoCL worker so that its
// figure is the same on every run (22.8 dB); with two, float sums in changing order gave 21.98 to
// 23.82 dB.
TEST(OrvaneEndToEnd, LongRunReachesTheHeldOutQuality) {
  TempDir dir;
  const fs::path data = dir / "colmap-binary";
  synthetic::writeColmapBinary(scene(256, 192), data);
  const std::vector<std::string> environment = singleWorkerEnvironment();
  const TrainerRun run = runOrvane({data.string(), "--total-train-iters", "500", "--eval-split-every", "8",
                             "--eval-every", "250", "--export-every", "0", "--export-path",
                             (dir / "out").string(), "--eval-save-to-disk", "true", "--sh-degree", "3",
                             ORVANE_E2E_LONG_RUN_OPTIONS},
                            dir.path(), &environment);
  expectFinishedRun(run, 3);
  EXPECT_EQ(countPrefix(run, "Eval render "), 4u);
  const std::vector<double> psnr = evalPsnrs(run);
  ASSERT_EQ(psnr.size(), 2u) << dump(run);
  std::printf("held-out PSNR after 250 steps %.2f dB, after 500 steps %.2f dB, %llu splats\n", psnr[0],
              psnr[1], static_cast<unsigned long long>(iterLines(run).back().splats));
  EXPECT_GE(psnr[1], 22.0);
  EXPECT_TRUE(fs::exists(dir / "out" / "eval_500" / "frame_0001.png"));
  EXPECT_TRUE(fs::exists(dir / "out" / "eval_500" / "frame_0009.png"));
}

// Nerfstudio transforms with the scene's points as the initial splats (a PLY named by
// "ply_file_path"), so both forms start from the same cloud.
void writeNerfstudioWithPoints(const synthetic::Scene& scene, const fs::path& folder) {
  synthetic::writeNerfstudio(scene, folder);
  orvane::SplatData points;
  points.hasScale = points.hasRotation = points.hasOpacity = points.hasColor = true;
  std::vector<float> xyz;
  for (const synthetic::Point& p : scene.points)
    for (int k = 0; k < 3; ++k) xyz.push_back(float(p.xyz[k]));
  const std::vector<float> scales = orvane::computeKnnScales(xyz);
  for (std::size_t i = 0; i < scene.points.size(); ++i) {
    const float t[10] = {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], 1, 0, 0, 0,
                         scales[3 * i], scales[3 * i + 1], scales[3 * i + 2]};
    points.transforms.insert(points.transforms.end(), t, t + 10);
    for (int c = 0; c < 3; ++c) points.sh.push_back((scene.points[i].rgb[c] / 255.0f - 0.5f) / 0.2820948f);
    points.opacity.push_back(0);
  }
  orvane::writeSplatToPly(folder / "points.ply", points);
  std::string json = orvane::testing::readFile(folder / "transforms.json");
  json.insert(json.find('{') + 1, "\n  \"ply_file_path\": \"points.ply\",");
  orvane::testing::writeFile(folder / "transforms.json", json);
}

// The other two dataset forms: about 50 steps each, with an evaluation at the end.
TEST(OrvaneEndToEnd, ColmapTextAndNerfstudioForms) {
  const synthetic::Scene small = scene(128, 96);
  for (const char* form : {"colmap-text", "nerfstudio"}) {
    SCOPED_TRACE(form);
    TempDir dir;
    const fs::path data = dir / form;
    if (std::string(form) == "colmap-text")
      synthetic::writeColmapText(small, data);
    else
      writeNerfstudioWithPoints(small, data);
    const TrainerRun run = runOrvane({data.string(), "--total-train-iters", "50", "--eval-split-every", "8",
                               "--eval-every", "50", "--export-path", (dir / "out").string(), "--sh-degree",
                               "2", "--refine-every", "20"},
                              dir.path());
    expectFinishedRun(run, 2);
    EXPECT_EQ(lastExport(run), dir / "out" / "export_50.ply");
    EXPECT_EQ(countPrefix(run, "Eval render "), 2u);
    const std::vector<double> psnr = evalPsnrs(run);
    ASSERT_EQ(psnr.size(), 1u);
    std::printf("%s: held-out PSNR after 50 steps %.2f dB\n", form, psnr[0]);
    // The initial cloud renders the held-out views at about 10 dB; a camera read in the wrong
    // convention leaves the splats off screen and far below that.
    EXPECT_GT(psnr[0], 11.0);
  }
}

// The argument list the desktop app builds for a run, in its order and forms, with and without its
// optional last pair; a level-of-detail stage makes the run end on the stage's file.
TEST(OrvaneEndToEnd, TheAppsArgumentListIsAccepted) {
  TempDir dir;
  const fs::path data = dir / "orvane-input";
  synthetic::writeColmapBinary(scene(96, 72), data);
  for (bool reduceSecondMoment : {false, true}) {
    SCOPED_TRACE(reduceSecondMoment);
    const fs::path out = dir / (reduceSecondMoment ? "run-b" : "run-a");
    std::vector<std::string> args{
        data.string(), "--total-train-iters", "4", "--eval-every", "50000", "--export-every", "50000",
        "--max-resolution", "1920", "--sh-degree", "3", "--max-splats", "50000", "--refine-every", "100",
        "--lr-mean", "2e-05", "--lr-mean-end", "2e-07", "--mean-noise-weight", "50.0", "--lr-coeffs-dc",
        "0.002", "--lr-coeffs-sh-scale", "10.0", "--lr-opacity", "0.012", "--lr-scale", "0.007",
        "--lr-scale-end", "0.005", "--lr-rotation", "0.002", "--growth-grad-threshold", "0.0025",
        "--growth-select-fraction", "0.25", "--growth-stop-iter", "15000", "--split-at-screen-size", "0.25",
        "--low-opacity-relocate-threshold", "0.1", "--ssim-weight", "0.2", "--scale-decay", "0.002",
        "--aux-loss-time", "0.8", "--match-alpha-weight", "0.1", "--background-color", "0.0,0.0,0.0",
        "--background-noise-strength", "0.1", "--lod-levels", reduceSecondMoment ? "1" : "0",
        "--lod-refine-steps", "2", "--lod-decimation-keep", "50", "--lod-image-scale", "50", "--seed", "42",
        "--export-path", out.string(), "--export-name", "model.ply", "--control-file",
        (out / "orvane-control.txt").string(), "--desktop-friendly", "true", "--align-to-first-camera",
        "true"};
    if (reduceSecondMoment) args.insert(args.end(), {"--reduce-second-moment", "true"});
    ASSERT_EQ(args.size(), reduceSecondMoment ? 77u : 75u);
    const TrainerRun run = runOrvane(args, dir.path());
    expectFinishedRun(run, 3);
    EXPECT_EQ(countPrefix(run, "Desktop friendly mode enabled: lower CPU priority, Metal yield 5ms"), 1u);
    EXPECT_EQ(countPrefix(run, "Export alignment: first training camera frame_0001.png"), 1u);
    EXPECT_TRUE(fs::exists(out / "model.ply"));
    if (reduceSecondMoment) {
      EXPECT_EQ(lastExport(run), out / "model_lod1.ply");
      EXPECT_EQ(countPrefix(run, "LOD 1/1: decimating keep 50%"), 1u);
    } else {
      EXPECT_EQ(lastExport(run), out / "model.ply");
    }
  }
}

}  // namespace
