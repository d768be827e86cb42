// The trainer's one wording for an allocation that failed. The allocator's own text is
// "std::bad_alloc", which says neither what the trainer was doing nor how large it was.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// "Not enough memory to TASK", where the task names what was being held and its size.
inline std::string notEnoughMemoryMessage(std::string_view task) {
  return "Not enough memory to " + std::string(task);
}

}  // namespace orvane
