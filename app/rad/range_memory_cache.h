// The HTTP source's memory cache of fetched blocks: least recently used first out, bounded both
// in entries and in bytes; a block larger than the byte bound is never kept.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace nimbrel {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class RangeMemoryCache {
 public:
  RangeMemoryCache(std::size_t maxEntries, std::uint64_t maxBytes);

  SharedBytes get(const std::string& key);
  void put(const std::string& key, SharedBytes bytes);

  std::size_t entryCount() const;
  std::uint64_t byteCount() const;

 private:
  struct Entry {
    std::string key;
    SharedBytes bytes;
  };
  void evictLocked();

  std::size_t maxEntries_;
  std::uint64_t maxBytes_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // front: most recently used
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::uint64_t bytes_ = 0;
};

}  // namespace nimbrel
