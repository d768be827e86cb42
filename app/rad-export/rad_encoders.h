// The value encoders of the RAD writers: each turns one property's values into the bytes of one
// named encoding. Input is splat-major (component c of splat i at i * C + c); output is
// component-planar (element (c, i) at c * N + i) except "oct88r8", which is splat after splat.
// The decoders that invert them live with the reader (app/rad/rad_property_decoding.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace nimbrel {

// The single-precision constant both sides use for pi in the "oct88r8" angle byte: bit pattern
// 0x40490FDA, one unit in the last place below the nearest single to pi.
inline constexpr float kRADOctPi = 3.1415925f;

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
// "u16", "u32": little-endian integers, component planes.
std::vector<std::uint8_t> encodeU16(std::span<const std::uint16_t> values, int components,
                                    std::int64_t count);
std::vector<std::uint8_t> encodeU32(std::span<const std::uint32_t> values, int components,
                                    std::int64_t count);
// "oct88r8": three bytes per splat from quaternions (x, y, z, w).
std::vector<std::uint8_t> encodeOct88R8(std::span<const float> quats, std::int64_t count);
// One quaternion (x, y, z, w) to its octahedral axis bytes and angle byte.
std::array<std::uint8_t, 3> octahedralEncode(std::span<const float> quat);

// The containers' magic and header-length fields: 4 bytes, least significant first.
void appendUInt32LE(std::uint32_t value, std::vector<std::uint8_t>& buffer);
// The fallback writer's payload-length field: 8 bytes, least significant first.
void appendUInt64LE(std::uint64_t value, std::vector<std::uint8_t>& buffer);

}  // namespace nimbrel
