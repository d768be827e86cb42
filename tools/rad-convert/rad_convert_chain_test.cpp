// The trainer's export as the app meets it: Orvane's PLY writer, the rad-convert program, then
// the app's RAD reader. Every value a splat carries must come through within the quantisation
// of its encoding (and the half precision the export reads PLY values at), so a change of
// convention at any joint (SH order, quaternion order, logit or log storage) fails here.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "app/rad/rad_reader.h"
#include "orvane/core/types.h"
#include "orvane/data/ply.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

constexpr int kSplats = 48;
constexpr int kDegree = 3;
constexpr int kCoefficients = (kDegree + 1) * (kDegree + 1);

// Runs `program` with `args`; its exit status, or -1 when it did not end within `bound` (it is
// then killed).
int runBounded(const std::string& program, const std::vector<std::string>& args,
               std::chrono::seconds bound) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

float sigmoid(float logit) { return 1.0f / (1.0f + std::exp(-logit)); }

// Splats on a grid one unit apart, every other value distinct per splat; SH coefficient k of
// channel c differs per splat, band and channel and stays inside [-0.9, 0.9].
orvane::SplatData trainerScene() {
  orvane::SplatData s;
  s.shDegree = kDegree;
  s.hasScale = s.hasRotation = s.hasOpacity = s.hasColor = true;
  for (int i = 0; i < kSplats; ++i) {
    const float f = static_cast<float>(i);
    const float q[4] = {1.0f, 0.1f * static_cast<float>(i % 5), -0.2f * static_cast<float>(i % 3),
                        0.05f * f};  // w x y z, normalised by the writer
    s.transforms.insert(s.transforms.end(),
                        {static_cast<float>(i % 4) - 1.5f, static_cast<float>((i / 4) % 4) - 1.5f,
                         static_cast<float>(i / 16) - 1.0f + 0.01f * f, q[0], q[1], q[2], q[3],
                         -3.0f + 0.02f * f, -2.5f - 0.01f * f, -2.0f + 0.015f * static_cast<float>(i % 7)});
    s.opacity.push_back(-2.0f + 0.08f * f);  // logits
    for (int k = 0; k < kCoefficients; ++k) {
      for (int c = 0; c < 3; ++c) {
        if (k == 0) {
          const float colour = 0.15f + 0.7f * static_cast<float>((i * 7 + c * 13) % kSplats) / (kSplats - 1);
          s.sh.push_back((colour - 0.5f) / orvane::kShC0);
        } else {
          s.sh.push_back(static_cast<float>((i * 31 + k * 17 + c * 7) % 181 - 90) / 100.0f);
        }
      }
    }
  }
  return s;
}

TEST(RadConvertChain, TrainerPLYThroughRadConvertReadsBackEveryValue) {
  const fs::path dir = fs::temp_directory_path() / ("rad-convert-chain-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path ply = dir / "trained.ply";
  const fs::path rad = dir / "trained.rad";
  const orvane::SplatData trained = trainerScene();
  orvane::writeSplatToPly(ply, trained);

  const int status = runBounded(std::string(NIMBREL_BIN_DIR) + "/rad-convert", {ply.string(), rad.string()},
                                std::chrono::seconds(300));
  ASSERT_EQ(status, 0) << "rad-convert failed or did not end";
  std::ifstream in(rad, std::ios::binary);
  const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove_all(dir);

  const RADSplatValues v = decodeRADContainerValues(file, std::numeric_limits<std::int64_t>::max(), true);
  ASSERT_GE(v.count, kSplats);
  ASSERT_EQ(v.shBands[2].size(), static_cast<std::size_t>(21 * v.count)) << "no sh3 band came through";

  // The writer's ranges for this scene: rgb 0..1 in 255 steps, alpha 0..2 in 255 steps (a LOD
  // tree), ln scale -12..9 in 254 steps, SH bound 1 in 127 steps; half a step each, plus the half
  // precision the export reads at.
  const float rgbTolerance = 0.5f / 255.0f + 1e-3f;
  const float alphaTolerance = 1.0f / 255.0f + 1e-3f;
  const float lnScaleTolerance = 0.5f * 21.0f / 254.0f + 1e-3f;
  const float shTolerance = 0.5f / 127.0f + 1e-3f;

  int leaves = 0;
  for (std::int64_t j = 0; j < v.count; ++j) leaves += v.childCounts[j] == 0;
  EXPECT_EQ(leaves, kSplats);

  for (int i = 0; i < kSplats; ++i) {
    const float* t = &trained.transforms[10 * i];
    // The leaf at this splat's centre; the grid keeps every other leaf at least 0.5 away.
    std::int64_t at = -1;
    float best = 0.05f;
    for (std::int64_t j = 0; j < v.count; ++j) {
      if (v.childCounts[j] != 0) continue;
      const float d = std::fabs(v.centers[3 * j] - t[0]) + std::fabs(v.centers[3 * j + 1] - t[1]) +
                      std::fabs(v.centers[3 * j + 2] - t[2]);
      if (d < best) best = d, at = j;
    }
    ASSERT_GE(at, 0) << "splat " << i << " has no leaf at its centre";
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(v.centers[3 * at + a], t[a], 2e-3f) << "splat " << i << " axis " << a;
      EXPECT_NEAR(std::log(v.scales[3 * at + a]), t[7 + a], lnScaleTolerance) << "splat " << i << " axis " << a;
      EXPECT_NEAR(v.colors[3 * at + a], 0.5f + orvane::kShC0 * trained.sh[3 * kCoefficients * i + a],
                  rgbTolerance) << "splat " << i << " channel " << a;
    }
    EXPECT_NEAR(v.opacities[at], sigmoid(trained.opacity[i]), alphaTolerance) << "splat " << i;

    // Rotations: the PLY holds (w, x, y, z), the reader gives (x, y, z, w); q and -q are one turn.
    const float len = std::sqrt(t[3] * t[3] + t[4] * t[4] + t[5] * t[5] + t[6] * t[6]);
    const float dot = (v.rotations[4 * at] * t[4] + v.rotations[4 * at + 1] * t[5] +
                       v.rotations[4 * at + 2] * t[6] + v.rotations[4 * at + 3] * t[3]) / len;
    EXPECT_GT(std::fabs(dot), 0.995f) << "splat " << i;

    // Band b holds coefficients 1.., 4.., 9.. as (coefficient, channel) triples, as Orvane does.
    const std::array<int, 3> firstCoefficient{1, 4, 9};
    for (int b = 0; b < 3; ++b) {
      const int values = 3 * (2 * b + 3);
      for (int e = 0; e < values; ++e) {
        const float expected = trained.sh[3 * kCoefficients * i + 3 * firstCoefficient[b] + e];
        EXPECT_NEAR(v.shBands[b][values * at + e], expected, shTolerance)
            << "splat " << i << " sh" << b + 1 << " value " << e;
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel
