// The splats a shot of a RAD file with a LOD tree draws: the renderer's LOD cut for the shot's eye,
// over the file read whole or streamed page by page into a given number of pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/renderer/render_math.h"
#include "app/splat/splat_records.h"

namespace nimbrel {

struct RADShotView {
  Vec3 eye;  // in the tree's coordinates
  std::uint32_t budget = 0;
  float lodQualityMultiplier = 0;
  float pixelScale = 0;
};

struct RADShotScene {
  std::vector<Splat> splats;        // the cut's nodes
  std::vector<std::uint16_t> sh;    // their SH halves, when shDegree >= 1
  int shDegree = 0;
  int cycles = 0;                   // paging cycles until nothing was pending
  std::int64_t chunkEvents = 0;     // chunk loads and re-uses
};

bool radFileHasLodTree(const std::string& path);

// The cut of the whole file. Throws the reader's errors.
RADShotScene wholeRADShotScene(const std::string& path, const RADShotView& view);

// The file streamed into at most `pages` pages, cut and paged in turn until no chunk is pending
// (at most 1,000 cycles). Throws the reader's errors and std::runtime_error for a file whose
// chunks do not lie one per page.
RADShotScene pagedRADShotScene(const std::string& path, int pages, const RADShotView& view);

}  // namespace nimbrel
