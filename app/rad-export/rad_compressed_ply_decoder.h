// The export's CPU reader of compressed PLY files (chunk ranges, packed vertex words, SH bytes),
// so a compressed PLY with SH bands converts with them.
#pragma once

#include <cstdint>
#include <span>

#include "app/formats/ply_header.h"
#include "app/rad-export/rad_simple_readers.h"

namespace nimbrel {

// `header` is parsePLYHeader's result for `bytes` with isCompressed set. Throws
// RADArtifactError::invalidPLY for sections that run past the end or non-finite values, and
// tasks::CancellationError once `cancel`, looked at between stretches of rows, is raised.
RADReadScene decodeCompressedPLY(std::span<const std::uint8_t> bytes, const PLYHeaderInfo& header,
                                 const tasks::CancelToken& cancel = {});

}  // namespace nimbrel
