/*
 * Turns environment variables into engine settings, with a test's replacement taking precedence
 * over the environment. The number switches and the profiling flag are kept in ReadOnce until a
 * test resets them, while the path switches go through switchText at each call. Each of the two
 * shared objects has its own mutex. A first read locks ReadOnce and then Replacements, so code
 * that holds the second must not ask for a cached value.
 */
#include "orvane/engine/switches.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {
namespace {

// An empty optional means not read yet. A stored 0 is a real result, such as profiling being off,
// and is not read again.
struct ReadOnce {
  std::mutex mutex;
  std::optional<std::uint64_t> profile;
  std::optional<std::uint64_t> profileEvery;
  std::optional<std::uint64_t> projectedSortLimit;
  std::optional<std::uint64_t> directTileLimit;
  std::optional<std::uint64_t> pairSortLimit;
};

ReadOnce& readOnce() {
  static ReadOnce values;
  return values;
}

// The member pointer lets one function serve all the fields. The lock is held during `read`, so
// threads racing for the first use cause a single read; `read` itself must not call cached(), as
// the mutex is not recursive.
std::uint64_t cached(std::optional<std::uint64_t> ReadOnce::*slot, std::uint64_t (*read)()) {
  ReadOnce& values = readOnce();
  std::lock_guard lock(values.mutex);
  auto& value = values.*slot;
  if (!value) value = read();
  return *value;
}

struct Replacements {
  std::mutex mutex;
  // An entry that holds std::nullopt makes the variable look unset, while a missing entry lets the
  // environment decide. std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, SwitchText, std::less<>> texts;
};

Replacements& replacements() {
  static Replacements values;
  return values;
}

SwitchText switchText(const char* name) {
  {
    Replacements& given = replacements();
    std::lock_guard lock(given.mutex);
    // Returns a copy made under the lock, since another thread may erase the entry afterwards.
    if (const auto found = given.texts.find(std::string_view(name)); found != given.texts.end()) return found->second;
  }
  const char* value = std::getenv(name);
  return value ? SwitchText(value) : std::nullopt;
}

std::uint64_t numberSwitch(const char* name, std::uint64_t defaultValue, std::uint64_t largest) {
  const SwitchText text = switchText(name);
  return parseSwitchNumber(text ? text->c_str() : nullptr, defaultValue, largest);
}

}  // namespace

std::uint64_t parseSwitchNumber(const char* text, std::uint64_t defaultValue, std::uint64_t largest) {
  if (text == nullptr || *text == '\0') return defaultValue;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || value == 0) return defaultValue;
  // A number too large for strtoull comes back as its maximum value, so it ends at `largest` as
  // well.
  return std::min<std::uint64_t>(value, largest);
}

bool switchSetToZero(const char* name) {
  const SwitchText value = switchText(name);
  // An empty text is fine here: c_str()[0] is then the terminating null, which differs from '0'.
  return value && value->c_str()[0] == '0';
}

bool profilingEnabled() {
  return cached(&ReadOnce::profile, [] { return std::uint64_t(switchText("ORVANE_PROFILE").has_value()); }) != 0;
}

std::uint32_t gpuProfileEvery() {
  // The cap of 100000 keeps the value within 32 bits, so the cast loses nothing.
  return std::uint32_t(cached(&ReadOnce::profileEvery,
                              [] { return numberSwitch("ORVANE_PROFILE_EVERY", 20, 100000); }));
}

std::uint32_t projectedSortGpuLimit(compute::DeviceType device) {
  // 0 stands for "no number given", so the device's default is chosen at each call.
  const auto given = std::uint32_t(cached(&ReadOnce::projectedSortLimit, [] {
    return numberSwitch("ORVANE_PROJECTED_SORT_GPU_LIMIT", 0, 1048576);
  }));
  // A text of "0" also arrives here as 0, so it selects the device's default and does not set a
  // limit of zero.
  if (given != 0) return given;
  return device == compute::DeviceType::gpu ? 65536u : 0u;
}

std::uint64_t directTileListSlotLimit() {
  return cached(&ReadOnce::directTileLimit, [] {
    return numberSwitch("ORVANE_DIRECT_TILE_LIST_LIMIT", 262144, 536870912);
  });
}

std::uint32_t gpuTilePairSortLimit() {
  return std::uint32_t(cached(&ReadOnce::pairSortLimit, [] {
    // The default equals the cap, so the variable can only lower this limit.
    return numberSwitch("ORVANE_TILE_PAIR_SORT_LIMIT", 1048576, 1048576);
  }));
}

bool tilePairSortOnGpu() { return !switchSetToZero("ORVANE_TILE_PAIR_SORT_GPU"); }
bool tilePairRadixSort() { return !switchSetToZero("ORVANE_TILE_PAIR_RADIX"); }
bool fusedSsim(compute::DeviceType device) {
  const SwitchText value = switchText("ORVANE_FUSED_SSIM");
  if (!value) return device == compute::DeviceType::gpu;
  return value->c_str()[0] != '0';
}
bool rasterBackwardTiled() { return !switchSetToZero("ORVANE_RASTER_BWD_TILED"); }

bool validateFusedSsim() {
  const SwitchText value = switchText("ORVANE_VALIDATE_FUSED_SSIM");
  return value && value->c_str()[0] != '0';
}

void resetEngineSwitchesForTesting() {
  ReadOnce& values = readOnce();
  std::lock_guard lock(values.mutex);
  values.profile.reset();
  values.profileEvery.reset();
  values.projectedSortLimit.reset();
  values.directTileLimit.reset();
  values.pairSortLimit.reset();
}

std::optional<SwitchText> replaceEngineSwitchForTesting(const std::string& name,
                                                        std::optional<SwitchText> replacement) {
  Replacements& given = replacements();
  std::lock_guard lock(given.mutex);
  std::optional<SwitchText> displaced;
  // The old entry is erased first because emplace leaves an existing key unchanged. In the result,
  // an outer std::nullopt means that there was no replacement, and an inner one that the variable
  // was posing as unset; passing the result back in restores either state. Values already read
  // once stay until they are reset.
  if (const auto found = given.texts.find(name); found != given.texts.end()) {
    displaced = std::move(found->second);
    given.texts.erase(found);
  }
  if (replacement) given.texts.emplace(name, std::move(*replacement));
  return displaced;
}

}  // namespace orvane
