/*
 * Encodes one splat scene into container bytes, reading it from native buffers, owned arrays or
 * splat records. A scene is checked first, because the range resolution indexes its buffers
 * without tests of its own. Sampled percentiles then give a single set of encoding ranges, which
 * the parallel chunk workers share read-only and the final assembly receives again. Bad input
 * surfaces as an invalid-input error before any chunk is encoded.
 */
#include "app/rad-export/rad_maker.h"

#include <tbb/info.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "app/rad-export/rad_chunk_encoder.h"
#include "app/rad-export/rad_container_assembly.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad/rad_codec.h"

namespace nimbrel {

namespace {

// "[name] start" / "[name] done 1.23 ms" around a step, only when there is a log.
class LoggedStep {
 public:
  // The clock is read after the start line is logged, so the time a slow log callback takes is not
  // counted. The log is kept by reference and must outlive the step.
  LoggedStep(const RADMakerLog& log, const char* name) : log_(log), name_(name) {
    if (log_) log_("[" + name_ + "] start");
    start_ = std::chrono::steady_clock::now();
  }
  // Called by hand rather than from a destructor, so a step that throws leaves a start line with
  // no matching done line.
  void done() {
    if (!log_) return;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", ms);
    log_("[" + name_ + "] done " + text + " ms");
  }

 private:
  const RADMakerLog& log_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

// One read-only view of the three sources for the range resolution and the chunk workers.
struct Source {
  // At most one pointer is set; with both null the records are the source. Nothing is owned here,
  // so the scene must stay alive until the last chunk is encoded.
  const RADNativeSH0Buffers* native = nullptr;
  const RADOwnedSH0ArrayScene* owned = nullptr;
  std::span<const RADInputSplat> records;
};

// Throws on the first problem found. Later code relies on it for a non-zero count, non-null
// required buffers and array lengths that match the count.
void validate(const Source& src, std::int64_t count, bool lodTree) {
  if (src.native) {
    const RadLodOutput& r = src.native->raw;
    if (count == 0) throw RADMakerError::invalidInput("Native SH0 scene has no splats.");
    if (!r.center_xyz || !r.opacity || !r.rgb_xyz || !r.scale_xyz || !r.quat_xyzw) {
      throw RADMakerError::invalidInput("Native SH0 scene is missing required buffers.");
    }
    const std::array<const float*, 3> bands{r.sh1, r.sh2, r.sh3};
    const auto maxSh = std::min<std::uint32_t>(r.sh_degree, 3);
    // Only bands up to the third are demanded, whatever the degree says: degree 2 needs sh1 and
    // sh2, and degree 5 needs the same three buffers as degree 3.
    for (std::uint32_t b = 0; b < 3; ++b) {
      if (r.sh_degree >= b + 1 && !bands[b]) {
        throw RADMakerError::invalidInput("Native scene maxSh=" + std::to_string(maxSh) + " but sh" +
                                          std::to_string(b + 1) + " buffer is missing.");
      }
    }
  } else if (src.owned) {
    const RADOwnedSH0ArrayScene& o = *src.owned;
    // Clamped at zero so that a negative count can't wrap to a huge unsigned size; the count
    // itself is refused just below.
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
    auto fail = [](const std::string& what) {
      throw RADMakerError::invalidInput("Owned SH0 scene " + what + " buffer size is invalid.");
    };
    if (count < 1) throw RADMakerError::invalidInput("Owned SH0 scene has no splats.");
    if (o.center.size() != 3 * n) fail("center");
    if (o.rgb.size() != 3 * n) fail("rgb");
    if (o.scale.size() != 3 * n) fail("scale");
    if (o.quat.size() != 4 * n) fail("quat");
    // The opacity array is read for every splat, so a short one is refused like the others.
    if (o.opacity.size() != n) fail("opacity");
    // The child arrays are mandatory for a tree and optional otherwise, but one that is present
    // must have an entry per splat even when no tree is asked for.
    if ((lodTree && !o.childCount) || (o.childCount && o.childCount->size() != n)) fail("childCount");
    if ((lodTree && !o.childStart) || (o.childStart && o.childStart->size() != n)) fail("childStart");
  } else {
    try {
      validateSplatVectors(src.records);
    } catch (const RADArtifactError& e) {
      // Rethrown as the maker's own error type, so callers handle bad records the same way as bad
      // buffers.
      throw RADMakerError::invalidInput(e.message());
    }
  }
}

// Percentiles over a sample sorted once; NaN sorts last so the sort stays well defined.
struct SortedSample {
  std::vector<float> values;
  explicit SortedSample(std::vector<float> v) : values(std::move(v)) {
    std::sort(values.begin(), values.end(), [](float a, float b) {
      return a < b || (!std::isnan(a) && std::isnan(b));
    });
  }
  // Takes the nearest element without interpolating. With 200 values, p = 0.01 gives index 2; with
  // 10 values, p = 0.99 gives 9.9, rounds to 10 and is clamped to the last index, 9. An empty
  // sample yields 0.
  float at(float p) const {
    const auto n = static_cast<std::int64_t>(values.size());
    if (n == 0) return 0;
    if (n == 1) return values[0];
    const float position = static_cast<float>(n) * p;
    const auto index = std::min<std::int64_t>(
        std::max<std::int64_t>(static_cast<std::int64_t>(std::round(position)), 0), n - 1);
    return values[index];
  }
};

// Derives the value ranges for the whole scene, so that chunks don't each pick their own.
// Percentiles rather than extremes keep a few outliers from stretching a range.
RADEncodingConfig resolveConfig(const Source& src, std::int64_t count, int maxSh, bool lodTree) {
  RADEncodingConfig c;
  c.lodTree = lodTree;
  const float* opacity = nullptr;
  const float* rgb = nullptr;
  const float* scale = nullptr;
  std::array<const float*, 3> bands{};
  if (src.native) {
    const RadLodOutput& r = src.native->raw;
    if (count == 0 || !r.opacity || !r.rgb_xyz || !r.scale_xyz) return c;
    opacity = r.opacity;
    rgb = r.rgb_xyz;
    scale = r.scale_xyz;
    const std::array<const float*, 3> present{r.sh1, r.sh2, r.sh3};
    for (std::uint32_t b = 0; b < 3; ++b) {
      if (r.sh_degree >= b + 1) bands[b] = present[b];
    }
  } else if (src.owned) {
    opacity = src.owned->opacity.data();
    rgb = src.owned->rgb.data();
    scale = src.owned->scale.data();
  }
  const auto& records = src.records;
  auto opacityAt = [&](std::int64_t i) { return opacity ? opacity[i] : records[i].opacity; };
  // The index runs over the flattened channels: value 7 is channel 1 of splat 2.
  auto rgbAt = [&](std::int64_t v) { return rgb ? rgb[v] : records[v / 3].rgb[v % 3]; };
  auto scaleAt = [&](std::int64_t i, int a) { return scale ? scale[3 * i + a] : records[i].scale[a]; };

  // Scans all splats instead of a sample, since a single opacity above 1 decides the flag and
  // sampling could miss it.
  for (std::int64_t i = 0; i < count; ++i) {
    if (opacityAt(i) > 1.0f) {
      c.opacityAboveOne = true;
      break;
    }
  }

  {
    const SortedSample sample(radSampleValues(3 * count, rgbAt));
    // The range can only grow beyond 0 to 1: a 1st percentile of 0.2 still gives a minimum of 0.
    c.rgbMin = std::min(sample.at(0.01f), 0.0f);
    c.rgbMax = std::max(sample.at(0.99f), 1.0f);
    // Written as a negated comparison so that NaN lands here too: std::min and std::max return a
    // NaN first argument, every comparison with it is false, and the range falls back to 0 to 1.
    if (!(c.rgbMax > c.rgbMin)) c.rgbMin = 0, c.rgbMax = 1;
  }

  {
    // Each visited splat gives up to two values, hence the factor 2: the stride grows once twice
    // the count reaches double the target, and below that every splat is read.
    const std::int64_t k = std::max<std::int64_t>(1, 2 * count / kRADSampleTarget);
    // The record source takes percentiles of the raw values and logarithms afterwards.
    const bool raw = !(src.native || src.owned);
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(2 * (count / k + 1)));
    for (std::int64_t i = 0; i < count; i += k) {
      std::array<float, 3> s{scaleAt(i, 0), scaleAt(i, 1), scaleAt(i, 2)};
      std::sort(s.begin(), s.end(), [](float a, float b) {
        return a < b || (!std::isnan(a) && std::isnan(b));
      });
      // Index 0, the smallest axis, is skipped, so very thin splats don't drag the lower bound
      // down. NaN sorts last and therefore stays among the two axes looked at.
      for (int a = 1; a < 3; ++a) {
        if (raw) {
          values.push_back(s[a]);
        } else if (std::isfinite(s[a]) && s[a] > 0) {
          // Zero, negative and non-finite scales have no usable logarithm and are left out, which
          // can leave the sample empty.
          values.push_back(std::log(s[a]));
        }
      }
    }
    // Must be read before the vector is moved into the sample on the next line.
    const bool any = !values.empty();
    const SortedSample sample(std::move(values));
    float lo = sample.at(0.01f), hi = sample.at(0.99f);
    if (raw) {
      // The floor keeps a zero scale from becoming minus infinity; it gives about -69 instead.
      lo = std::log(std::max(lo, 1e-30f));
      hi = std::log(std::max(hi, 1e-30f));
    }
    // The range covers at least -12 to 9. A 99th percentile scale of 20000 has logarithm 9.9 and
    // raises the top to that; one of 100 has 4.6 and leaves it at 9.
    c.lnScaleMin = std::min(lo, -12.0f);
    c.lnScaleMax = std::max(hi, 9.0f);
    if (!any || !(c.lnScaleMax > c.lnScaleMin)) c.lnScaleMin = -12, c.lnScaleMax = 9;
  }

  std::array<float*, 3> bounds{&c.sh1Max, &c.sh2Max, &c.sh3Max};
  for (int b = 0; b < 3; ++b) {
    const int kb = kRADSHBandValues[b];
    std::vector<float> values;
    if (src.native) {
      if (!bands[b]) continue;
      const float* band = bands[b];
      values = radSampleValues(kb * count, [band](std::int64_t v) { return band[v]; });
    } else if (src.owned || maxSh < b + 1) {
      // Owned arrays and bands above maxSh keep the bound the config started with.
      continue;
    } else {
      values = radSampleValues(kb * count, [&](std::int64_t v) {
        const RADInputSplat& r = records[v / kb];
        const std::vector<float>& band = b == 0 ? r.sh1 : b == 1 ? r.sh2 : r.sh3;
        // A record without this band counts as zeros, so a band that few splats carry gets
        // percentiles pulled towards 0.
        return band.empty() ? 0.0f : band[v % kb];
      });
    }
    // The bound is symmetric, taking the larger magnitude of the two tails and never less than 1:
    // tails of -2.5 and 1.8 give 2.5.
    const SortedSample sample(std::move(values));
    *bounds[b] = std::max({std::fabs(sample.at(0.05f)), std::fabs(sample.at(0.95f)), 1.0f});
  }

  // Infinity passes the comparisons above, as an infinite maximum is still greater than its
  // minimum, so the finished ranges are checked once more here.
  if (const std::string refused = nonFiniteRangeText(c); !refused.empty()) {
    throw RADMakerError::invalidInput(refused);
  }
  return c;
}

}  // namespace

// Sorts the caller's vector as a side effect: it is moved out, sorted and moved back, keeping its
// values but not their order.
float radPercentile(std::vector<float>& sample, float p) {
  SortedSample sorted(std::move(sample));
  const float v = sorted.at(p);
  sample = std::move(sorted.values);
  return v;
}

RADMakerResult RADMaker::encode(const RADMakerScene& scene, const RADMakerLog& log) const {
  // The sources exclude one another, because the code below tests native first, then owned, and
  // would silently ignore the rest.
  if (scene.nativeSH0 && scene.ownedSH0) {
    throw RADMakerError::invalidInput("Scene cannot contain both native SH0 and owned SH0 buffers.");
  }
  if ((scene.nativeSH0 || scene.ownedSH0) && !scene.splats.empty()) {
    throw RADMakerError::invalidInput("Scene cannot contain both SH0 buffers and splat array.");
  }
  if (!scene.nativeSH0 && !scene.ownedSH0 && scene.splats.empty()) {
    throw RADMakerError::invalidInput("Scene has no splats.");
  }

  Source src{scene.nativeSH0.get(), scene.ownedSH0.get(), scene.splats};
  bool lodTree;
  int maxSh;
  std::int64_t count;
  if (src.native) {
    lodTree = scene.lodTree.value_or(true);
    maxSh = static_cast<int>(std::min<std::uint32_t>(src.native->raw.sh_degree, 3));
    count = static_cast<std::int64_t>(src.native->raw.count);
  } else if (src.owned) {
    lodTree = scene.lodTree.value_or(true);
    maxSh = std::min(src.owned->maxSh, 3);
    count = src.owned->count;
  } else {
    // Without an explicit choice, one record with either child field makes the whole scene a tree.
    lodTree = scene.lodTree.value_or(std::any_of(
        scene.splats.begin(), scene.splats.end(),
        [](const RADInputSplat& s) { return s.childCount || s.childStart; }));
    if (scene.maxSh) {
      maxSh = std::min(*scene.maxSh, 3);
    } else {
      maxSh = 0;
      // The highest band on any splat sets the degree for the scene; lower bands need not be
      // present.
      for (const RADInputSplat& s : scene.splats) {
        if (!s.sh3.empty()) maxSh = 3;
        else if (!s.sh2.empty()) maxSh = std::max(maxSh, 2);
        else if (!s.sh1.empty()) maxSh = std::max(maxSh, 1);
      }
    }
    count = static_cast<std::int64_t>(scene.splats.size());
  }
  // At least 1, since the chunk count below divides by it.
  const std::int64_t chunkSize = std::max<std::int64_t>(scene.chunkSize.value_or(kRADDefaultChunkSize), 1);

  LoggedStep validation(log, "encode validation");
  validate(src, count, lodTree);
  validation.done();

  LoggedStep resolving(log, "encoding config resolve");
  const RADEncodingConfig config = resolveConfig(src, count, maxSh, lodTree);
  resolving.done();

  // Rounds up so the remainder gets its own chunk: 70000 splats in chunks of 65536 make 2, the
  // second holding 4464.
  const std::int64_t chunkCount = (count + chunkSize - 1) / chunkSize;
  const std::int64_t processors = workerCount > 0 ? workerCount : tbb::info::default_concurrency();

  LoggedStep parallel(log, "chunk parallel encode");
  std::vector<RADChunkBytes> chunks = encodeRADChunksInParallel(
      chunkCount, processors, [&](std::int64_t i, ChunkScratch& s) {
        // Checked once per chunk, so a cancellation takes effect between chunks and not inside
        // one.
        cancel.throwIfCancelled();
        const RADChunkJob job{i * chunkSize, std::min(count - i * chunkSize, chunkSize), maxSh,
                              lodTree, &config};
        return src.native  ? encodeChunk(*src.native, job, s)
               : src.owned ? encodeChunk(*src.owned, job, s)
                           : encodeChunk(src.records, job, s);
      });
  parallel.done();

  LoggedStep assembly(log, "final assembly");
  RADMakerResult result;
  result.data = assembleRADContainer({count, maxSh, chunkSize, lodTree, &config, /*jsonIndent=*/2},
                                     chunks);
  assembly.done();
  result.count = count;
  result.chunkCount = chunkCount;
  result.maxSh = maxSh;
  return result;
}

}  // namespace nimbrel
