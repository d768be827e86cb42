// A log of the compute passes the renderer encodes: label, function, grid and the scalar and
// buffer-offset bindings of each. It stands where a GPU capture would show encoder labels, so
// tests can check how work was split into passes. Off (null) in normal use.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nimbrel {

struct RecordedPass {
  std::string label;
  std::string function;
  std::uint64_t threads = 0;  // work-items asked for (before rounding to whole groups)
  std::uint64_t group = 0;
  std::map<unsigned, std::uint64_t> values;         // scalar bindings, by index (floats as bits)
  std::map<unsigned, std::uint64_t> bufferOffsets;  // buffer bindings at a byte offset, by index
};

class CommandRecorder {
 public:
  void record(RecordedPass pass);
  std::vector<RecordedPass> passes() const;
  // The passes whose label starts with `prefix`, in encoding order.
  std::vector<RecordedPass> passesLabelled(const std::string& prefix) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedPass> passes_;
};

}  // namespace nimbrel
