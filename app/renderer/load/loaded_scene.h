// What a finished scene load hands the renderer: one plain value, built on the load task and
// installed by the renderer on the main thread in one hop (SplatRendererServices::finishLoad), so
// no scene field is written from the load task while the main thread may read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "app/splat/splat_records.h"

namespace nimbrel {

class GpuBuffer;
struct RADPagedState;

// The memory cap's cut: splats in the file, splats kept.
struct SceneCap {
  std::int64_t fileCount = 0;
  std::int64_t keptCount = 0;
  bool operator==(const SceneCap&) const = default;
};

struct LoadedScene {
  std::int64_t splatCount = 0;
  std::shared_ptr<GpuBuffer> splatBuf;   // splatCount Splat records
  int shDegree = 0;                      // 0 .. 3, 0 = no SH
  std::shared_ptr<GpuBuffer> shCoefBuf;  // per splat (shDegree + 1)^2 - 1 RGB half triples
  bool hasLodTree = false;
  std::shared_ptr<GpuBuffer> lodNodesBuf;
  const CompactLodNode* lodCompactNodesPtr = nullptr;  // into lodNodesBuf's host copy
  std::optional<SceneCap> cap;
  // Set for a RAD scene streamed page by page: its page table (splatCount = pages x 65,536).
  std::shared_ptr<RADPagedState> radPaged;
  // RAD splats left out (empty records) for a value that is not finite; for a streamed scene,
  // those of its root chunk.
  std::int64_t nonFiniteSplats = 0;
  bool droppedSH = false;  // the cap kept every splat only by leaving the file's SH out  // set when the memory cap kept fewer splats than the file holds
};

// The scene without a LOD tree (its splats stay as they are).
inline void clearLodTree(LoadedScene& scene) {
  scene.hasLodTree = false;
  scene.lodNodesBuf = nullptr;
  scene.lodCompactNodesPtr = nullptr;
}

}  // namespace nimbrel
