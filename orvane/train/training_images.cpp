/*
 * Supplies target images by view index from the cache, from the one background load, or by loading
 * on the spot. Callers reset for a scene, prefetch the next view, then get it; keep decides
 * whether a loaded image enters the cache or the single scratch slot, which the next uncached
 * image overwrites.
 */
#include "orvane/train/training_images.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "orvane/data/image_io.h"

namespace orvane {

uint64_t parseImageCacheBudget(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultImageCacheBytes;
  char* end = nullptr;
  errno = 0;
  const unsigned long long mib = std::strtoull(value, &end, 10);
  if (end == value) return 0;
  // The shift below would overflow from 2^44 MiB on. Numbers too large for strtoull come back as
  // its maximum and also end here.
  if (mib > (std::numeric_limits<uint64_t>::max() >> 20)) return std::numeric_limits<uint64_t>::max();
  return uint64_t(mib) << 20;
}

uint64_t imageCacheBudgetBytes() {
  static const uint64_t budget = parseImageCacheBudget(std::getenv("ORVANE_IMAGE_CACHE_MB"));
  return budget;
}

void TrainingImages::reset(const Scene& scene) {
  refs_.clear();
  for (const SceneView& view : scene.views) refs_.push_back(view.image);
  slots_.assign(refs_.size(), Image{});
  cached_.assign(refs_.size(), false);
  scratch_ = Image{};
  bytesHeld_ = 0;
}

void TrainingImages::prefetch(std::size_t v) {
  if (inFlight_) return;
  if (budget_ != 0 && cached(v)) return;
  if (v >= refs_.size()) throw std::runtime_error("Training view index out of range");
  LoadImageRef ref = refs_[v];
  // The task owns its copy of the reference, so it never reads refs_ from the other thread.
  prefetch_ = std::async(std::launch::async,
                         [ref = std::move(ref), stop = stopRequested_] { return loadImage(ref, stop); });
  prefetchView_ = v;
  inFlight_ = true;
}

void TrainingImages::waitPrefetch() {
  if (prefetch_.valid()) prefetch_.wait();
  prefetch_ = {};
  inFlight_ = false;
}

const Image& TrainingImages::get(std::size_t v) {
  if (inFlight_ && prefetchView_ == v) {
    // Cleared before the future is read, so a load that throws isn't still counted as in flight.
    inFlight_ = false;
    return keep(v, prefetch_.get());
  }
  if (budget_ == 0) {
    if (v >= refs_.size()) throw std::runtime_error("Training view index out of range");
    scratch_ = loadImage(refs_[v], stopRequested_);
    return scratch_;
  }
  if (v >= refs_.size()) throw std::runtime_error("Training view index out of range");
  if (cached_[v]) return slots_[v];
  return keep(v, loadImage(refs_[v], stopRequested_));
}

const Image& TrainingImages::keep(std::size_t v, Image image) {
  const uint64_t bytes = image.rgba.size();
  // Subtracting avoids overflow in the sum. With a budget of 100 and 70 held, 30 bytes fit and 31
  // go to scratch.
  if (budget_ != 0 && bytesHeld_ <= budget_ && bytes <= budget_ - bytesHeld_) {
    slots_[v] = std::move(image);
    cached_[v] = true;
    bytesHeld_ += bytes;
    return slots_[v];
  }
  scratch_ = std::move(image);
  return scratch_;
}

}  // namespace orvane
