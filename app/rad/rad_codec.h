// The RAD property encodings in both directions, so a writer and the reader cannot disagree on
// one: each encoder sits beside the decoder that inverts it. Writers hand in splat-major values
// (component c of splat i at i * C + c) and get component-planar bytes (element (c, i) at
// c * N + i), except "oct88r8", which is splat after splat; decoders turn such bytes back into
// splat-major values. Pure functions; decoder failures are "RAD" platform errors and no partial
// result is ever returned. The "gz" block compression of both sides is in raw_deflate.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/splat/file_signatures.h"

namespace nimbrel {

// ---- Container framing ----------------------------------------------------------------------

// The containers' magic and header-length fields: 4 bytes, least significant first.
void appendUInt32LE(std::uint32_t value, std::vector<std::uint8_t>& buffer);
// A chunk's payload-length field: 8 bytes, least significant first.
void appendUInt64LE(std::uint64_t value, std::vector<std::uint8_t>& buffer);

// Values per splat of the SH bands sh1, sh2 and sh3: 3 colour channels x 3, 5 and 7 coefficients.
inline constexpr std::array<int, 3> kRADSHBandValues{9, 15, 21};

// Bytes a block holds once inflated: values per splat x N x bytes per value; 0 for unknown
// properties and encodings. Saturates instead of wrapping for absurd N.
std::int64_t radPropertyByteCount(const std::string& property, const std::string& encoding,
                                  std::int64_t count);

// ---- Float encodings --------------------------------------------------------------------------

// Round half away from zero, then clamp to 0..255. NaN gives 0.
std::uint8_t clampRoundToByte(float value);

// "f32_lebytes": byte b of value (i, c) at b * C * N + c * N + i.
std::vector<std::uint8_t> encodeF32LeBytes(std::span<const float> values, int components,
                                           std::int64_t count);
// "f16": little-endian halves, component planes.
std::vector<std::uint8_t> encodeF16(std::span<const float> values, int components,
                                    std::int64_t count);
// "r8": q = round((v - min) / (max - min) * 255) clamped; 0 everywhere when max equals min.
std::vector<std::uint8_t> encodeR8(std::span<const float> values, int components,
                                   std::int64_t count, float min, float max);
// "r8_delta": the "r8" codes, each stored as its difference to the previous code of its plane.
std::vector<std::uint8_t> encodeR8Delta(std::span<const float> values, int components,
                                        std::int64_t count, float min, float max);
// "s8": round(v / m * 127) clamped to -127..127 with m = max, or 1 when max is 0.
std::vector<std::uint8_t> encodeS8(std::span<const float> values, int components,
                                   std::int64_t count, float max);
// "ln_0r8": 0 for zero, negative or tiny scales, else 1 + a 254-step code of ln v.
std::vector<std::uint8_t> encodeLn0R8(std::span<const float> values, int components,
                                      std::int64_t count, float min, float max);

// The reader's side of every float encoding above, and of those only other writers produce
// ("f32", "f16_lebytes", "s8_delta", "ln_f16"). N x C floats, splat-major.
std::vector<float> decodeRADProperty(std::span<const std::uint8_t> bytes,
                                     const std::string& encoding, int components,
                                     std::int64_t count, std::optional<float> min,
                                     std::optional<float> max);

// The same decode writing only the first `keep` splats (0 <= keep <= count) straight into `out`
// (C floats per splat, splat-major), so a reader can place a chunk without an interim copy. The
// checks and failures are those of decodeRADProperty, judged on the whole block of `count`.
void decodeRADPropertyInto(std::span<const std::uint8_t> bytes, const std::string& encoding,
                           int components, std::int64_t count, std::optional<float> min,
                           std::optional<float> max, std::int64_t keep, float* out);

// ---- Orientation ------------------------------------------------------------------------------

// The single-precision constant both sides use for pi in the "oct88r8" angle byte: bit pattern
// 0x40490FDA, one unit in the last place below the nearest single to pi.
inline constexpr float kRADOctPi = 3.1415925f;

// "oct88r8": three bytes per splat from quaternions (x, y, z, w).
std::vector<std::uint8_t> encodeOct88R8(std::span<const float> quats, std::int64_t count);
// One quaternion (x, y, z, w) to its octahedral axis bytes and angle byte.
std::array<std::uint8_t, 3> octahedralEncode(std::span<const float> quat);
// The "oct88r8" decode of one splat's three bytes to (x, y, z, w).
void decodeOct88R8(const std::uint8_t* bytes, float* quat);

// 4 x N floats, (x, y, z, w) per splat. "oct88r8", or "f32"/"f16" holding x, y, z.
std::vector<float> decodeRADOrientation(std::span<const std::uint8_t> bytes,
                                        const std::string& encoding, std::int64_t count);
// The first `keep` splats of the same decode written into `out` (4 floats per splat).
void decodeRADOrientationInto(std::span<const std::uint8_t> bytes, const std::string& encoding,
                              std::int64_t count, std::int64_t keep, float* out);

// ---- Integers (the LOD tree's child fields) ---------------------------------------------------

// "u16", "u32": little-endian integers, component planes.
std::vector<std::uint8_t> encodeU16(std::span<const std::uint16_t> values, int components,
                                    std::int64_t count);
std::vector<std::uint16_t> decodeRADUInt16Property(std::span<const std::uint8_t> bytes,
                                                   int components, std::int64_t count);
std::vector<std::uint8_t> encodeU32(std::span<const std::uint32_t> values, int components,
                                    std::int64_t count);
std::vector<std::uint32_t> decodeRADUInt32Property(std::span<const std::uint8_t> bytes,
                                                   int components, std::int64_t count);

}  // namespace nimbrel
