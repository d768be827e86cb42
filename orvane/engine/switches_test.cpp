/*
 * Checks the engine switches: the number rule, defaults and caps, the choices that depend on the
 * device, and when a value is read. Most tests walk a table and open a ScopedEnv for each case,
 * which replaces one switch's text and clears the read-once values, so no case sees a number
 * cached by another. The read-once test works differently: it forks and uses setenv in the child,
 * which leaves this process's environment as it was.
 */
#include "orvane/engine/switches.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace orvane {
namespace {

// Sets (or unsets) one switch for a scope and forgets the read-once values on both ends.
class ScopedEnv {
 public:
  // A `value` of std::nullopt is wrapped into a replacement that means unset, so it hides a
  // variable exported by the shell. It does not remove the replacement.
  ScopedEnv(const char* name, std::optional<std::string> value)
      : name_(name), displaced_(replaceEngineSwitchForTesting(name, SwitchText(std::move(value)))) {
    // Comes after the replacement is in place; a threshold cached earlier would otherwise hide the
    // new text.
    resetEngineSwitchesForTesting();
  }
  ~ScopedEnv() {
    // Puts back what the constructor displaced, so nested scopes unwind correctly, and a
    // replacement made inside the scope is undone too.
    replaceEngineSwitchForTesting(name_, displaced_);
    resetEngineSwitchesForTesting();
  }

 private:
  std::string name_;
  std::optional<SwitchText> displaced_;
};

TEST(SwitchNumber, Rule) {
  struct Case {
    const char* text;
    std::uint64_t expected;
  };
  // The default of 20 and the cap of 100000 show which branch answered. "7x" gives 7 because
  // reading stops at the x, "abc" has no digit and falls to 20, and "100000" sits exactly on the
  // cap.
  const Case cases[] = {{nullptr, 20}, {"", 20},     {"0", 20},        {"abc", 20},    {"7x", 7},
                        {"  12", 12},  {"+5", 5},    {"250000", 100000}, {"100000", 100000},
                        {"-1", 100000},  // strtoull negates: a huge value, capped
                        {"99999999999999999999999", 100000}};
  for (const Case& c : cases)
    EXPECT_EQ(parseSwitchNumber(c.text, 20, 100000), c.expected) << (c.text ? c.text : "(unset)");
}

TEST(Switches, NumberSwitchesDefaultsAndCaps) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    // Lambdas without captures convert to this plain pointer, and they widen the 32-bit getters so
    // that one table holds them all.
    std::uint64_t (*read)();
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"ORVANE_PROFILE_EVERY", std::nullopt, [] { return std::uint64_t(gpuProfileEvery()); }, 20},
      {"ORVANE_PROFILE_EVERY", "0", [] { return std::uint64_t(gpuProfileEvery()); }, 20},
      {"ORVANE_PROFILE_EVERY", "abc", [] { return std::uint64_t(gpuProfileEvery()); }, 20},
      {"ORVANE_PROFILE_EVERY", "250000", [] { return std::uint64_t(gpuProfileEvery()); }, 100000},
      {"ORVANE_PROFILE_EVERY", "7x", [] { return std::uint64_t(gpuProfileEvery()); }, 7},
      {"ORVANE_DIRECT_TILE_LIST_LIMIT", std::nullopt, [] { return directTileListSlotLimit(); }, 262144},
      {"ORVANE_DIRECT_TILE_LIST_LIMIT", "600000000", [] { return directTileListSlotLimit(); }, 536870912},
      {"ORVANE_DIRECT_TILE_LIST_LIMIT", "1000", [] { return directTileListSlotLimit(); }, 1000},
      {"ORVANE_TILE_PAIR_SORT_LIMIT", std::nullopt, [] { return std::uint64_t(gpuTilePairSortLimit()); }, 1048576},
      {"ORVANE_TILE_PAIR_SORT_LIMIT", "4096", [] { return std::uint64_t(gpuTilePairSortLimit()); }, 4096},
  };
  for (const Case& c : cases) {
    // Built before the read and destroyed at the end of each pass, so every row parses its own
    // text afresh.
    ScopedEnv env(c.name, c.value);
    EXPECT_EQ(c.read(), c.expected) << c.name << "=" << c.value.value_or("(unset)");
  }
}

TEST(Switches, ProfileIsOnWheneverTheVariableExists) {
  // Even "" and "0" count as on: only the variable's existence matters, unlike the path switches,
  // where a leading '0' means off.
  for (const char* value : {"", "0", "1", "no"}) {
    ScopedEnv env("ORVANE_PROFILE", std::string(value));
    EXPECT_TRUE(profilingEnabled()) << "'" << value << "'";
  }
  // Replaces the variable as unset, so the result is off even when the shell that runs the tests
  // exports it.
  ScopedEnv env("ORVANE_PROFILE", std::nullopt);
  EXPECT_FALSE(profilingEnabled());
}

TEST(Switches, PathSwitchesOffOnlyWithLeadingZero) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // "00" and "0ff" show that only the first character counts; an empty text has no leading '0' and
  // stays on.
  const Case cases[] = {{std::nullopt, true}, {"", true}, {"0", false}, {"00", false},
                        {"no", true},         {"1", true}, {"0ff", false}};
  for (const char* name : {"ORVANE_TILE_PAIR_RADIX", "ORVANE_TILE_PAIR_SORT_GPU",
                           "ORVANE_FUSED_SSIM", "ORVANE_RASTER_BWD_TILED"}) {
    for (const Case& c : cases) {
      ScopedEnv env(name, c.value);
      const std::string n = name;
      // The last branch takes any name not matched before it, so a name added to the list needs
      // its own branch or it would test rasterBackwardTiled. fusedSsim is asked for a GPU because
      // the unset row expects true, which is not its default on a CPU device.
      const bool on = n == "ORVANE_TILE_PAIR_RADIX"      ? tilePairRadixSort()
                      : n == "ORVANE_TILE_PAIR_SORT_GPU" ? tilePairSortOnGpu()
                      : n == "ORVANE_FUSED_SSIM"         ? fusedSsim(compute::DeviceType::gpu)
                                                         : rasterBackwardTiled();
      EXPECT_EQ(on, c.on) << name << "=" << c.value.value_or("(unset)");
    }
  }
}

// On a CPU device the host depth sort and the chained SSIM passes are the faster paths, so they are
// the defaults there; a variable that is set still decides on either kind of device.
TEST(Switches, SortAndSsimDefaultsFollowTheDeviceUnlessSet) {
  using compute::DeviceType;
  struct Case {
    const char* name;
    std::optional<std::string> value;
    DeviceType device;
    std::uint64_t expected;
  };
  // Both getters are widened to one type so that they share the `expected` column, where a bool
  // appears as 0 or 1.
  const auto limit = [](DeviceType d) { return std::uint64_t(projectedSortGpuLimit(d)); };
  const auto fused = [](DeviceType d) { return std::uint64_t(fusedSsim(d)); };
  // "0" and "abc" count as no number, so the device decides: 65536 on a GPU, 0 on a CPU device. A
  // real number wins on either: 70000 holds on a CPU device, and 2000000 is capped at 1048576. An
  // empty ORVANE_FUSED_SSIM is set, so it turns the switch on even there.
  const Case cases[] = {
      {"ORVANE_PROJECTED_SORT_GPU_LIMIT", std::nullopt, DeviceType::gpu, 65536},
      {"ORVANE_PROJECTED_SORT_GPU_LIMIT", std::nullopt, DeviceType::cpu, 0},
      {"ORVANE_PROJECTED_SORT_GPU_LIMIT", "", DeviceType::cpu, 0},
      {"ORVANE_PROJECTED_SORT_GPU_LIMIT", "0", DeviceType::gpu, 65536},
      {"ORVANE_PROJECTED_SORT_GPU_LIMIT", "abc", DeviceType::cpu, 0},
      {"ORVANE_PROJECTED_SORT_GPU_LIMIT", "2000000", DeviceType::gpu, 1048576},
      {"ORVANE_PROJECTED_SORT_GPU_LIMIT", "70000", DeviceType::cpu, 70000},
      {"ORVANE_FUSED_SSIM", std::nullopt, DeviceType::gpu, 1},
      {"ORVANE_FUSED_SSIM", std::nullopt, DeviceType::cpu, 0},
      {"ORVANE_FUSED_SSIM", "", DeviceType::cpu, 1},
      {"ORVANE_FUSED_SSIM", "1", DeviceType::cpu, 1},
      {"ORVANE_FUSED_SSIM", "0", DeviceType::gpu, 0},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.name, c.value);
    const bool cpu = c.device == DeviceType::cpu;
    const std::uint64_t got = std::string(c.name) == "ORVANE_FUSED_SSIM" ? fused(c.device) : limit(c.device);
    EXPECT_EQ(got, c.expected) << c.name << "=" << c.value.value_or("(unset)") << (cpu ? " cpu" : " gpu");
  }
}

TEST(Switches, ValidationOnWhenSetAndNotLeadingZero) {
  // Unset means off here, the reverse of the path switches that default to on, while an empty text
  // still means on.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", true}, {"1", true}, {"0", false}, {"yes", true}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("ORVANE_VALIDATE_FUSED_SSIM", value);
    EXPECT_EQ(validateFusedSsim(), on) << value.value_or("(unset)");
  }
}

TEST(Switches, PathSwitchesAreReadAtEveryUse) {
  ScopedEnv env("ORVANE_FUSED_SSIM", std::nullopt);
  EXPECT_TRUE(fusedSsim(compute::DeviceType::gpu));
  // Changes the text without resetting the read-once values, so the second check passes only if
  // nothing was cached. The returned text can be dropped, since `env` still holds the one to
  // restore.
  replaceEngineSwitchForTesting("ORVANE_FUSED_SSIM", SwitchText("0"));
  EXPECT_FALSE(fusedSsim(compute::DeviceType::gpu));
}

// The read-once rule, shown in a fresh process so no earlier read in this one interferes.
TEST(Switches, ThresholdsAreReadOncePerProcess) {
  // The child works on its own copy of memory and environment, so its changes end with it and
  // later tests do not see them.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("ORVANE_PROJECTED_SORT_GPU_LIMIT", "100", 1);
    // The child inherits any limit the parent has already cached, and that would hide the 100 set
    // above.
    resetEngineSwitchesForTesting();
    const bool first = projectedSortGpuLimit(compute::DeviceType::gpu) == 100;
    // No reset follows this change, so the limit has to stay at 100 although the environment now
    // says 200.
    setenv("ORVANE_PROJECTED_SORT_GPU_LIMIT", "200", 1);
    const bool kept = projectedSortGpuLimit(compute::DeviceType::gpu) == 100;
    // _exit skips the exit handlers and static destructors copied from the parent. The exit code
    // is the child's only report: 0 when both checks held, 1 otherwise.
    _exit(first && kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal must fail
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace orvane
