// Test and benchmark support: a RAD file held in memory as a chunk source that records every
// read, so a caller can see which bytes a reader fetched.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "app/rad/rad_chunk_source.h"
#include "app/rad/rad_errors.h"

namespace nimbrel {

class MemoryRADChunkSource : public RADChunkSource {
 public:
  explicit MemoryRADChunkSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::int64_t length() const override { return static_cast<std::int64_t>(bytes_.size()); }
  std::vector<std::uint8_t> read(std::int64_t offset, std::int64_t count) override {
    if (!radRangeInBounds(offset, count, length())) {
      throw radError(RADErrorCode::rangeOutOfBounds, "RAD: range out of bounds");
    }
    reads.push_back({offset, count});
    return {bytes_.begin() + offset, bytes_.begin() + offset + count};
  }
  void cancel() override {}

  std::vector<std::pair<std::int64_t, std::int64_t>> reads;  // (offset, count), in order

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace nimbrel
