// The value-level walk over a KSplat file's sections that both KSplat readers share: the
// renderer's reader (packed records, stops at its limit) and the RAD export's reader (every
// section, scales and rotations kept). The walk owns the layout and every bound; each reader
// keeps its own stop rule and turns a failure into its own message.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>

#include "app/formats/ksplat.h"

namespace nimbrel {

// One splat as stored, before any reader's own conversion.
struct KSplatSplatValues {
  std::array<float, 3> position{};    // bucket centre applied at levels 1 and 2
  std::array<float, 3> scale{};       // linear, as stored
  std::array<float, 4> rotationWXYZ{};
  std::array<std::uint8_t, 4> rgba{};
  int shDegree = 0;                   // the section's degree, at most 3 (a higher one reads as 3)
  // The stored SH values in file order: band 1 from 0, band 2 from 9, band 3 from 24, each band
  // channel after channel (value band start + c x K + j is coefficient j of channel c). Only the
  // first 9, 24 or 45 are set, by degree.
  std::array<float, 45> sh{};
};

enum class KSplatWalkFailure {
  sectionTableTruncated,    // the file ends inside the section headers
  sectionPayloadTruncated,  // a section's data run past the end, or it counts more splats than records
  readOutOfBounds,          // one read past the end
  sectionSizesDisagree,     // the sections, sized by the level's records, leave bytes unread
};

class KSplatWalkError : public std::runtime_error {
 public:
  KSplatWalkError(KSplatWalkFailure failure, int width)
      : std::runtime_error("KSplat walk failure"), failure(failure), width(width) {}
  KSplatWalkFailure failure;
  int width;  // bytes of the failed read (1, 2 or 4); 0 for the other failures
};

// The most splats the file's data area can hold (each in a record of at least 24 bytes), so a
// reader can reserve min(header count, this) without trusting the header.
std::int64_t ksplatReachableSplats(std::span<const std::uint8_t> bytes, const KSplatHeader& header);

// The leading bytes both readers look at (a DeclaredBytes, app/formats/file_bytes.h): the main
// header, the section table it counts, then the data of every non-empty section as the walk sizes
// them. A main header parseKSplatHeader refuses answers the main header: both refuse it there.
std::uint64_t ksplatDeclaredBytes(std::span<const std::uint8_t> head);

// The main header and the section table alone (a DeclaredBytes), for a reader that weighs a file
// before reading its sections.
std::uint64_t ksplatTableBytes(std::span<const std::uint8_t> head);

// The splats the section table counts, summed (the header's own count is only a hint). `bytes`
// holds at least the header and its table (ksplatTableBytes); a table cut short counts what it
// holds.
std::uint64_t ksplatSectionSplats(std::span<const std::uint8_t> bytes, const KSplatHeader& header);

// Visits the splats of every non-empty section in file order until `visit` returns false.
// Throws KSplatWalkError. Every section's splats must lie in its own stored records, so the work
// is bounded by the file's bytes whatever the counts say.
void walkKSplatSections(std::span<const std::uint8_t> bytes, const KSplatHeader& header,
                        const std::function<bool(const KSplatSplatValues&)>& visit);

}  // namespace nimbrel
