/*
 * Keeps entries in a list ordered by use, with a map from key to list position, both guarded by
 * one mutex along with the byte total.
 */
#include "app/rad/range_memory_cache.h"

namespace nimbrel {

RangeMemoryCache::RangeMemoryCache(std::size_t maxEntries, std::uint64_t maxBytes)
    : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

SharedBytes RangeMemoryCache::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // Splicing moves the node without invalidating its iterator, so index_ needs no update.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->bytes;
}

void RangeMemoryCache::put(const std::string& key, SharedBytes bytes) {
  if (!bytes || bytes->size() > maxBytes_ || maxEntries_ == 0) return;
  std::lock_guard lock(mutex_);
  // Removing the old entry first keeps bytes_ from counting a key twice.
  if (const auto it = index_.find(key); it != index_.end()) {
    bytes_ -= it->second->bytes->size();
    order_.erase(it->second);
    index_.erase(it);
  }
  bytes_ += bytes->size();
  order_.push_front({key, std::move(bytes)});
  index_[key] = order_.begin();
  evictLocked();
}

// The caller must hold mutex_. A newly put block fits the bounds alone, so eviction stops before
// reaching it.
void RangeMemoryCache::evictLocked() {
  while (!order_.empty() && (order_.size() > maxEntries_ || bytes_ > maxBytes_)) {
    bytes_ -= order_.back().bytes->size();
    index_.erase(order_.back().key);
    order_.pop_back();
  }
}

std::size_t RangeMemoryCache::entryCount() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::uint64_t RangeMemoryCache::byteCount() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace nimbrel
