/*
 * Decodes the property blocks of one chunk into per-splat arrays and derives from them packed
 * records, SH coefficients, LOD nodes and verdicts on damaged values. The arrays come from
 * makeRADSplatValues; decodeRADChunkProperties then writes at the chunk's base without comparing
 * base or keep to the array size, so base + keep must not pass values.count. The later functions
 * only read the arrays and take an empty SH or tree array as absent. Loops run through
 * forSplatBlocks write each result to its splat's own slot.
 */
#include "app/rad/rad_chunk_values.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "app/rad/rad_codec.h"
#include "app/rad/rad_errors.h"
#include "app/rad/raw_deflate.h"
#include "app/splat/half.h"
#include "app/splat/pack_splat.h"

namespace nimbrel {

namespace {

bool isGz(const RADProperty& p) {
  if (!p.compression) return false;
  std::string lower = *p.compression;
  // The lambda takes unsigned char because std::tolower is undefined for negative arguments, which
  // a byte above 127 becomes where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return lower == "gz";
}

// Copies the first `keep` splats of `decoded` (C per splat) to `target` from splat `base` on.
template <typename T>
void place(const std::vector<T>& decoded, int components, std::int64_t base, std::int64_t keep,
           std::vector<T>& target) {
  const auto c = static_cast<std::size_t>(components);
  std::copy_n(decoded.begin(), static_cast<std::size_t>(keep) * c,
              target.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(base) * c));
}

// Runs fn(begin, end) over [0, count) in blocks on the TBB pool; every splat's result depends on
// that splat alone, so the output is the same however the blocks fall.
template <typename Fn>
void forSplatBlocks(std::size_t count, const Fn& fn) {
  constexpr std::size_t kGrain = 4096;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, kGrain),
                    [&fn](const tbb::blocked_range<std::size_t>& r) { fn(r.begin(), r.end()); });
}

}  // namespace

// Each slot starts at its default, so a splat whose chunk leaves a property out still has usable
// values. The SH bands stay empty instead, because radSHDegree reads a filled band as present.
RADSplatValues makeRADSplatValues(std::int64_t count, bool withTree) {
  RADSplatValues v;
  v.count = count;
  const auto n = static_cast<std::size_t>(count);
  v.centers.assign(3 * n, 0.0f);
  v.scales.assign(3 * n, 1.0f);
  v.rotations.assign(4 * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) v.rotations[4 * i + 3] = 1.0f;
  v.colors.assign(3 * n, 1.0f);
  v.opacities.assign(n, 1.0f);
  // Without a tree both arrays stay empty, and radLodNodes then turns every splat into a leaf.
  if (withTree) {
    v.childCounts.assign(n, 0);
    v.childStarts.assign(n, 0);
  }
  return v;
}

void checkRADChunkCount(const RADChunkMeta& chunk, std::int64_t sceneCount) {
  const bool tooMany = chunk.count > kRADMaxChunkSplats;
  // Compares the count with what is left after base, as base + count could overflow for a huge
  // declared base. With 100 splats in the scene and base 90, a count of 10 passes and 11 throws.
  const bool pastScene = chunk.base >= 0 && chunk.count > 0 &&
                         (chunk.base > sceneCount || chunk.count > sceneCount - chunk.base);
  if (tooMany || pastScene) throw radError(RADErrorCode::chunkCountOutOfRange, "RAD: chunk count out of range");
}

// Blocks are taken in the order listed, so a property named twice ends with the later values. A
// throw part way leaves the earlier properties already written to `values`.
void decodeRADChunkProperties(std::span<const std::uint8_t> payload, const RADChunkMeta& chunk,
                              std::int64_t base, std::int64_t keep, bool withTree,
                              RADSplatValues& values) {
  const std::int64_t n = chunk.count;
  const auto payloadSize = static_cast<std::int64_t>(payload.size());
  for (const RADProperty& p : chunk.properties) {
    std::int64_t end = 0;
    // Signs are tested first and the sum is checked for overflow, so subspan never receives a
    // range outside the payload. In a payload of 100 bytes, offset 90 with 10 bytes ends at 100
    // and passes; 11 bytes throw.
    if (p.offset < 0 || p.bytes < 0 || __builtin_add_overflow(p.offset, p.bytes, &end) ||
        end > payloadSize) {
      throw radError(RADErrorCode::propertyOutOfRange, "RAD: property out of range");
    }
    std::span<const std::uint8_t> bytes = payload.subspan(static_cast<std::size_t>(p.offset),
                                                          static_cast<std::size_t>(p.bytes));
    // Declared outside the branch because `bytes` becomes a view into it and is read until the
    // property is decoded.
    std::vector<std::uint8_t> inflated;
    if (isGz(p)) {
      inflated = inflateRADPayload(bytes, radPropertyByteCount(p.property, p.encoding, n));
      bytes = inflated;
    }
    if (n <= 0 || keep <= 0) continue;

    const std::string& name = p.property;
    const auto at = [base](std::vector<float>& target, int c) {
      return target.data() + static_cast<std::size_t>(base) * static_cast<std::size_t>(c);
    };
    if (name == "center") {
      decodeRADPropertyInto(bytes, p.encoding, 3, n, p.min, p.max, keep, at(values.centers, 3));
    } else if (name == "alpha") {
      decodeRADPropertyInto(bytes, p.encoding, 1, n, p.min, p.max, keep, at(values.opacities, 1));
    } else if (name == "rgb") {
      decodeRADPropertyInto(bytes, p.encoding, 3, n, p.min, p.max, keep, at(values.colors, 3));
    } else if (name == "scales") {
      decodeRADPropertyInto(bytes, p.encoding, 3, n, p.min, p.max, keep, at(values.scales, 3));
    } else if (name == "orientation") {
      decodeRADOrientationInto(bytes, p.encoding, n, keep, at(values.rotations, 4));
    } else if (name == "sh1" || name == "sh2" || name == "sh3") {
      const std::size_t band = static_cast<std::size_t>(name[2] - '1');
      const int c = kRADSHBandValues[band];
      std::vector<float>& target = values.shBands[band];
      // The first chunk with this band sizes it for all splats of `values`; later chunks find it
      // filled and must not clear it. Splats whose chunk lacks the band keep zeros.
      if (target.empty()) target.assign(static_cast<std::size_t>(values.count) * static_cast<std::size_t>(c), 0.0f);
      decodeRADPropertyInto(bytes, p.encoding, c, n, p.min, p.max, keep, at(target, c));
    } else if (name == "child_count") {
      // Another encoding is passed over without an error, and the zero counts then make these
      // splats leaves.
      if (withTree && p.encoding == "u16") {
        place(decodeRADUInt16Property(bytes, 1, n), 1, base, keep, values.childCounts);
      }
    } else if (name == "child_start") {
      if (withTree && p.encoding == "u32") {
        place(decodeRADUInt32Property(bytes, 1, n), 1, base, keep, values.childStarts);
      }
    }
  }
}

namespace {

bool splatValuesFinite(const RADSplatValues& values, std::size_t i) {
  const auto finite = [i](const std::vector<float>& array, std::size_t per) {
    if (array.empty()) return true;
    const float* v = array.data() + i * per;
    return std::all_of(v, v + per, [](float x) { return std::isfinite(x); });
  };
  if (!finite(values.centers, 3) || !finite(values.scales, 3) || !finite(values.rotations, 4) ||
      !finite(values.colors, 3) || !finite(values.opacities, 1)) {
    return false;
  }
  for (std::size_t band = 0; band < 3; ++band) {
    if (!finite(values.shBands[band], static_cast<std::size_t>(kRADSHBandValues[band]))) return false;
  }
  return true;
}

}  // namespace

RADNonFiniteSplats findRADNonFiniteSplats(const RADSplatValues& values) {
  const auto n = static_cast<std::size_t>(values.count);
  // Counts add up and the first is the least of the blocks' firsts, so the result does not depend
  // on how the blocks fall.
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, n, 4096), RADNonFiniteSplats{},
      [&](const tbb::blocked_range<std::size_t>& r, RADNonFiniteSplats found) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) {
          if (splatValuesFinite(values, i)) continue;
          if (found.first < 0 || static_cast<std::int64_t>(i) < found.first) found.first = static_cast<std::int64_t>(i);
          ++found.count;
        }
        return found;
      },
      [](RADNonFiniteSplats a, const RADNonFiniteSplats& b) {
        // -1 means that side found none and must not win as the smaller index: {0, -1} joined with
        // {2, 5000} gives {2, 5000}.
        if (b.first >= 0 && (a.first < 0 || b.first < a.first)) a.first = b.first;
        a.count += b.count;
        return a;
      });
}

void checkRADValuesFinite(const RADSplatValues& values, std::int64_t firstIndex) {
  const RADNonFiniteSplats found = findRADNonFiniteSplats(values);
  if (found.count == 0) return;
  throw radError(RADErrorCode::nonFiniteValues,
                 "RAD: " + std::to_string(found.count) + (found.count == 1 ? " splat has" : " splats have") +
                     " values that are not finite (splat " + std::to_string(firstIndex + found.first) + ")");
}

bool radSplatUsable(const RADSplatValues& values, std::int64_t i) {
  const auto within = [i](const std::vector<float>& array, std::int64_t per, float limit) {
    if (array.empty()) return true;
    const float* v = array.data() + i * per;
    // A comparison with NaN is false, so this one test refuses NaN, both infinities and anything
    // at or beyond the limit; with the limit INFINITY it accepts exactly the finite values.
    return std::all_of(v, v + per, [limit](float x) { return std::fabs(x) < limit; });
  };
  const auto finite = [&](const std::vector<float>& array, std::int64_t per) {
    return within(array, per, INFINITY);
  };
  if (!within(values.centers, 3, kSplatUsableMagnitude) || !within(values.scales, 3, kSplatUsableMagnitude) ||
      !finite(values.rotations, 4) || !finite(values.colors, 3) || !finite(values.opacities, 1)) {
    return false;
  }
  for (std::size_t band = 0; band < 3; ++band) {
    if (!finite(values.shBands[band], kRADSHBandValues[band])) return false;
  }
  return true;
}

bool radAnySplatUsable(const RADSplatValues& values) {
  for (std::int64_t i = 0; i < values.count; ++i) {
    if (radSplatUsable(values, i)) return true;
  }
  return false;
}

PlatformError radNoUsableSplatError() {
  return radError(RADErrorCode::noUsableSplat, "RAD: every splat has values that are not finite or beyond 1e9");
}

void checkRADSplatsUsable(const RADSplatValues& values) {
  if (values.count > 0 && !radAnySplatUsable(values)) throw radNoUsableSplatError();
}

// Goes from the top band down, so values with sh3 alone have degree 3, and radSHCoefficients
// leaves the bands below at zero.
int radSHDegree(const RADSplatValues& values) {
  for (int band = 2; band >= 0; --band) {
    if (!values.shBands[static_cast<std::size_t>(band)].empty()) return band + 1;
  }
  return 0;
}

std::vector<float> radSHCoefficients(const RADSplatValues& values, int degree) {
  if (degree < 1) return {};
  // The coefficients without the constant term, for three channels: degree 2 gives 3 * (9 - 1) =
  // 24 floats, sh1 in 0 to 8 and sh2 in 9 to 23. A degree above 3 would run past the three bands
  // of shBands.
  const auto perSplat = static_cast<std::size_t>(3 * ((degree + 1) * (degree + 1) - 1));
  const auto n = static_cast<std::size_t>(values.count);
  std::vector<float> out(n * perSplat, 0.0f);
  std::size_t slot = 0;
  for (std::size_t band = 0; band < static_cast<std::size_t>(degree); ++band) {
    const auto c = static_cast<std::size_t>(kRADSHBandValues[band]);
    const std::vector<float>& src = values.shBands[band];
    if (!src.empty()) {
      // The lambda reads `slot` by reference, which holds because parallel_for returns only after
      // all blocks are done and `slot` moves after that.
      forSplatBlocks(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          std::copy_n(src.begin() + static_cast<std::ptrdiff_t>(i * c), c,
                      out.begin() + static_cast<std::ptrdiff_t>(i * perSplat + slot));
        }
      });
    }
    // Advances for a missing band too; otherwise sh2 without sh1 would land at 0 instead of 9.
    slot += c;
  }
  return out;
}

std::vector<Splat> packRADSplats(const RADSplatValues& values, const RADNonFiniteSplats& nonFinite) {
  const auto n = static_cast<std::size_t>(values.count);
  std::vector<Splat> out(n);
  forSplatBlocks(n, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // The skipped splat keeps its place as a value-initialised record, so index i still means
      // the same splat in the SH and node arrays. `nonFinite` must come from these same `values`:
      // a count of 0 switches the test off.
      if (nonFinite.count > 0 && !splatValuesFinite(values, i)) continue;
      out[i] = packSplat({values.centers[3 * i], values.centers[3 * i + 1], values.centers[3 * i + 2]},
                       {values.scales[3 * i], values.scales[3 * i + 1], values.scales[3 * i + 2]},
                       {values.rotations[4 * i], values.rotations[4 * i + 1],
                        values.rotations[4 * i + 2], values.rotations[4 * i + 3]},
                       {values.colors[3 * i], values.colors[3 * i + 1], values.colors[3 * i + 2]},
                         values.opacities[i]);
    }
  });
  return out;
}

std::vector<CompactLodNode> radLodNodes(const RADSplatValues& values, std::int64_t firstIndex,
                                        std::int64_t nodeLimit) {
  const auto n = static_cast<std::size_t>(values.count);
  std::vector<CompactLodNode> out(n);
  const bool hasTree = values.childCounts.size() == n && values.childStarts.size() == n;
  forSplatBlocks(n, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const float sx = values.scales[3 * i], sy = values.scales[3 * i + 1], sz = values.scales[3 * i + 2];
      // A node's size is twice its largest scale: scales 0.1, 0.3 and 0.2 give 0.6. A negative
      // largest scale counts as 0.
      float s = std::max(sx, std::max(sy, sz));
      if (s < 0.0f) s = 0.0f;
      CompactLodNode& node = out[i];
      node.centerXHalf = floatToHalf(values.centers[3 * i]);
      node.centerYHalf = floatToHalf(values.centers[3 * i + 1]);
      node.centerZHalf = floatToHalf(values.centers[3 * i + 2]);
      node.sizeHalf = floatToHalf(2.0f * s);
      node.reserved = 0;
      if (hasTree && values.childCounts[i] > 0) {
        const std::int64_t index = firstIndex + static_cast<std::int64_t>(i);
        // In 64 bits the sum cannot wrap: start 4294967295 with 2 children would end at 1 in 32
        // bits and slip under nodeLimit.
        const std::int64_t start = values.childStarts[i];
        const std::int64_t end = start + values.childCounts[i];
        // Scene index 10 with start 11 and 4 children ends at 15, so it keeps them when nodeLimit
        // is at least 15; start 10 would point at the node itself.
        if (index < start && end <= nodeLimit) {
          node.childCount = values.childCounts[i];
          node.childStart = values.childStarts[i];
        }
      }
    }
  });
  return out;
}

}  // namespace nimbrel
