// One 32-byte record of a .splat file (a header-less array of such records).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/splat/pack_splat.h"

namespace nimbrel {

inline constexpr std::int64_t kDotSplatRecordSize = 32;

// The record exactly as stored, with the caller's index.
struct DotSplatRecord {
  std::int64_t index = 0;
  std::array<float, 3> position{};  // scene units, no change of frame
  std::array<float, 3> scale{};     // linear
  std::array<std::uint8_t, 4> color{};     // r, g, b, a; value = byte / 255
  std::array<std::uint8_t, 4> rotation{};  // w, x, y, z in file order; value = (byte - 128) / 128
};

// The record at `offset`, or nothing when fewer than 32 bytes lie between the offset and the end
// (a negative offset gives nothing too). Converts nothing, keeps nothing.
std::optional<DotSplatRecord> decodeDotSplatRecord(std::span<const std::uint8_t> bytes,
                                                   std::int64_t offset, std::int64_t index);

// A record as splat values, the way the export's .splat reader converts it.
struct DotSplatValues {
  std::array<float, 3> position{};
  std::array<float, 3> scale{};     // linear, passed through (negative and zero included)
  std::array<float, 3> color{};     // byte / 255
  float opacity = 0;                // alpha / 255
  std::array<float, 4> rotation{};  // unit (x, y, z, w); identity when all four bytes are 128
};

DotSplatValues dotSplatValues(const DotSplatRecord& record);

// A .splat file has no magic, so whether bytes are records at all is judged from their values.
// Magnitudes from 1e9 on (and values that are not finite) are what text and other binary data give
// as positions and scales; a real scene may hold a few damaged records, never mostly such ones.
inline constexpr float kDotSplatPlausibleLimit = kSplatUsableMagnitude;

// The reason a file refused by looksLikeDotSplatRecords is given.
inline constexpr const char* kNotDotSplatRecords =
    "Dot splat file does not hold splat records: most positions or scales are not finite or beyond 1e9.";

// Whether the record's six floats (position, then scale) are finite and below the limit in
// magnitude. `record` points at 32 bytes.
bool isPlausibleDotSplatRecord(const std::uint8_t* record);

// Whether the bytes can be .splat records: they hold at least one whole record, and more than
// half of the whole records are plausible. Bytes after the last whole record are not looked at;
// the readers refuse them first (dotSplatCutShortReason). Reads only as far as the answer is
// certain.
bool looksLikeDotSplatRecords(std::span<const std::uint8_t> bytes);

// A .splat file has no header to declare its length, so bytes short of a whole record at its end
// are all that shows a file whose copy or download stopped early. Every reader refuses such a file
// in these words, "NAME is cut short: its last record holds N of its 32 bytes.", rather than show
// or convert the records before the cut as if they were the scene. Nothing when `byteLength` is a
// whole number of records (0 included).
std::optional<std::string> dotSplatCutShortReason(std::string_view fileName, std::uint64_t byteLength);

class OpenedFile;

// The same rule over the whole records of an open file, read a block at a time: memory stays at
// one block however large the file, and reading stops where the answer is certain. Throws the
// read error.
bool looksLikeDotSplatFile(const OpenedFile& file);

}  // namespace nimbrel
