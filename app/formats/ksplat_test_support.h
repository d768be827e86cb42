// A KSplat writer for the reader tests: sections of chosen SH degree and bucket layout at any
// compression level. Positions at levels 1 and 2 are quantised around each bucket's centre, as a
// real writer does, so decoded positions can be predicted from the inputs.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/splat/half.h"

namespace nimbrel::ksplattest {

using Bytes = std::vector<std::uint8_t>;

// One splat as a test states it, before any encoding; write() turns these values into floats,
// halves, bytes or bucket offsets according to the file's level.
struct Splat {
  std::array<float, 3> position{};
  std::array<float, 3> scale{0.1f, 0.1f, 0.1f};
  std::array<float, 4> rotation{1, 0, 0, 0};  // w, x, y, z
  std::array<std::uint8_t, 4> rgba{128, 128, 128, 255};
  std::vector<float> sh;  // file components (channel-major per band); level 2 takes bytes 0..255
};

// The splats of one section and the layout they are stored in. The optional fields override what
// write() would derive from the splats, so a header can disagree with the records behind it.
struct Section {
  int shDegree = 0;
  std::vector<Splat> splats;
  std::uint32_t bucketSize = 4;
  float bucketBlockSize = 4.0f;
  std::uint32_t scaleRange = 0;  // 0: the level's default
  // Below 12 bytes an entry cannot hold three floats, and write() then leaves the centres out.
  std::uint16_t bucketStorageSize = 12;
  std::uint32_t extraCapacity = 0;   // records stored beyond the splats (zero bytes)
  std::optional<std::uint32_t> fullBuckets;   // default: as many as the splats fill
  std::vector<std::uint32_t> partialLengths;  // empty: one partial bucket for the remainder
  // Changes the header's count alone; the records written still follow splats.size().
  std::optional<std::uint32_t> declaredCount;  // a splat count other than splats.size()
  std::optional<std::array<float, 3>> centre;  // every bucket's centre; default: bounds' middle
};

struct File {
  int level = 0;
  std::uint8_t major = 0, minor = 1;
  // Goes into the main header as given, whatever the sections hold.
  std::optional<std::uint32_t> splatCount;  // default: all sections' splats
  float shLower = 0.0f, shUpper = 0.0f;
  std::vector<Section> sections;
  std::uint32_t extraSectionHeaders = 0;  // empty section headers after the listed ones
};

// Three channels of 3, 8 or 15 coefficients, so 9, 24 or 45 values; a degree above 3 counts as 3.
inline int components(int degree) { return degree <= 0 ? 0 : degree == 1 ? 9 : degree == 2 ? 24 : 45; }

// Little-endian, low byte first. The buffer must already reach past the value, since nothing here
// grows it.
inline void putU16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void putF32(Bytes& b, std::size_t at, float v) { putU32(b, at, std::bit_cast<std::uint32_t>(v)); }

// Level 0 stores floats: 12 bytes of position, 12 of scale, 16 of rotation and 4 of colour make
// 44. Levels 1 and 2 halve all but the colour, giving 24. Each SH component then takes 4, 2 or 1
// bytes, so degree 1 gives 80, 42 or 33.
inline std::size_t recordSize(int level, int degree) {
  const int n = components(degree);
  return level == 0 ? 44 + 4 * n : level == 1 ? 24 + 2 * n : 24 + n;
}

// Lays out a 4096-byte main header, 1024 bytes per section header, then the section payloads in
// order. Headers are filled in place, while payloads are appended as they are built.
inline Bytes write(const File& f) {
  const std::uint32_t tableLength =
      static_cast<std::uint32_t>(f.sections.size()) + f.extraSectionHeaders;
  // Zero-filled, so fields not set below read as 0 and the extra section headers stay empty.
  Bytes out(4096 + 1024 * std::size_t{tableLength}, 0);
  out[0] = f.major;
  out[1] = f.minor;
  putU32(out, 4, tableLength);
  std::uint32_t total = 0;
  for (const Section& s : f.sections) total += static_cast<std::uint32_t>(s.splats.size());
  putU32(out, 16, f.splatCount.value_or(total));
  putU16(out, 20, static_cast<std::uint16_t>(f.level));
  putF32(out, 36, f.shLower);
  putF32(out, 40, f.shUpper);

  for (std::size_t si = 0; si < f.sections.size(); ++si) {
    const Section& s = f.sections[si];
    const std::size_t h = 4096 + 1024 * si;
    const auto count = static_cast<std::uint32_t>(s.splats.size());
    // Seven splats in buckets of 4 give one full bucket and, unless partial lengths are listed,
    // one partial bucket of 3. A bucket size of 0 gives no full buckets instead of a division by
    // zero.
    const std::uint32_t full = s.fullBuckets.value_or(s.bucketSize == 0 ? 0 : count / s.bucketSize);
    std::vector<std::uint32_t> partial = s.partialLengths;
    if (partial.empty() && count > full * s.bucketSize) partial.push_back(count - full * s.bucketSize);
    const auto buckets = static_cast<std::uint32_t>(full + partial.size());
    const std::uint32_t capacity = count + s.extraCapacity;
    putU32(out, h, s.declaredCount.value_or(count));
    putU32(out, h + 4, capacity);
    putU32(out, h + 8, s.bucketSize);
    putU32(out, h + 12, buckets);
    putF32(out, h + 16, s.bucketBlockSize);
    putU16(out, h + 20, s.bucketStorageSize);
    putU32(out, h + 24, s.scaleRange);
    putU32(out, h + 32, full);
    putU32(out, h + 36, static_cast<std::uint32_t>(partial.size()));
    putU16(out, h + 40, static_cast<std::uint16_t>(s.shDegree));
    // A section without splats has a header but adds no payload.
    if (count == 0) continue;

    // Which bucket each splat falls in, and the bucket centres.
    std::vector<std::uint32_t> bucketOf(count);
    // Here b is the current bucket and start the index of its first splat; both only move forward,
    // as j does.
    for (std::uint32_t j = 0, b = 0, start = 0; j < count; ++j) {
      if (j < full * s.bucketSize) {
        bucketOf[j] = j / s.bucketSize;
        continue;
      }
      // Jumps to the first partial bucket once, then steps past each one that j has outrun, empty
      // ones included. With 3 full buckets of 2 and partial lengths 0, 1, 0, splat 6 lands in
      // bucket 4, and splat 7 ends at 6, equal to the bucket count, which marks it as past the
      // last bucket.
      if (b < full) b = full, start = full * s.bucketSize;
      while (b - full < partial.size() && j >= start + partial[b - full]) start += partial[b - full], ++b;
      bucketOf[j] = b;
    }
    std::vector<std::array<float, 3>> centres(buckets, {0, 0, 0});
    for (std::uint32_t b = 0; b < buckets; ++b) {
      if (s.centre) {
        centres[b] = *s.centre;
        continue;
      }
      // Inverted bounds, so the first splat of the bucket replaces both. A bucket without splats
      // keeps its centre at the origin.
      std::array<float, 3> lo{1e30f, 1e30f, 1e30f}, hi{-1e30f, -1e30f, -1e30f};
      bool any = false;
      for (std::uint32_t j = 0; j < count; ++j) {
        if (bucketOf[j] != b) continue;
        any = true;
        for (int a = 0; a < 3; ++a) {
          lo[a] = std::min(lo[a], s.splats[j].position[a]);
          hi[a] = std::max(hi[a], s.splats[j].position[a]);
        }
      }
      if (any) {
        for (int a = 0; a < 3; ++a) centres[b][a] = (lo[a] + hi[a]) * 0.5f;
      }
    }

    // Partial lengths come first, then the bucket entries, then the records. Extra capacity stays
    // as zero bytes after the last splat's record.
    Bytes data(4 * partial.size() + std::size_t{buckets} * s.bucketStorageSize +
                   std::size_t{capacity} * recordSize(f.level, s.shDegree),
               0);
    for (std::size_t p = 0; p < partial.size(); ++p) putU32(data, 4 * p, partial[p]);
    const std::size_t centreAt = 4 * partial.size();
    // Without the size check, centres of entries under 12 bytes would be written over the records
    // that follow.
    for (std::uint32_t b = 0; b < buckets && s.bucketStorageSize >= 12; ++b) {
      for (int a = 0; a < 3; ++a) putF32(data, centreAt + 12 * b + 4 * a, centres[b][a]);
    }
    const std::size_t recordsAt = centreAt + std::size_t{buckets} * s.bucketStorageSize;
    const float range = static_cast<float>(s.scaleRange == 0 ? (f.level == 0 ? 1 : 32767) : s.scaleRange);
    // Size of one quantisation step: half a block is divided into range steps, so a block of 4 at
    // the default range gives 2 / 32767.
    const float step = (s.bucketBlockSize * 0.5f) / range;
    const std::size_t size = recordSize(f.level, s.shDegree);
    const int shAt = f.level == 0 ? 44 : 24;
    for (std::uint32_t j = 0; j < count; ++j) {
      const Splat& sp = s.splats[j];
      const std::size_t r = recordsAt + j * size;
      for (int a = 0; a < 3; ++a) {
        if (f.level == 0) {
          putF32(data, r + 4 * a, sp.position[a]);
          putF32(data, r + 12 + 4 * a, sp.scale[a]);
        } else {
          // A splat past the last bucket is placed around the origin.
          const float centre = bucketOf[j] < buckets ? centres[bucketOf[j]][a] : 0.0f;
          // Adding range keeps the stored value unsigned. With a block of 4 and a centre of 10,
          // position 8 gives 0, 10 gives 32767 and 12 gives 65534; positions further out are
          // clamped to those ends.
          const float q = std::round((sp.position[a] - centre) / step + range);
          putU16(data, r + 2 * a, static_cast<std::uint16_t>(std::clamp(q, 0.0f, 2 * range)));
          putU16(data, r + 6 + 2 * a, floatToHalf(sp.scale[a]));
        }
      }
      for (int k = 0; k < 4; ++k) {
        if (f.level == 0) {
          putF32(data, r + 24 + 4 * k, sp.rotation[k]);
        } else {
          putU16(data, r + 12 + 2 * k, floatToHalf(sp.rotation[k]));
        }
        // The colour follows the four rotation values, at 24 + 16 = 40 for floats or 12 + 8 = 20
        // for halves.
        data[r + (f.level == 0 ? 40 : 20) + k] = sp.rgba[k];
      }
      // Components the splat does not list stay zero, and surplus ones are ignored.
      for (int k = 0; k < components(s.shDegree) && k < static_cast<int>(sp.sh.size()); ++k) {
        if (f.level == 0) {
          putF32(data, r + shAt + 4 * k, sp.sh[k]);
        } else if (f.level == 1) {
          putU16(data, r + shAt + 2 * k, floatToHalf(sp.sh[k]));
        } else {
          // The value is stored as the byte itself, not scaled by the file's SH bounds, so tests
          // give it already quantised.
          data[r + shAt + k] = static_cast<std::uint8_t>(sp.sh[k]);
        }
      }
    }
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

}  // namespace nimbrel::ksplattest
