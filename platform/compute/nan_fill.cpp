// Linked into test executables only (object library platform_compute_nan_fill): from the start of
// the process every new buffer holds the NaN pattern, so a kernel that reads memory it did not
// clear fails its tests.
#include "platform/compute/buffer.h"

namespace {

[[maybe_unused]] bool const nanFillSwitchedOn =
    (compute::setNewBufferFill(compute::BufferFill::nanPattern), true);

}  // namespace
