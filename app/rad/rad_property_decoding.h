// The reader side of the RAD property encodings: inflate of "gz" blocks, the expected size of a
// block, and the decoders of float, rotation and tree properties. Pure functions; failures are
// "RAD" platform errors and no partial result is ever returned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nimbrel {

// Raw inflate (window bits -15). Keeps the first `expected` bytes and runs the rest of the stream
// through a scratch window, so a corrupt tail still fails while memory stays bounded by what the
// caller needs. Fails with 55 when the stream holds fewer than `expected` bytes.
std::vector<std::uint8_t> inflateRADPayload(std::span<const std::uint8_t> stored,
                                            std::int64_t expected);

// Bytes a block holds once inflated: values per splat x N x bytes per value; 0 for unknown
// properties and encodings. Saturates instead of wrapping for absurd N.
std::int64_t radPropertyByteCount(const std::string& property, const std::string& encoding,
                                  std::int64_t count);

// N x C floats, splat-major.
std::vector<float> decodeRADProperty(std::span<const std::uint8_t> bytes,
                                     const std::string& encoding, int components,
                                     std::int64_t count, std::optional<float> min,
                                     std::optional<float> max);

// 4 x N floats, (x, y, z, w) per splat. "oct88r8", or "f32"/"f16" holding x, y, z.
std::vector<float> decodeRADOrientation(std::span<const std::uint8_t> bytes,
                                        const std::string& encoding, std::int64_t count);

std::vector<std::uint16_t> decodeRADUInt16Property(std::span<const std::uint8_t> bytes,
                                                   int components, std::int64_t count);
std::vector<std::uint32_t> decodeRADUInt32Property(std::span<const std::uint8_t> bytes,
                                                   int components, std::int64_t count);

// The "oct88r8" decode of one splat's three bytes to (x, y, z, w).
void decodeOct88R8(const std::uint8_t* bytes, float* quat);

}  // namespace nimbrel
