// One context and one program of test kernels for the whole test executable: PoCL compiles each
// kernel on first use, so building them once keeps the suite fast.
#pragma once

#include <utility>

#include "platform/compute/buffer.h"
#include "platform/compute/context.h"
#include "platform/compute/program.h"

namespace compute::testing {

// Both are created on first use and live until the process ends (never destroyed, so no driver
// call runs during static destruction). Tests fail, not crash, when there is no device.
Context const& context();
Program const& program();

// Sets the fill of new buffers for one scope.
class ScopedBufferFill {
 public:
  explicit ScopedBufferFill(BufferFill fill) : previous_(newBufferFill()) { setNewBufferFill(fill); }
  ~ScopedBufferFill() { setNewBufferFill(previous_); }
  ScopedBufferFill(ScopedBufferFill const&) = delete;
  ScopedBufferFill& operator=(ScopedBufferFill const&) = delete;

 private:
  BufferFill previous_;
};

}  // namespace compute::testing
