/*
 * Encodes and decodes RAD property blocks: float values, orientations and integers in named
 * encodings. In memory values lie splat after splat, while a block holds one whole component plane
 * after another, so the loops transpose as they convert; oct88r8 alone keeps its three bytes per
 * splat together. The decoders that take a span first prove the byte count, through
 * checkedEncoding or requireBytes, and the inner loops then read raw pointers without further
 * tests. decodeChecked chooses the loop for each float encoding. radPropertyByteCount states block
 * sizes and must follow the same widths.
 */
#include "app/rad/rad_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "app/rad/rad_errors.h"
#include "app/splat/half.h"

namespace nimbrel {

namespace {

enum class Enc { f32, f16, f32LeBytes, f16LeBytes, r8, r8Delta, s8, s8Delta, lnF16, ln0r8 };

// One row describes an encoding for checkedEncoding. A new one also needs a case in decodeChecked,
// a width in radPropertyByteCount and, if it takes a range, a text in missingMessage.
struct EncodingInfo {
  const char* name;
  Enc enc;
  int bytesPerValue;
  RADErrorCode tooSmallCode;
  std::optional<RADErrorCode> missingCode;  // none: needs no range
  // Read only when missingCode is set: max is then required, and min as well if this is true.
  bool needsMin;
};

// In the order the names are compared; the first exact match decides.
constexpr std::array<EncodingInfo, 10> kEncodings{{
    {"f32", Enc::f32, 4, RADErrorCode::f32PayloadTooSmall, std::nullopt, false},
    {"f16", Enc::f16, 2, RADErrorCode::f16PayloadTooSmall, std::nullopt, false},
    {"f32_lebytes", Enc::f32LeBytes, 4, RADErrorCode::f32LeBytesPayloadTooSmall, std::nullopt, false},
    {"f16_lebytes", Enc::f16LeBytes, 2, RADErrorCode::f16LeBytesPayloadTooSmall, std::nullopt, false},
    {"r8", Enc::r8, 1, RADErrorCode::r8PayloadTooSmall, RADErrorCode::r8MissingRange, true},
    {"r8_delta", Enc::r8Delta, 1, RADErrorCode::r8DeltaPayloadTooSmall, RADErrorCode::r8DeltaMissingRange, true},
    {"s8", Enc::s8, 1, RADErrorCode::s8PayloadTooSmall, RADErrorCode::s8MissingMax, false},
    {"s8_delta", Enc::s8Delta, 1, RADErrorCode::s8DeltaPayloadTooSmall, RADErrorCode::s8DeltaMissingMax, false},
    {"ln_f16", Enc::lnF16, 2, RADErrorCode::lnF16PayloadTooSmall, std::nullopt, false},
    {"ln_0r8", Enc::ln0r8, 1, RADErrorCode::ln0r8PayloadTooSmall, RADErrorCode::ln0r8MissingRange, true},
}};

const char* missingMessage(Enc enc) {
  switch (enc) {
    case Enc::r8: return "RAD: r8 encoding missing min/max";
    case Enc::r8Delta: return "RAD: r8_delta encoding missing min/max";
    case Enc::s8: return "RAD: s8 encoding missing max";
    case Enc::s8Delta: return "RAD: s8_delta encoding missing max";
    case Enc::ln0r8: return "RAD: ln_0r8 encoding missing min/max";
    default: return "";
  }
}

// n * c * width, or nullopt when the product leaves 64 bits (then no buffer can hold it).
std::optional<std::uint64_t> neededBytes(std::int64_t count, int components, int width) {
  std::uint64_t out = 0;
  // Must come before the casts, which would turn -1 into an enormous unsigned count.
  if (count < 0 || components < 0) return std::nullopt;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(count),
                             static_cast<std::uint64_t>(components), &out) ||
      __builtin_mul_overflow(out, static_cast<std::uint64_t>(width), &out)) {
    return std::nullopt;
  }
  return out;
}

void requireBytes(std::span<const std::uint8_t> bytes, std::int64_t count, int components,
                  int width, RADErrorCode code, const std::string& message) {
  // A negative count or an overflowing product has no size and is reported as too small as well.
  // Surplus bytes are accepted.
  const auto need = neededBytes(count, components, width);
  if (!need || bytes.size() < *need) throw radError(code, message);
}

// Built from single bytes, so neither the host's byte order nor the alignment of p matters.
float readF32(const std::uint8_t* p) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                              (static_cast<std::uint32_t>(p[2]) << 16) |
                              (static_cast<std::uint32_t>(p[3]) << 24));
}

std::uint16_t readU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The values of all planes together: 3 components of 100 splats give 300. The count must not be
// negative, as the cast would make it huge.
std::size_t planeSize(int components, std::int64_t count) {
  return static_cast<std::size_t>(components) * static_cast<std::size_t>(count);
}

// Runs fn(value, outputIndex) over values in splat-major order, writing component planes.
template <typename Fn>
void forEachPlanar(int components, std::int64_t count, Fn&& fn) {
  // Both arguments are indices: the place in the splat-major input, then the place in the planes.
  // Two splats of 3 components give (0, 0), (3, 1), (1, 2), (4, 3), (2, 4), (5, 5). The second
  // index rises by one per call, and encodeR8Delta depends on that order.
  const auto n = static_cast<std::size_t>(count);
  const auto c = static_cast<std::size_t>(components);
  for (std::size_t comp = 0; comp < c; ++comp) {
    for (std::size_t i = 0; i < n; ++i) fn(i * c + comp, comp * n + i);
  }
}

// Maps min to 0 and max to 255 and clamps what lies outside. With the range -1 to 1, a value of 0
// gives 127.5, which rounds to 128 and decodes to about 0.004.
std::uint8_t r8Code(float v, float min, float max) {
  const float range = max - min;
  // An empty range would divide by zero; code 0 decodes to min, the one value such a range holds.
  if (range == 0.0f) return 0;
  return clampRoundToByte((v - min) / range * 255.0f);
}

}  // namespace

// ---- Container framing ------------------------------------------------------------------------

void appendUInt32LE(std::uint32_t value, std::vector<std::uint8_t>& buffer) {
  for (int b = 0; b < 4; ++b) buffer.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
}

void appendUInt64LE(std::uint64_t value, std::vector<std::uint8_t>& buffer) {
  for (int b = 0; b < 8; ++b) buffer.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
}

std::int64_t radPropertyByteCount(const std::string& property, const std::string& encoding,
                                  std::int64_t count) {
  // A name or encoding listed nowhere below leaves its factor at 0 and so the result at 0, without
  // an error. For 1000 splats, sh2 in r8_delta gives 1000 * 15 * 1 = 15000.
  int valuesPerSplat = 0;
  int width = 0;
  if (property == "orientation" && encoding == "oct88r8") {
    valuesPerSplat = 3;
    width = 1;
  } else {
    static const std::array<std::pair<const char*, int>, 9> kValues{{{"alpha", 1}, {"center", 3},
        {"rgb", 3}, {"scales", 3}, {"sh1", 9}, {"sh2", 15}, {"sh3", 21}, {"child_count", 1},
        {"child_start", 1}}};
    for (const auto& [name, n] : kValues) {
      if (property == name) valuesPerSplat = n;
    }
    if (encoding == "f32" || encoding == "f32_lebytes" || encoding == "u32") width = 4;
    else if (encoding == "f16" || encoding == "f16_lebytes" || encoding == "ln_f16" || encoding == "u16") width = 2;
    else if (encoding == "r8" || encoding == "r8_delta" || encoding == "s8" || encoding == "s8_delta" || encoding == "ln_0r8") width = 1;
  }
  std::int64_t result = 0;
  // Saturates instead of wrapping, so an absurd count yields an absurd size, not a small plausible
  // one. Neither factor is negative, so the sign of count decides which limit is returned.
  if (__builtin_mul_overflow(count, static_cast<std::int64_t>(valuesPerSplat), &result) ||
      __builtin_mul_overflow(result, static_cast<std::int64_t>(width), &result)) {
    return count < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return result;
}

// ---- Float encodings --------------------------------------------------------------------------

std::uint8_t clampRoundToByte(float value) {
  // std::round takes halves away from zero, so 127.5 becomes 128. The limits are tested before the
  // cast because converting a float outside the byte range is undefined.
  const float r = std::round(value);
  if (!(r >= 0.0f)) return 0;  // negative or NaN
  if (r >= 255.0f) return 255;
  return static_cast<std::uint8_t>(r);
}

std::vector<std::uint8_t> encodeF32LeBytes(std::span<const float> values, int components,
                                           std::int64_t count) {
  const std::size_t total = planeSize(components, count);
  std::vector<std::uint8_t> out(total * 4);
  forEachPlanar(components, count, [&](std::size_t in, std::size_t at) {
    const auto bits = std::bit_cast<std::uint32_t>(values[in]);
    // Byte b of each value goes to byte plane b: two values of 1.0 (0x3F800000) come out as 00 00
    // 00 00 80 80 3F 3F.
    for (std::size_t b = 0; b < 4; ++b) out[b * total + at] = static_cast<std::uint8_t>(bits >> (8 * b));
  });
  return out;
}

std::vector<std::uint8_t> encodeF16(std::span<const float> values, int components,
                                    std::int64_t count) {
  std::vector<std::uint8_t> out(planeSize(components, count) * 2);
  forEachPlanar(components, count, [&](std::size_t in, std::size_t at) {
    const std::uint16_t h = floatToHalf(values[in]);
    // Each value's two bytes stay side by side, low byte first, as readU16 takes them; f16_lebytes
    // splits them into two planes.
    out[2 * at] = static_cast<std::uint8_t>(h);
    out[2 * at + 1] = static_cast<std::uint8_t>(h >> 8);
  });
  return out;
}

std::vector<std::uint8_t> encodeR8(std::span<const float> values, int components,
                                   std::int64_t count, float min, float max) {
  std::vector<std::uint8_t> out(planeSize(components, count));
  forEachPlanar(components, count,
                [&](std::size_t in, std::size_t at) { out[at] = r8Code(values[in], min, max); });
  return out;
}

std::vector<std::uint8_t> encodeR8Delta(std::span<const float> values, int components,
                                        std::int64_t count, float min, float max) {
  std::vector<std::uint8_t> out(planeSize(components, count));
  const auto n = static_cast<std::size_t>(count);
  std::uint8_t previous = 0;
  forEachPlanar(components, count, [&](std::size_t in, std::size_t at) {
    if (at % n == 0) previous = 0;  // every plane starts from code 0
    const std::uint8_t q = r8Code(values[in], min, max);
    // The difference is taken between codes, not floats, so rounding errors do not add up along
    // the plane, and it wraps modulo 256: from 250 to 5 stores 11, and the decoder's 250 + 11 =
    // 261 wraps to 5 again.
    out[at] = static_cast<std::uint8_t>(q - previous);
    previous = q;
  });
  return out;
}

std::vector<std::uint8_t> encodeS8(std::span<const float> values, int components,
                                   std::int64_t count, float max) {
  std::vector<std::uint8_t> out(planeSize(components, count));
  // A maximum of 0 would divide by zero; the codes made with 1 instead all decode to 0, as the
  // decoder multiplies by max.
  const float m = max == 0.0f ? 1.0f : max;
  forEachPlanar(components, count, [&](std::size_t in, std::size_t at) {
    float q = std::round(values[in] / m * 127.0f);
    // NaN passes through std::clamp, and casting it is undefined, hence the separate test. Code
    // -128 is never written. With max 2, a value of -1 gives -63.5, rounds to -64 and is stored as
    // byte 192.
    q = std::isnan(q) ? 0.0f : std::clamp(q, -127.0f, 127.0f);
    out[at] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
  });
  return out;
}

// min and max are natural logarithms here. Byte 0 is kept for zero, which has no logarithm, so the
// 255 remaining codes span the range in 254 steps.
std::vector<std::uint8_t> encodeLn0R8(std::span<const float> values, int components,
                                      std::int64_t count, float min, float max) {
  std::vector<std::uint8_t> out(planeSize(components, count));
  const float range = max - min;
  forEachPlanar(components, count, [&](std::size_t in, std::size_t at) {
    const float v = values[in];
    if (v <= 0.0f) return;  // byte 0
    const float l = std::log(v);
    // Values up to exp(-30), about 9.4e-14, join zero in byte 0.
    if (l <= -30.0f) return;
    // With min -10 and max 2, a value of 1 has logarithm 0: 10 / 12 * 254 rounds to 212, stored as
    // byte 213. It decodes to exp(0.016), about 1.016.
    float q = range == 0.0f ? 0.0f : std::round((l - min) / range * 254.0f);
    if (!(q < 254.0f)) q = 254.0f;  // NaN and overflow both land on the top code
    if (q < 0.0f) q = 0.0f;
    out[at] = static_cast<std::uint8_t>(1.0f + q);
  });
  return out;
}

namespace {

// The encoding named, checked against the parameters it needs and the bytes it must have.
const EncodingInfo& checkedEncoding(std::span<const std::uint8_t> bytes, const std::string& encoding,
                                    int components, std::int64_t count, std::optional<float> min,
                                    std::optional<float> max) {
  // The checks run in a fixed order, name, then range, then size, so a block that fails several of
  // them reports the first. The result refers to the constant table and stays valid after the
  // call.
  const EncodingInfo* info = nullptr;
  for (const auto& e : kEncodings) {
    if (encoding == e.name) {
      info = &e;
      break;
    }
  }
  if (!info) throw radError(RADErrorCode::unsupportedEncoding, "RAD: unsupported encoding " + encoding);
  if (info->missingCode && (!max || (info->needsMin && !min))) {
    throw radError(*info->missingCode, missingMessage(info->enc));
  }
  requireBytes(bytes, count, components, info->bytesPerValue, info->tooSmallCode,
               std::string("RAD: ") + info->name + " payload too small");
  return *info;
}

// The running codes of the delta encodings and the exp of "ln_0r8" decode through a table of all
// 256 codes, each filled with the very expression of the per-value decode: the same bits, with
// one exp per code and block instead of one per value.
using CodeTable = std::array<float, 256>;

CodeTable r8Table(float lo, float hi) {
  CodeTable t{};
  for (int b = 0; b < 256; ++b) t[b] = (hi - lo) * (static_cast<float>(b) / 255.0f) + lo;
  return t;
}

CodeTable s8Table(float hi) {
  CodeTable t{};
  for (int b = 0; b < 256; ++b) {
    // The byte is read as two's complement: 192 is -64, which with hi 2 gives about -1.008.
    t[b] = (static_cast<float>(static_cast<std::int8_t>(static_cast<std::uint8_t>(b))) / 127.0f) * hi;
  }
  return t;
}

CodeTable ln0r8Table(float lo, float hi) {
  CodeTable t{};
  t[0] = 0.0f;
  // Code 0 is taken by zero, so the steps count from b - 1: byte 1 gives exp(lo) and byte 255
  // gives exp(hi) up to rounding.
  for (int b = 1; b < 256; ++b) t[b] = std::exp(((hi - lo) / 254.0f) * static_cast<float>(b - 1) + lo);
  return t;
}

// Element k = comp * n + i of a component-planar block to out[i * C + comp] for the first `keep`
// splats. Splat after splat, so the writes run straight through `out`; a fixed C unrolls the
// components.
template <std::size_t C, typename Value>
void planarToSplatMajor(std::size_t n, std::size_t keep, float* out, const Value& value) {
  // n is the full plane length even if keep is smaller, as it is the distance between planes. With
  // n = 4 and C = 3, splat 1 reads elements 1, 5 and 9 into floats 3, 4 and 5.
  for (std::size_t i = 0; i < keep; ++i) {
    for (std::size_t comp = 0; comp < C; ++comp) out[i * C + comp] = value(comp * n + i);
  }
}

template <typename Value>
void planarToSplatMajor(std::size_t c, std::size_t n, std::size_t keep, float* out, const Value& value) {
  // The fixed cases are the value counts that radPropertyByteCount lists; any other count gets the
  // same result from the plain loop.
  switch (c) {
    case 1: return planarToSplatMajor<1>(n, keep, out, value);
    case 3: return planarToSplatMajor<3>(n, keep, out, value);
    case 9: return planarToSplatMajor<9>(n, keep, out, value);
    case 15: return planarToSplatMajor<15>(n, keep, out, value);
    case 21: return planarToSplatMajor<21>(n, keep, out, value);
    default:
      for (std::size_t i = 0; i < keep; ++i) {
        for (std::size_t comp = 0; comp < c; ++comp) out[i * c + comp] = value(comp * n + i);
      }
  }
}

// The delta encodings: per component a running 8-bit code, wrapping, starting at 0.
template <std::size_t C>
void deltaToSplatMajor(const std::uint8_t* p, std::size_t n, std::size_t keep, float* out,
                       const CodeTable& table) {
  // One running code per component, advanced together so the output is written in order. A code
  // depends only on its own and earlier splats, so stopping at keep changes none of the values
  // stored.
  std::array<std::uint8_t, C> running{};
  for (std::size_t i = 0; i < keep; ++i) {
    for (std::size_t comp = 0; comp < C; ++comp) {
      running[comp] = static_cast<std::uint8_t>(running[comp] + p[comp * n + i]);
      out[i * C + comp] = table[running[comp]];
    }
  }
}

void deltaToSplatMajor(const std::uint8_t* p, std::size_t c, std::size_t n, std::size_t keep,
                       float* out, const CodeTable& table) {
  switch (c) {
    case 1: return deltaToSplatMajor<1>(p, n, keep, out, table);
    case 3: return deltaToSplatMajor<3>(p, n, keep, out, table);
    case 9: return deltaToSplatMajor<9>(p, n, keep, out, table);
    case 15: return deltaToSplatMajor<15>(p, n, keep, out, table);
    case 21: return deltaToSplatMajor<21>(p, n, keep, out, table);
    default:
      for (std::size_t comp = 0; comp < c; ++comp) {
        std::uint8_t running = 0;
        for (std::size_t i = 0; i < keep; ++i) {
          running = static_cast<std::uint8_t>(running + p[comp * n + i]);
          out[i * c + comp] = table[running];
        }
      }
  }
}

// The plain per-byte decodes run a row of up to kRow splats of one component at a time: a loop
// of a fixed kRow steps over contiguous bytes into contiguous floats, which the compiler
// vectorises even where it only takes loops without a remainder, then the row is spread to its
// component's places in the splat-major output while both are still in the first-level cache.
constexpr std::size_t kRow = 256;
using ByteRow = std::array<std::uint8_t, kRow>;

// `count` bytes from `p` when that is a whole row; else the same bytes in `pad`, zero-filled,
// so the row loops never read past the block.
const std::uint8_t* wholeRow(const std::uint8_t* p, std::size_t count, ByteRow& pad) {
  // `pad` must outlive the returned pointer. The values decoded from its zero tail are dropped, as
  // rowsToSplatMajor copies only `count` of them.
  if (count == kRow) return p;
  std::fill(std::copy_n(p, count, pad.begin()), pad.end(), std::uint8_t{0});
  return pad.data();
}

// decodeRow(k, count, row) fills row[0..kRow) from elements k, k + 1, ... of the block, the
// first `count` of them real.
template <typename DecodeRow>
void rowsToSplatMajor(std::size_t c, std::size_t n, std::size_t keep, float* out, const DecodeRow& decodeRow) {
  alignas(64) std::array<float, kRow> row;
  for (std::size_t begin = 0; begin < keep; begin += kRow) {
    // Only the last row can be short: keep 600 gives rows of 256, 256 and 88.
    const std::size_t count = std::min(kRow, keep - begin);
    for (std::size_t comp = 0; comp < c; ++comp) {
      decodeRow(comp * n + begin, count, row.data());
      float* to = out + begin * c + comp;
      for (std::size_t i = 0; i < count; ++i) to[i * c] = row[i];
    }
  }
}

// The decode proper, after checkedEncoding: every element read lies inside `bytes`.
void decodeChecked(const EncodingInfo& info, const std::uint8_t* p, std::size_t c, std::size_t n,
                   std::size_t keep, float lo, float hi, float* out) {
  // The distance between byte planes in the two _lebytes encodings, counted over all components of
  // the full chunk rather than of the kept splats.
  const std::size_t total = n * c;
  switch (info.enc) {
    case Enc::f32:
      return planarToSplatMajor(c, n, keep, out, [p](std::size_t k) { return readF32(p + 4 * k); });
    case Enc::f16:
      return planarToSplatMajor(c, n, keep, out, [p](std::size_t k) { return halfToFloat(readU16(p + 2 * k)); });
    case Enc::f32LeBytes:
      return rowsToSplatMajor(c, n, keep, out, [p, total](std::size_t k, std::size_t count, float* row) {
        ByteRow pad0, pad1, pad2, pad3;
        const std::uint8_t* b0 = wholeRow(p + k, count, pad0);
        const std::uint8_t* b1 = wholeRow(p + total + k, count, pad1);
        const std::uint8_t* b2 = wholeRow(p + 2 * total + k, count, pad2);
        const std::uint8_t* b3 = wholeRow(p + 3 * total + k, count, pad3);
        alignas(64) std::array<std::uint32_t, kRow> bits;
        for (std::size_t i = 0; i < kRow; ++i) {
          bits[i] = static_cast<std::uint32_t>(b0[i]) | (static_cast<std::uint32_t>(b1[i]) << 8) |
                    (static_cast<std::uint32_t>(b2[i]) << 16) | (static_cast<std::uint32_t>(b3[i]) << 24);
        }
        // Copying the bytes turns the integers into floats bit for bit, where reading them through
        // a float pointer would break the aliasing rules.
        std::memcpy(row, bits.data(), sizeof bits);
      });
    case Enc::f16LeBytes:
      return planarToSplatMajor(c, n, keep, out, [p, total](std::size_t k) {
        return halfToFloat(static_cast<std::uint16_t>(p[k] | (p[total + k] << 8)));
      });
    case Enc::r8:
      return rowsToSplatMajor(c, n, keep, out, [p, lo, hi](std::size_t k, std::size_t count, float* row) {
        ByteRow pad;
        const std::uint8_t* q = wholeRow(p + k, count, pad);
        for (std::size_t i = 0; i < kRow; ++i) row[i] = (hi - lo) * (static_cast<float>(q[i]) / 255.0f) + lo;
      });
    case Enc::r8Delta:
      return deltaToSplatMajor(p, c, n, keep, out, r8Table(lo, hi));
    case Enc::s8:
      return rowsToSplatMajor(c, n, keep, out, [p, hi](std::size_t k, std::size_t count, float* row) {
        ByteRow pad;
        const std::uint8_t* q = wholeRow(p + k, count, pad);
        for (std::size_t i = 0; i < kRow; ++i) {
          row[i] = (static_cast<float>(static_cast<std::int8_t>(q[i])) / 127.0f) * hi;
        }
      });
    case Enc::s8Delta:
      // The signed running code wraps like the unsigned one; the table reads its byte as signed.
      return deltaToSplatMajor(p, c, n, keep, out, s8Table(hi));
    case Enc::lnF16:
      return planarToSplatMajor(c, n, keep, out,
                                [p](std::size_t k) { return std::exp(halfToFloat(readU16(p + 2 * k))); });
    case Enc::ln0r8: {
      // Captured by reference below, which holds because the loop finishes before the table goes
      // out of scope.
      const CodeTable table = ln0r8Table(lo, hi);
      return planarToSplatMajor(c, n, keep, out, [p, &table](std::size_t k) { return table[p[k]]; });
    }
  }
}

}  // namespace

std::vector<float> decodeRADProperty(std::span<const std::uint8_t> bytes,
                                     const std::string& encoding, int components,
                                     std::int64_t count, std::optional<float> min,
                                     std::optional<float> max) {
  const EncodingInfo& info = checkedEncoding(bytes, encoding, components, count, min, max);
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  const auto c = static_cast<std::size_t>(std::max(components, 0));
  std::vector<float> out(n * c);
  // A missing min or max reaches the loops as 0 only for encodings that do not use it; the others
  // have thrown above.
  decodeChecked(info, bytes.data(), c, n, n, min.value_or(0.0f), max.value_or(0.0f), out.data());
  return out;
}

void decodeRADPropertyInto(std::span<const std::uint8_t> bytes, const std::string& encoding,
                           int components, std::int64_t count, std::optional<float> min,
                           std::optional<float> max, std::int64_t keep, float* out) {
  const EncodingInfo& info = checkedEncoding(bytes, encoding, components, count, min, max);
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  const auto c = static_cast<std::size_t>(std::max(components, 0));
  // Limits keep to the chunk's own splats, so no read passes a plane's end. `out` must have room
  // for k * c floats.
  const auto k = static_cast<std::size_t>(std::clamp<std::int64_t>(keep, 0, static_cast<std::int64_t>(n)));
  decodeChecked(info, bytes.data(), c, n, k, min.value_or(0.0f), max.value_or(0.0f), out);
}

// ---- Orientation ------------------------------------------------------------------------------

std::array<std::uint8_t, 3> octahedralEncode(std::span<const float> quat) {
  float x = quat[0], y = quat[1], z = quat[2], w = quat[3];
  // q and -q are the same rotation; taking the one with w >= 0 keeps the half angle theta within a
  // quarter turn, so the full angle stays within half a turn.
  if (w < 0.0f) {
    x = -x;
    y = -y;
    z = -z;
    w = -w;
  }
  // std::acos gives NaN for anything above 1, which rounding can produce, so w is limited first; a
  // NaN w is taken as 1, no rotation.
  float wc = std::isnan(w) ? 1.0f : std::min(w, 1.0f);
  wc = std::max(wc, 0.0f);
  const float theta = std::acos(wc);
  const float s = std::sin(theta);
  float ax = 1.0f, ay = 0.0f, az = 0.0f;
  // Near a zero angle the division would blow up and any axis will do, so the x axis stands in.
  if (!(std::fabs(s) < 1e-6f)) {
    ax = x / s;
    ay = y / s;
    az = z / s;
  }
  // Dividing by the sum of magnitudes projects the axis onto the octahedron |x| + |y| + |z| = 1,
  // where x and y alone give back |z|.
  float n = std::fabs(ax) + std::fabs(ay) + std::fabs(az);
  // A quaternion with a real angle but no vector part (not normalised, e.g. (0, 0, 0, 0.5)) has
  // no axis to project: take the same fallback axis as the identity instead of dividing by 0.
  if (!(n > 0.0f) || !std::isfinite(n)) {
    ax = 1.0f;
    ay = 0.0f;
    az = 0.0f;
    n = 1.0f;
  }
  float px = ax / n, py = ay / n;
  if (az < 0.0f) {
    // The lower half is folded outwards over the edges of the diamond. Both results are computed
    // before either is stored, since fy needs the unfolded px. The axis (0, 0, -1) goes to the
    // corner (1, 1), bytes 255 and 255.
    const float fx = (px >= 0.0f ? 1.0f : -1.0f) * (1.0f - std::fabs(py));
    const float fy = (py >= 0.0f ? 1.0f : -1.0f) * (1.0f - std::fabs(px));
    px = fx;
    py = fy;
  }
  // x and y are moved from -1..1 to a byte each, and the third byte holds the full angle, twice
  // theta. The identity gives 255, 128, 0.
  return {clampRoundToByte((px + 1.0f) * 0.5f * 255.0f),
          clampRoundToByte((py + 1.0f) * 0.5f * 255.0f),
          clampRoundToByte((theta + theta) / kRADOctPi * 255.0f)};
}

std::vector<std::uint8_t> encodeOct88R8(std::span<const float> quats, std::int64_t count) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(count) * 3);
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    const auto b = octahedralEncode(quats.subspan(4 * i, 4));
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(3 * i));
  }
  return out;
}

void decodeOct88R8(const std::uint8_t* b, float* quat) {
  const float f0 = static_cast<float>(b[0]) / 255.0f;
  const float f1 = static_cast<float>(b[1]) / 255.0f;
  float x = f0 + f0 - 1.0f;
  float y = f1 + f1 - 1.0f;
  const float z = 1.0f - std::fabs(x) - std::fabs(y);
  if (z < 0.0f) {
    // Undoes the fold of octahedralEncode: bytes 255, 255 give x = y = 1 and z = -1, and pulling
    // both in by 1 restores the axis (0, 0, -1).
    const float t = -z;
    x = x >= 0.0f ? x - t : x + t;
    y = y >= 0.0f ? y - t : y + t;
  }
  const float a = (static_cast<float>(b[2]) / 255.0f) * 0.5f * kRADOctPi;
  // The unfolded point lies on the octahedron, not the unit sphere, so it is normalised; the floor
  // prevents dividing by 0.
  const float len = std::max(std::sqrt(z * z + x * x + y * y), 1e-12f);
  const float s = std::sin(a);
  quat[0] = s * x / len;
  quat[1] = s * y / len;
  quat[2] = s * z / len;
  quat[3] = std::cos(a);
}

namespace {

// The "oct88r8" decode by tables: the axis value of each byte and the sine and cosine of each
// angle code, filled with the expressions of decodeOct88R8, so every splat comes out bit for bit
// as that function gives it, without three calls into libm per splat.
struct OctTables {
  std::array<float, 256> axis{};
  std::array<float, 256> sine{};
  std::array<float, 256> cosine{};
};

// Out of line, so the sine and cosine come from the run-time library as in decodeOct88R8 and never
// from the compiler folding them over constant angles, which rounds some of them differently.
[[gnu::noinline]] void sineAndCosine(float a, float& sine, float& cosine) {
  sine = std::sin(a);
  cosine = std::cos(a);
}

const OctTables& octTables() {
  // Built on the first call; the language makes threads that arrive meanwhile wait until the one
  // initialisation is done.
  static const OctTables tables = [] {
    OctTables t;
    for (int b = 0; b < 256; ++b) {
      const float f = static_cast<float>(b) / 255.0f;
      t.axis[b] = f + f - 1.0f;
      const float a = (static_cast<float>(b) / 255.0f) * 0.5f * kRADOctPi;
      sineAndCosine(a, t.sine[b], t.cosine[b]);
    }
    return t;
  }();
  return tables;
}

void decodeOct88R8Run(const std::uint8_t* bytes, std::size_t count, float* out) {
  const OctTables& t = octTables();
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* b = bytes + 3 * i;
    float x = t.axis[b[0]];
    float y = t.axis[b[1]];
    const float z = 1.0f - std::fabs(x) - std::fabs(y);
    if (z < 0.0f) {
      const float m = -z;
      x = x >= 0.0f ? x - m : x + m;
      y = y >= 0.0f ? y - m : y + m;
    }
    const float len = std::max(std::sqrt(z * z + x * x + y * y), 1e-12f);
    const float s = t.sine[b[2]];
    float* q = out + 4 * i;
    // The arithmetic must keep the operations and order of decodeOct88R8, since regrouping s * x /
    // len could change the last bit.
    q[0] = s * x / len;
    q[1] = s * y / len;
    q[2] = s * z / len;
    q[3] = t.cosine[b[2]];
  }
}

}  // namespace

void decodeRADOrientationInto(std::span<const std::uint8_t> bytes, const std::string& encoding,
                              std::int64_t count, std::int64_t keep, float* out) {
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  const auto k = static_cast<std::size_t>(std::clamp<std::int64_t>(keep, 0, static_cast<std::int64_t>(n)));
  if (encoding == "oct88r8") {
    // Checks the whole count although only k splats are read, so a block too short for its chunk
    // fails even when its kept part is there.
    requireBytes(bytes, count, 3, 1, RADErrorCode::oct88r8PayloadTooSmall, "RAD: oct88r8 payload too small");
    decodeOct88R8Run(bytes.data(), k, out);
    return;
  }
  if (encoding == "f32" || encoding == "f16") {
    const EncodingInfo& info = checkedEncoding(bytes, encoding, 3, count, std::nullopt, std::nullopt);
    // x, y, z land in the first three of each four floats; w is rebuilt from them.
    std::vector<float> xyz(3 * k);
    // The decode packs three floats per splat, while `out` steps by four, hence the buffer
    // between.
    decodeChecked(info, bytes.data(), 3, n, k, 0.0f, 0.0f, xyz.data());
    for (std::size_t i = 0; i < k; ++i) {
      const float x = xyz[3 * i], y = xyz[3 * i + 1], z = xyz[3 * i + 2];
      out[4 * i] = x;
      out[4 * i + 1] = y;
      out[4 * i + 2] = z;
      // In a unit quaternion the four squares add up to 1, so (0.6, 0, 0) gives w = 0.8. Rounding
      // can push the difference slightly below 0, which the maximum catches before the root. The
      // sign is not stored: w comes out non-negative.
      out[4 * i + 3] = std::sqrt(std::max(0.0f, ((1.0f - x * x) - y * y) - z * z));
    }
    return;
  }
  throw radError(RADErrorCode::unsupportedOrientationEncoding, "RAD: unsupported orientation encoding " + encoding);
}

std::vector<float> decodeRADOrientation(std::span<const std::uint8_t> bytes,
                                        const std::string& encoding, std::int64_t count) {
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  // Checked before the result is sized, as every decoder does.
  if (encoding == "oct88r8") {
    requireBytes(bytes, count, 3, 1, RADErrorCode::oct88r8PayloadTooSmall, "RAD: oct88r8 payload too small");
  } else if (encoding == "f32" || encoding == "f16") {
    checkedEncoding(bytes, encoding, 3, count, std::nullopt, std::nullopt);
  } else {
    throw radError(RADErrorCode::unsupportedOrientationEncoding, "RAD: unsupported orientation encoding " + encoding);
  }
  std::vector<float> out(4 * n);
  decodeRADOrientationInto(bytes, encoding, count, count, out.data());
  return out;
}

// ---- Integers ---------------------------------------------------------------------------------

std::vector<std::uint8_t> encodeU16(std::span<const std::uint16_t> values, int components,
                                    std::int64_t count) {
  std::vector<std::uint8_t> out(planeSize(components, count) * 2);
  forEachPlanar(components, count, [&](std::size_t in, std::size_t at) {
    out[2 * at] = static_cast<std::uint8_t>(values[in]);
    out[2 * at + 1] = static_cast<std::uint8_t>(values[in] >> 8);
  });
  return out;
}

std::vector<std::uint16_t> decodeRADUInt16Property(std::span<const std::uint8_t> bytes,
                                                   int components, std::int64_t count) {
  // Also refuses a negative count, so the limits to 0 below never change a count that gets this
  // far.
  requireBytes(bytes, count, components, 2, RADErrorCode::u16PayloadTooSmall, "RAD: u16 payload too small");
  std::vector<std::uint16_t> out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)) *
                                 static_cast<std::size_t>(std::max(components, 0)));
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  const auto c = static_cast<std::size_t>(std::max(components, 0));
  for (std::size_t comp = 0; comp < c; ++comp) {
    // Element comp * n + i undoes the order of forEachPlanar, at two bytes per value.
    for (std::size_t i = 0; i < n; ++i) out[i * c + comp] = readU16(bytes.data() + 2 * (comp * n + i));
  }
  return out;
}

std::vector<std::uint8_t> encodeU32(std::span<const std::uint32_t> values, int components,
                                    std::int64_t count) {
  std::vector<std::uint8_t> out(planeSize(components, count) * 4);
  forEachPlanar(components, count, [&](std::size_t in, std::size_t at) {
    for (std::size_t b = 0; b < 4; ++b) out[4 * at + b] = static_cast<std::uint8_t>(values[in] >> (8 * b));
  });
  return out;
}

std::vector<std::uint32_t> decodeRADUInt32Property(std::span<const std::uint8_t> bytes,
                                                   int components, std::int64_t count) {
  requireBytes(bytes, count, components, 4, RADErrorCode::u32PayloadTooSmall, "RAD: u32 payload too small");
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(count, 0));
  const auto c = static_cast<std::size_t>(std::max(components, 0));
  std::vector<std::uint32_t> out(n * c);
  for (std::size_t comp = 0; comp < c; ++comp) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t* p = bytes.data() + 4 * (comp * n + i);
      // Each byte is widened to unsigned first, as p[3] << 24 in int would reach the sign bit.
      out[i * c + comp] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                          (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }
  }
  return out;
}

}  // namespace nimbrel
