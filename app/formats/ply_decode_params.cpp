/*
 * Turns a parsed PLY header into fixed tables of u32 entries for the decoders, and checks the
 * declared sections against a file's length. Both builders range-check the 64-bit header values
 * before narrowing them, and return a problem code instead of a partly filled table. Section ends
 * are summed through plusRows, so a huge count comes out as empty rather than wrapped. The size
 * check and plyDeclaredBytes share sectionsEnd and therefore count the same rows.
 */
#include "app/formats/ply_decode_params.h"

#include <algorithm>
#include <limits>

namespace nimbrel {

namespace {

// Held as a signed 64-bit value so that fits compares without a conversion: -1 stays below 0
// instead of turning into a large unsigned number.
constexpr std::int64_t kMaxEntry = std::numeric_limits<std::uint32_t>::max();

bool fits(std::int64_t v) { return v >= 0 && v <= kMaxEntry; }

// a + rows * stride without wrapping; empty when it leaves the signed 64-bit range.
std::optional<std::int64_t> plusRows(std::int64_t a, std::int64_t rows, std::int64_t stride) {
  std::int64_t product, sum;
  // Negative rows or strides are refused as well, so the sum cannot move back before a. With a =
  // 1000, rows = 2 and stride = 72 the result is 1144.
  if (rows < 0 || stride < 0 || __builtin_mul_overflow(rows, stride, &product) ||
      __builtin_add_overflow(a, product, &sum)) {
    return std::nullopt;
  }
  return sum;
}

}  // namespace

std::array<std::uint32_t, kSHOffsetEntries> uint32Array(std::span<const std::int64_t> offsets) {
  std::array<std::uint32_t, kSHOffsetEntries> out{};
  const std::size_t n = std::min(offsets.size(), kSHOffsetEntries);
  // The cast keeps just the low 32 bits, so 4,294,967,296 would become 0. Both builders run
  // fitsUInt32Entries on the same span first.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(offsets[i]);
  return out;
}

// An empty span passes, so a header without SH offsets is not refused here.
bool fitsUInt32Entries(std::span<const std::int64_t> offsets) {
  return std::all_of(offsets.begin(), offsets.end(), fits);
}

std::variant<PLYDecodeParams, PLYDecodeParamsProblem> makePLYDecodeParams(
    const PLYHeaderInfo& h, std::uint32_t count, std::uint32_t shDegree, std::uint32_t shCoefficients) {
  // The order is the layout: key k lands in entry 3 + k, so x goes to 3 and f_dc_2 to 16.
  // Reordering the names would move values without any error.
  static const char* const kKeys[14] = {"x",       "y",       "z",     "opacity", "scale_0",
                                        "scale_1", "scale_2", "rot_0", "rot_1",   "rot_2",
                                        "rot_3",   "f_dc_0",  "f_dc_1", "f_dc_2"};
  PLYDecodeParams p;
  for (int k = 0; k < 14; ++k) {
    const auto it = h.propertyOffsets.find(kKeys[k]);
    if (it == h.propertyOffsets.end()) return PLYDecodeParamsProblem::missingRequiredOffsets;
    // The first key that fails decides the answer: an x that is too large is reported ahead of a
    // missing y.
    if (!fits(it->second)) return PLYDecodeParamsProblem::offsetsTooLarge;
    p.entries[3 + k] = static_cast<std::uint32_t>(it->second);
  }
  // Offsets past the 45th are cut off before the range check, so an oversized one there does not
  // refuse the file.
  const std::span<const std::int64_t> sh(h.shOffsets.data(), std::min(h.shOffsets.size(), kSHOffsetEntries));
  if (!fits(h.vertexStride) || !fits(h.bodyOffset) || !fitsUInt32Entries(sh)) {
    return PLYDecodeParamsProblem::offsetsTooLarge;
  }
  p.entries[0] = count;
  p.entries[1] = static_cast<std::uint32_t>(h.vertexStride);
  p.entries[2] = static_cast<std::uint32_t>(h.bodyOffset);
  p.entries[17] = shDegree;
  p.entries[18] = shCoefficients;
  const auto shEntries = uint32Array(sh);
  // Fills the block to its end: 19 + 45 = 64.
  std::copy(shEntries.begin(), shEntries.end(), p.entries.begin() + 19);
  return p;
}

std::variant<CompressedPLYDecodeParams, PLYDecodeParamsProblem> makeCompressedPLYDecodeParams(
    const PLYHeaderInfo& h, std::uint32_t count, std::uint32_t shDegree, std::uint32_t shCoefficients) {
  // The code below dereferences these optionals without testing them again, so this check has to
  // come first.
  if (!h.chunkCount || !h.chunkStride || !h.chunkPropertyOffsets) {
    return PLYDecodeParamsProblem::missingChunkMetadata;
  }
  static const char* const kPacked[4] = {"packed_position", "packed_rotation", "packed_scale",
                                         "packed_color"};
  CompressedPLYDecodeParams p;
  if (h.propertyOffsets.empty()) return PLYDecodeParamsProblem::missingPackedOffsets;
  for (int k = 0; k < 4; ++k) {
    const auto it = h.propertyOffsets.find(kPacked[k]);
    if (it == h.propertyOffsets.end()) return PLYDecodeParamsProblem::missingPackedOffsets;
    if (!fits(it->second)) return PLYDecodeParamsProblem::offsetsTooLarge;
    p.entries[28 + k] = static_cast<std::uint32_t>(it->second);
  }
  static const char* const kRanges[18] = {
      "min_x",       "min_y",       "min_z",       "max_x",       "max_y",       "max_z",
      "min_scale_x", "min_scale_y", "min_scale_z", "max_scale_x", "max_scale_y", "max_scale_z",
      "min_r",       "min_g",       "min_b",       "max_r",       "max_g",       "max_b"};
  // Name k goes to entry 10 + k: min_x to 10, max_scale_z to 21, max_b to 27.
  for (int k = 0; k < 18; ++k) {
    const auto it = h.chunkPropertyOffsets->find(kRanges[k]);
    if (it == h.chunkPropertyOffsets->end()) continue;  // stays 0
    if (!fits(it->second)) return PLYDecodeParamsProblem::offsetsTooLarge;
    p.entries[10 + k] = static_cast<std::uint32_t>(it->second);
  }
  // The body holds chunk rows, then vertex rows, then sh rows. With body offset 1000, 2 chunks of
  // 72 bytes and 300 vertices of 16 bytes, the vertices start at 1144 and the sh rows at 5944.
  const auto vertexStart = plusRows(h.bodyOffset, *h.chunkCount, *h.chunkStride);
  // Takes the header's vertex count rather than `count`: the sh rows follow all vertex rows, even
  // when fewer splats are decoded.
  const auto shStart = vertexStart ? plusRows(*vertexStart, h.vertexCount, h.vertexStride) : std::nullopt;
  const std::int64_t shStride = h.shStride.value_or(0);
  const std::span<const std::int64_t> sh(h.shOffsets.data(), std::min(h.shOffsets.size(), kSHOffsetEntries));
  // The two starts are tested for emptiness first, which makes their dereferences further along
  // valid.
  if (!vertexStart || !shStart || !fits(*h.chunkCount) || !fits(*h.chunkStride) ||
      !fits(h.vertexStride) || !fits(shStride) || !fits(h.bodyOffset) || !fits(*vertexStart) ||
      !fits(*shStart) || !fitsUInt32Entries(sh)) {
    return PLYDecodeParamsProblem::offsetsTooLarge;
  }
  p.entries[0] = count;
  p.entries[1] = static_cast<std::uint32_t>(*h.chunkCount);
  p.entries[2] = static_cast<std::uint32_t>(*h.chunkStride);
  p.entries[3] = static_cast<std::uint32_t>(h.vertexStride);
  p.entries[4] = static_cast<std::uint32_t>(shStride);
  p.entries[5] = static_cast<std::uint32_t>(h.bodyOffset);
  p.entries[6] = static_cast<std::uint32_t>(*vertexStart);
  p.entries[7] = static_cast<std::uint32_t>(*shStart);
  p.entries[8] = shDegree;
  p.entries[9] = shCoefficients;
  const auto shEntries = uint32Array(sh);
  std::copy(shEntries.begin(), shEntries.end(), p.entries.begin() + 32);
  return p;
}

namespace {

// The end of the last section the header declares: chunk, vertex and (compressed, with SH) sh
// rows. Empty when a sum leaves the signed 64-bit range. A compressed header must carry its chunk
// count and stride.
std::optional<std::int64_t> sectionsEnd(const PLYHeaderInfo& h) {
  if (!h.isCompressed) return plusRows(h.bodyOffset, h.vertexCount, h.vertexStride);
  std::optional<std::int64_t> end = plusRows(h.bodyOffset, *h.chunkCount, *h.chunkStride);
  if (end) end = plusRows(*end, h.vertexCount, h.vertexStride);
  // The test against 1 also proves that shStride is set, so it can be dereferenced. A degree
  // without a stride, or a stride without a degree, adds no bytes.
  if (end && h.shDegree >= 1 && h.shStride.value_or(0) >= 1) end = plusRows(*end, h.vertexCount, *h.shStride);
  return end;
}

}  // namespace

std::optional<PLYDataSectionsProblem> validatePLYDataSections(std::uint64_t fileBytes,
                                                              const PLYHeaderInfo& h) {
  // Has to run before sectionsEnd, which dereferences both values for a compressed header.
  if (h.isCompressed && (!h.chunkCount || !h.chunkStride)) return PLYDataSectionsProblem::missingChunkInfo;
  const std::optional<std::int64_t> needed = sectionsEnd(h);
  // An end equal to the file length passes; one that left the signed 64-bit range counts as
  // truncated.
  if (!needed || static_cast<std::uint64_t>(*needed) > fileBytes) {
    return h.isCompressed ? PLYDataSectionsProblem::truncatedCompressed : PLYDataSectionsProblem::truncatedStandard;
  }
  return std::nullopt;
}

DeclaredAnswer plyDeclaredBytes(headread::HeadSource& file) {
  const DeclaredAnswer headerBytes = plyHeaderExtent(file);
  // Anything but a value goes back to the caller unchanged, as there is no header length to parse
  // with.
  if (headerBytes.kind != DeclaredAnswer::Kind::value) return headerBytes;
  std::optional<PLYHeaderInfo> header;
  try {
    header = parsePLYHeader(headread::readHead(file, headerBytes.value));
  } catch (const PLYError&) {
    return headerBytes;
  }
  // The parser gives a compressed header its chunk count and stride.
  const std::optional<std::int64_t> end = sectionsEnd(*header);
  // An end beyond the signed 64-bit range is answered as the largest u64, a length no real file
  // reaches.
  return DeclaredAnswer::found(end ? static_cast<std::uint64_t>(*end) : std::numeric_limits<std::uint64_t>::max());
}

}  // namespace nimbrel
