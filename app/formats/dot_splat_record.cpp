/*
 * Decodes 32-byte splat records, converts them to splat values, and judges whether bytes or an
 * open file hold such records at all. Decoding keeps the stored colour and rotation bytes; turning
 * them into fractions and a unit quaternion is a separate step. The two whole-input checks share
 * one per-record test and one majority count, the first over memory and the second over blocks
 * read from a file.
 */
#include "app/formats/dot_splat_record.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/formats/file_bytes.h"
#include "app/splat/byte_cursor.h"
#include "app/splat/splat_scene_point.h"

namespace nimbrel {

std::optional<DotSplatRecord> decodeDotSplatRecord(std::span<const std::uint8_t> bytes,
                                                   std::int64_t offset, std::int64_t index) {
  splat::ByteCursor cursor{bytes};
  // An offset equal to the size passes here and is turned away by the 32-byte check below.
  if (offset < 0 || static_cast<std::uint64_t>(offset) > bytes.size()) return std::nullopt;
  splat::seekTo(cursor, static_cast<std::uint64_t>(offset));
  if (!splat::hasBytes(cursor, kDotSplatRecordSize)) return std::nullopt;
  const std::uint8_t* p = splat::readBytes(cursor, kDotSplatRecordSize).data();
  DotSplatRecord record;
  record.index = index;
  for (int i = 0; i < 3; ++i) record.position[i] = splat::loadF32LE(p + 4 * i);
  for (int i = 0; i < 3; ++i) record.scale[i] = splat::loadF32LE(p + 12 + 4 * i);
  for (int i = 0; i < 4; ++i) record.color[i] = p[24 + i];
  for (int i = 0; i < 4; ++i) record.rotation[i] = p[28 + i];
  return record;
}

std::optional<std::string> dotSplatCutShortReason(std::string_view fileName, std::uint64_t byteLength) {
  const std::uint64_t held = byteLength % kDotSplatRecordSize;
  if (held == 0) return std::nullopt;
  return std::string(fileName) + " is cut short: its last record holds " + std::to_string(held) + " of its " +
         std::to_string(kDotSplatRecordSize) + " bytes.";
}

bool isPlausibleDotSplatRecord(const std::uint8_t* record) {
  for (int k = 0; k < 6; ++k) {
    // Written as a negated less-than so that NaN, for which the comparison is false, is refused
    // along with the infinities.
    if (!(std::fabs(splat::loadF32LE(record + 4 * k)) < kDotSplatPlausibleLimit)) return false;
  }
  return true;
}

bool looksLikeDotSplatRecords(std::span<const std::uint8_t> bytes) {
  const std::size_t records = bytes.size() / kDotSplatRecordSize;
  // With no whole record this is 1, the loop does not run and the answer is false.
  const std::size_t needed = records / 2 + 1;  // more than half
  std::size_t plausible = 0;
  for (std::size_t i = 0; i < records; ++i) {
    if (isPlausibleDotSplatRecord(bytes.data() + i * kDotSplatRecordSize) && ++plausible == needed) return true;
    // The refused records now exceed what a majority can spare: of 10 records 6 are needed, so the
    // fifth refusal settles it.
    if (i + 1 - plausible > records - needed) return false;  // too many refused already
  }
  return false;
}

bool looksLikeDotSplatFile(const OpenedFile& file) {
  const std::uint64_t records = file.size() / kDotSplatRecordSize;
  const std::uint64_t needed = records / 2 + 1;
  constexpr std::uint64_t kBlockRecords = 1 << 15;  // 1 MiB a read
  std::vector<std::uint8_t> block;
  std::uint64_t plausible = 0;
  for (std::uint64_t first = 0; first < records; first += kBlockRecords) {
    const std::uint64_t count = std::min(kBlockRecords, records - first);
    // The last block shrinks to the whole records left, so a partial record at the file's end is
    // not read.
    block.resize(static_cast<std::size_t>(count * kDotSplatRecordSize));
    file.read(first * kDotSplatRecordSize, block);
    for (std::uint64_t i = 0; i < count; ++i) {
      if (isPlausibleDotSplatRecord(block.data() + i * kDotSplatRecordSize) && ++plausible == needed) return true;
      // Counted from the file's start, not the block's, because plausible carries over from block
      // to block.
      if (first + i + 1 - plausible > records - needed) return false;
    }
  }
  return false;
}

DotSplatValues dotSplatValues(const DotSplatRecord& record) {
  DotSplatValues values;
  values.position = record.position;
  values.scale = record.scale;
  values.color = splat::SplatScenePoint::Color::linearUInt8({record.color[0], record.color[1], record.color[2]})
                     .linearFloatValue();
  values.opacity = splat::SplatScenePoint::Opacity::linearUInt8(record.color[3]).linearFloatValue();
  // (w, x, y, z) centred on 128; the common division by 128 cancels in the normalisation.
  const float w = static_cast<float>(record.rotation[0]) - 128.0f;
  const float x = static_cast<float>(record.rotation[1]) - 128.0f;
  const float y = static_cast<float>(record.rotation[2]) - 128.0f;
  const float z = static_cast<float>(record.rotation[3]) - 128.0f;
  const float length = std::sqrt(x * x + y * y + z * z + w * w);
  // An exact comparison is enough: the components are whole numbers, so the length is either 0 or
  // at least 1.
  if (length == 0.0f) {
    values.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
  } else {
    values.rotation = {x / length, y / length, z / length, w / length};
  }
  return values;
}

}  // namespace nimbrel
