#include "app/renderer/load/nearest_selection.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include "app/platform/errors/platform_error.h"
#include "platform/compute/error.h"

namespace nimbrel {

namespace {

float floatAt(const std::byte* p) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, p, 4);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
  return std::bit_cast<float>(bits);
}

// Distances are never negative (NaN is taken as +infinity before), so their bits order as the
// floats do; the index below them orders equal distances. The GPU's distance keys are the same.
std::uint64_t nearestKey(const NearestSplat& n) {
  return (std::uint64_t{std::bit_cast<std::uint32_t>(n.distanceSquared)} << 32) | n.index;
}

template <typename T, typename LessOrEqual>
std::vector<T> mergeKeeping(const std::vector<T>& best, const std::vector<T>& batch,
                            std::size_t keep, LessOrEqual bestFirst) {
  std::vector<T> merged;
  merged.reserve(std::min(keep, best.size() + batch.size()));
  std::size_t i = 0;
  std::size_t j = 0;
  while (merged.size() < keep && (i < best.size() || j < batch.size())) {
    if (j == batch.size() || (i < best.size() && bestFirst(best[i], batch[j]))) {
      merged.push_back(best[i++]);
    } else {
      merged.push_back(batch[j++]);
    }
  }
  return merged;
}

}  // namespace

std::vector<NearestSplat> selectNearestSplats(const std::byte* records, std::int64_t count,
                                              std::int64_t batchSize, std::int64_t stride,
                                              std::int64_t keep, Vec3 centre,
                                              const std::function<void(std::int64_t first)>& beforeBatch) {
  std::vector<NearestSplat> kept;
  if (records == nullptr || count < 1 || keep < 1 || batchSize < 1) return kept;
  if (count - 1 > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("selectNearestSplats: record indices beyond 32 bits");
  }
  const auto keepCount = static_cast<std::size_t>(std::min(keep, count));
  // Candidates gather until there are as many again as are kept (a batch at least), then are cut
  // back to the nearest `keep`: each cut looks at what it holds once, so the cuts together cost a
  // few passes over the records, where merging every batch into the kept list cost one pass over
  // that list per batch.
  const auto capacity = static_cast<std::size_t>(
      std::min<std::int64_t>(count, static_cast<std::int64_t>(keepCount) + std::max<std::int64_t>(static_cast<std::int64_t>(keepCount), batchSize)));
  kept.reserve(capacity);
  const auto nearer = [](const NearestSplat& a, const NearestSplat& b) { return nearestKey(a) < nearestKey(b); };
  // No key reaches this bound until the first cut; from then on it is the key of the farthest
  // record kept, and a record at or beyond it can no longer be among the nearest.
  std::uint64_t bound = std::numeric_limits<std::uint64_t>::max();
  const auto cut = [&] {
    std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keepCount - 1), kept.end(), nearer);
    kept.resize(keepCount);
    bound = nearestKey(kept.back());
  };
  for (std::int64_t first = 0; first < count; first += batchSize) {
    if (beforeBatch) beforeBatch(first);
    const std::int64_t end = std::min(count, first + batchSize);
    for (std::int64_t i = first; i < end; ++i) {
      const std::byte* record = records + i * stride;
      const float dx = floatAt(record) - centre.x;
      const float dy = floatAt(record + 4) - centre.y;
      const float dz = floatAt(record + 8) - centre.z;
      float d = dx * dx + dy * dy + dz * dz;
      // A NaN would make the order inconsistent; such a record is infinitely far.
      if (std::isnan(d)) d = std::numeric_limits<float>::infinity();
      const NearestSplat candidate{d, static_cast<std::uint32_t>(i)};
      if (nearestKey(candidate) >= bound) continue;
      if (kept.size() == capacity) {
        cut();
        if (nearestKey(candidate) >= bound) continue;
      }
      kept.push_back(candidate);
    }
  }
  if (kept.size() > keepCount) cut();
  std::sort(kept.begin(), kept.end(), nearer);
  return kept;
}

compute::Buffer selectNearestSplats(GpuSelection& gpu, const compute::Buffer& file,
                                    std::int64_t count, std::int64_t keep, Vec3 centre) {
  if (gpu.psoDistances == nullptr) throw PlatformError("SplatRenderer", 1, "Missing psoDistances");
  GpuQueue& queue = *gpu.queue;
  const compute::Context& context = queue.context();
  if (count - 1 > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("selectNearestSplats: record indices beyond 32 bits");
  }
  const std::int64_t chunk = std::max<std::int64_t>(1, std::min(count, gpu.chunk));
  std::optional<compute::Buffer> keys;
  std::optional<compute::Buffer> sorted;
  try {
    keys.emplace(makeReadyBuffer(context, static_cast<std::size_t>(chunk) * 8));
    sorted.emplace(makeReadyBuffer(context, static_cast<std::size_t>(chunk) * 8));
  } catch (const compute::ComputeError&) {
    throw PlatformError("SplatRenderer", 2, "Failed to allocate sort buffers");
  }
  GpuKeySort sorter(*gpu.library, false, gpu.recorder, gpu.sortChunkLimit);

  std::vector<std::uint64_t> best;
  std::vector<std::uint64_t> readBack(static_cast<std::size_t>(chunk));
  const auto keepCount = static_cast<std::size_t>(std::max<std::int64_t>(keep, 0));
  // The centre in a 16-byte slot (the kernel's float4).
  struct Float4 {
    float v[4];
  } centreValue{{centre.x, centre.y, centre.z, 0.0f}};

  for (std::int64_t first = 0; first < count;) {
    const std::int64_t n = std::min(count - first, chunk);
    for (int attempt = 1;; ++attempt) {
      try {
        if (gpu.beforePass) gpu.beforePass(first);
        PassEncoder(queue, *gpu.psoDistances, "Compute Distances", gpu.recorder)
            .buffer(0, file)
            .value(1, std::uint32_t{32})
            .buffer(2, *keys)
            .value(3, centreValue)
            .value(4, static_cast<std::uint32_t>(first))
            .value(5, static_cast<std::uint32_t>(n))
            .dispatch(static_cast<std::size_t>(n), cappedGroup(*gpu.psoDistances, static_cast<std::size_t>(n)));
        sorter.sort(queue, *keys, *sorted, n);
        queue.read(*sorted, readBack.data(), static_cast<std::size_t>(n) * 8);
        break;
      } catch (const compute::ComputeError&) {
        // A pass that cannot be encoded is tried again, but not forever.
        if (attempt >= kSelectionPassAttempts) {
          throw PlatformError("SplatRenderer", 5, "Failed to encode nearest-splat selection pass");
        }
      }
    }
    const auto take = std::min(static_cast<std::size_t>(n), keepCount);
    std::vector<std::uint64_t> batch(readBack.begin(), readBack.begin() + static_cast<std::ptrdiff_t>(take));
    if (best.empty()) {
      best = std::move(batch);
    } else {
      best = mergeKeeping(best, batch, keepCount,
                          [](std::uint64_t a, std::uint64_t b) { return a <= b; });
    }
    first += n;
  }

  std::vector<std::uint32_t> indices(best.size());
  for (std::size_t i = 0; i < best.size(); ++i) indices[i] = static_cast<std::uint32_t>(best[i]);
  compute::Buffer result;
  try {
    result = makeReadyBuffer(context, std::max<std::size_t>(indices.size(), 1) * 4);
  } catch (const compute::ComputeError&) {
    throw PlatformError("SplatRenderer", 3, "Failed to create final index buffer");
  }
  queue.write(result, indices.data(), indices.size() * 4);
  return result;
}

}  // namespace nimbrel
