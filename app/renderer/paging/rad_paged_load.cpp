/*
 * Sets up a RAD scene that streams: it sizes a fixed pool of pages, decodes the root chunk into
 * the first one and hands back a scene whose buffers span the whole pool. The pages are first laid
 * out in host vectors, where the root is placed, and then uploaded as splat, node and optional SH
 * buffers. The paging state is shared through all of this and moves into the scene last, with its
 * first chunk requests already made. An unsuitable layout returns nullopt, whereas a failed
 * allocation throws.
 */
#include "app/renderer/paging/rad_paged_load.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "app/rad/rad_errors.h"
#include "app/renderer/paging/rad_paging.h"

namespace nimbrel {

namespace {

// Value-initialises the elements, so slots that no chunk has filled yet read as zero. A count too
// large for the vector or for memory ends in the caller's RAD error rather than a standard
// exception.
template <typename T>
std::vector<T> zeroed(std::size_t count, RADErrorCode code, const char* message) {
  try {
    return std::vector<T>(count);
  } catch (const std::bad_alloc&) {
    throw radError(code, message);
  } catch (const std::length_error&) {
    throw radError(code, message);
  }
}

}  // namespace

std::optional<LoadedScene> setupPagedRAD(SplatRendererServices& renderer, std::shared_ptr<RADChunkSource> source,
                                         const RADMetadataRead& metadata) {
  if (!radChunksFitPages(metadata.meta)) return std::nullopt;
  int maxPages = radPagedPageCount(renderer.memoryStatistics.physicalMemoryBytes(), metadata.meta.count,
                                         static_cast<std::int64_t>(metadata.meta.chunks.size()));
  // The setting can only lower the count: with 5 pages worked out, a limit of 2 gives 2, 0 gives 1
  // and 9 stays 5.
  if (renderer.radPagedPageLimit) maxPages = std::clamp(*renderer.radPagedPageLimit, 1, maxPages);
  // The source is copied, not moved, because the root chunk is read through it next.
  std::shared_ptr<RADPagedState> state = makeRADPagedState(source, metadata, maxPages);

  RADPagedChunk root = decodeRADRootChunkPaged(*source, metadata.meta, metadata.chunksStart);
  // The root goes into a single page and its nodes must start the tree, so it has to fit and begin
  // at index 0.
  if (root.count > kRADPageSplats || root.base != 0) return std::nullopt;
  // Has to be settled before k is worked out, as it decides whether SH pages exist at all.
  if (root.shDegree >= 1 && root.shCoefficients) state->shDegree = root.shDegree;
  state->nonFiniteSplatsLoaded = root.nonFiniteSplats;
  state->nonFiniteNoted = root.nonFiniteSplats > 0;  // the installed scene tells of them
  // Kept apart because root is reset before the scene is filled in.
  const std::int64_t rootNonFinite = root.nonFiniteSplats;

  const auto slots = static_cast<std::size_t>(maxPages) * kRADPageSplats;
  const char* splatText = "RAD: failed to allocate paged splat buffer";
  const char* nodeText = "RAD: failed to allocate paged LOD buffer";
  const char* shText = "RAD: failed to allocate paged SH buffer";
  auto splats = zeroed<Splat>(slots, RADErrorCode::pagedSplatBufferFailed, splatText);
  auto nodes = zeroed<CompactLodNode>(slots, RADErrorCode::pagedLodBufferFailed, nodeText);
  // Degree 1 gives (4 - 1) * 3 = 9 halves per splat; degree 0 gives 0, and sh stays empty.
  const int k = state->shDegree >= 1 ? ((state->shDegree + 1) * (state->shDegree + 1) - 1) * 3 : 0;
  auto sh = zeroed<std::uint16_t>(slots * static_cast<std::size_t>(k), RADErrorCode::pagedSHBufferFailed, shText);
  HostRADPageWriter writer(splats, nodes, sh);
  // Writes into the host vectors, so it must come before they are uploaded below.
  placeRADChunk(*state, 0, root, writer);
  root = {};

  LoadedScene scene;
  scene.splatBuf = renderer.makeBufferWithoutHostCopy(std::as_bytes(std::span(splats)));
  if (!scene.splatBuf) throw radError(RADErrorCode::pagedSplatBufferFailed, splatText);
  splats = {};
  // Unlike splats and SH, the nodes need host bytes, since lodCompactNodesPtr reads them on the
  // CPU.
  scene.lodNodesBuf = renderer.makeBuffer(std::as_bytes(std::span(nodes)));
  if (!scene.lodNodesBuf || !scene.lodNodesBuf->hostBytes()) {
    throw radError(RADErrorCode::pagedLodBufferFailed, nodeText);
  }
  nodes = {};
  if (k > 0) {
    scene.shCoefBuf = renderer.makeBufferWithoutHostCopy(std::as_bytes(std::span(sh)));
    if (!scene.shCoefBuf) throw radError(RADErrorCode::pagedSHBufferFailed, shText);
    scene.shDegree = state->shDegree;
  }
  scene.lodCompactNodesPtr = reinterpret_cast<const CompactLodNode*>(scene.lodNodesBuf->hostBytes());
  scene.hasLodTree = true;
  // The capacity of the pool, not the file's splat count: 2 pages give 2 * kRADPageSplats even
  // when the file holds 5 chunks.
  scene.splatCount = static_cast<std::int64_t>(slots);
  scene.nonFiniteSplats = rootNonFinite;
  // Must run before state is moved away on the next line.
  applyRADChunkRequests(*state, {});
  scene.radPaged = std::move(state);
  return scene;
}

}  // namespace nimbrel
