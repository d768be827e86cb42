#include "app/test-scenes/trained_scene.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "orvane/testing/single_worker_environment.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Runs a program of the build to its end, its output in `log`; the exit status, -1 when it did
// not end normally.
int run(const std::string& program, const std::vector<std::string>& args, const fs::path& log) {
  const std::string exe = std::string(NIMBREL_BIN_DIR) + "/" + program;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // One PoCL worker: the trained scene is then the same scene on every run.
  std::vector<std::string> environment = orvane::testing::singleWorkerEnvironment();
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The first data line of a COLMAP text file.
std::string firstRecord(const fs::path& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') return line;
  }
  return {};
}


// Image 1 of the COLMAP text form (world-to-camera quaternion and translation, camera axes right,
// down, forward) as an eye, a point ahead and the camera's up.
HeldOutCamera heldOutCamera(const fs::path& sparse) {
  HeldOutCamera camera;
  std::istringstream image(firstRecord(sparse / "images.txt"));
  int id = 0;
  double qw, qx, qy, qz, t[3];
  image >> id >> qw >> qx >> qy >> qz >> t[0] >> t[1] >> t[2];
  const double r[3][3] = {{1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qz * qw), 2 * (qx * qz + qy * qw)},
                          {2 * (qx * qy + qz * qw), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qx * qw)},
                          {2 * (qx * qz - qy * qw), 2 * (qy * qz + qx * qw), 1 - 2 * (qx * qx + qy * qy)}};
  float c[3], forward[3], down[3];
  for (int i = 0; i < 3; ++i) {
    c[i] = static_cast<float>(-(r[0][i] * t[0] + r[1][i] * t[1] + r[2][i] * t[2]));
    down[i] = static_cast<float>(r[1][i]);
    forward[i] = static_cast<float>(r[2][i]);
  }
  camera.eye = {c[0], c[1], c[2]};
  camera.target = {c[0] + forward[0], c[1] + forward[1], c[2] + forward[2]};
  camera.up = {-down[0], -down[1], -down[2]};
  std::istringstream intrinsics(firstRecord(sparse / "cameras.txt"));
  std::string model;
  intrinsics >> id >> model >> camera.width >> camera.height >> camera.focal;
  return camera;
}

}  // namespace

std::optional<TrainedScene> trainSyntheticScene(const fs::path& dir, std::string& log) {
  fs::create_directories(dir);
  if (run("synthetic-dataset", {(dir / "data").string(), "--size", "256x192"}, dir / "dataset.log") != 0) {
    log = text(dir / "dataset.log");
    return std::nullopt;
  }
  // Learning rates and refinement as for the trainer's own short runs, so 60 steps show the scene.
  const fs::path out = dir / "out";
  if (run("orvane",
          {(dir / "data" / "colmap-binary").string(), "--total-train-iters", "60", "--eval-split-every", "8",
           "--eval-every", "60", "--export-every", "0", "--export-path", out.string(), "--eval-save-to-disk", "true",
           "--sh-degree", "1", "--seed", "3", "--lr-mean", "1e-4", "--lr-coeffs-dc", "0.01", "--lr-opac", "0.05",
           "--lr-scale", "0.12", "--lr-scale-end", "0.06", "--refine-every", "40", "--growth-select-fraction", "0.6"},
          dir / "orvane.log") != 0) {
    log = text(dir / "orvane.log");
    return std::nullopt;
  }
  TrainedScene scene;
  scene.ply = out / "export_60.ply";
  scene.heldOutRender = out / "eval_60" / "frame_0001.png";
  scene.camera = heldOutCamera(dir / "data" / "colmap-text" / "sparse" / "0");
  if (!fs::exists(scene.ply) || !fs::exists(scene.heldOutRender) || scene.camera.width == 0) {
    log = text(dir / "orvane.log");
    return std::nullopt;
  }
  return scene;
}

}  // namespace nimbrel
