// The first words that name a splat container, least significant byte first. The kind sniffing of
// the formats and the RAD reader and writers take them from here, so each is written once.
#pragma once

#include <cstdint>

namespace nimbrel {

inline constexpr std::uint32_t kRADFileMagic = 0x30444152;   // "RAD0", a RAD file
inline constexpr std::uint32_t kRADChunkMagic = 0x43444152;  // "RADC", each of its chunks

}  // namespace nimbrel
