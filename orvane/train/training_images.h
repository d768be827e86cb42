// Target images of the training loop: a per-view cache up to a byte budget, and one prefetch load
// on its own thread so that decoding overlaps the step.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "orvane/core/types.h"
#include "orvane/data/image_io.h"

namespace orvane {

inline constexpr uint64_t kDefaultImageCacheBytes = uint64_t(2048) << 20;

// The budget of an ORVANE_IMAGE_CACHE_MB value: unset or empty 2048 MiB; otherwise the leading
// number read as by strtoull (base 10) in MiB, 0 when there are no digits. Counts too large for
// 64-bit bytes saturate.
uint64_t parseImageCacheBudget(const char* value);

// ORVANE_IMAGE_CACHE_MB as read on first use; the same value for the rest of the process.
uint64_t imageCacheBudgetBytes();

class TrainingImages {
 public:
  // stopRequested is asked while a load's decode waits for its bytes and between a JPEG's scans:
  // a cancelled run's loads end with DecodeStopped (image_io.h) rather than run to their end.
  explicit TrainingImages(uint64_t budgetBytes, StopRequested stopRequested = {})
      : budget_(budgetBytes), stopRequested_(std::move(stopRequested)) {}
  // An outstanding load runs to completion and its result is dropped.
  ~TrainingImages() { waitPrefetch(); }
  TrainingImages(const TrainingImages&) = delete;
  TrainingImages& operator=(const TrainingImages&) = delete;

  // Empty slots for the views of a scene (the caller has waited for any prefetch).
  void reset(const Scene& scene);

  // Starts loading view v unless a load is already in flight or v is cached.
  void prefetch(std::size_t v);

  // Waits for an in-flight load and drops its result, failed or not.
  void waitPrefetch();

  // The target image of view v, valid until the next call. Rethrows a failed prefetch of v, and
  // DecodeStopped.
  const Image& get(std::size_t v);

  bool cached(std::size_t v) const { return v < cached_.size() && cached_[v]; }
  uint64_t bytesHeld() const { return bytesHeld_; }

 private:
  const Image& keep(std::size_t v, Image image);

  uint64_t budget_;
  StopRequested stopRequested_;
  std::vector<LoadImageRef> refs_;
  std::vector<Image> slots_;
  std::vector<bool> cached_;
  Image scratch_;
  uint64_t bytesHeld_ = 0;
  std::future<Image> prefetch_;
  std::size_t prefetchView_ = 0;
  bool inFlight_ = false;
};

}  // namespace orvane
