/*
 * Picks the nodes of a LOD tree that suit one view and copies them out as a flat list of splats
 * with their SH halves. One path decodes the file in one go and cuts the full tree. The other
 * keeps a fixed number of page slots, cuts what they hold, and lets that cut choose the chunks to
 * load next. Both paths end in gather and report a file they cannot use by throwing.
 */
#include "tools/splat-shot/rad_shot_scene.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "app/formats/file_bytes.h"
#include "app/rad/rad_chunk_source.h"
#include "app/rad/rad_paged_reading.h"
#include "app/rad/rad_reader.h"
#include "app/renderer/lod/lod_traversal.h"
#include "app/renderer/paging/rad_paging.h"
#include "app/renderer/splat_renderer.h"
#include "app/splat/sh_coefficients.h"

namespace nimbrel {

namespace {

// When this bound ends the loop, the last cut is drawn as it stands, even if chunks are still
// pending.
constexpr int kMaxCycles = 1000;

// Three channels for each coefficient above band 0: degree 1 gives (4 - 1) * 3 = 9 values, degree
// 2 gives 24, degree 3 gives 45.
int shValuesPerSplat(int degree) { return degree >= 1 ? ((degree + 1) * (degree + 1) - 1) * 3 : 0; }

// Node ids index both spans unchecked, so splats and sh must share the node order the traversal
// ran over.
RADShotScene gather(std::span<const std::uint32_t> selection, std::span<const Splat> splats,
                    std::span<const std::uint16_t> sh, int shDegree) {
  RADShotScene scene;
  const auto k = static_cast<std::size_t>(shValuesPerSplat(shDegree));
  // Without coefficients the degree falls to 0, which also skips the copy below.
  scene.shDegree = sh.empty() ? 0 : shDegree;
  for (const std::uint32_t node : selection) {
    scene.splats.push_back(splats[node]);
    // With k = 9, node 2 copies the halves 18 to 26.
    if (scene.shDegree > 0) scene.sh.insert(scene.sh.end(), sh.begin() + node * k, sh.begin() + (node + 1) * k);
  }
  return scene;
}

}  // namespace

bool radFileHasLodTree(const std::string& path) {
  LocalFileRADChunkSource source(path);
  return readRADMetadata(source).meta.lodTree;
}

RADShotScene wholeRADShotScene(const std::string& path, const RADShotView& view) {
  const FileBytes file(path, radDeclaredBytes);
  // Of a file cut short only its head is held: it is refused by the file's own size.
  headread::MemoryHeadSource head(headread::charsOf(file.bytes()), file.fileSize());
  const headread::HeadAnswer<RADMetadataRead> declared = answerRADHead(head);
  if (declared.kind == headread::HeadAnswer<RADMetadataRead>::Kind::value) {
    checkRADFileHolds(declared.value, static_cast<std::int64_t>(file.fileSize()));
  }
  const RADDecodedScene decoded = decodeRADContainer(file.bytes(), INT64_MAX, true);
  if (!decoded.lodNodes) throw std::runtime_error("the file has no LOD tree");
  const auto n = static_cast<std::int64_t>(decoded.splats.size());
  // Stays empty if packing fails; the shot is then drawn without SH instead of being given up.
  std::vector<std::uint16_t> sh;
  if (decoded.shDegree >= 1 && decoded.shCoefficients) {
    if (auto halves = packSHCoefficientsToHalves(decoded.shDegree, *decoded.shCoefficients, n, false, std::cout)) {
      sh = std::move(*halves);
    }
  }
  const std::vector<std::uint32_t> selection = traverseLodCpu(decoded.lodNodes->data(), n, view.budget, view.eye,
                                                              view.lodQualityMultiplier, view.pixelScale);
  return gather(selection, decoded.splats, sh, decoded.shDegree);
}

RADShotScene pagedRADShotScene(const std::string& path, int pages, const RADShotView& view) {
  auto source = std::make_shared<LocalFileRADChunkSource>(path);
  const RADMetadataRead metadata = readRADMetadata(*source);
  checkRADFileHolds(metadata, source->length());
  if (!radChunksFitPages(metadata.meta)) throw std::runtime_error("the file's chunks do not lie one per page");
  // Pages beyond the chunk count would stay unused: 50 pages for 12 chunks become 12.
  const auto chunks = static_cast<int>(std::min<std::size_t>(metadata.meta.chunks.size(), 1 << 20));
  const std::shared_ptr<RADPagedState> state = makeRADPagedState(source, metadata, std::clamp(pages, 1, chunks));

  const RADPagedChunk root = decodeRADRootChunkPaged(*source, metadata.meta, metadata.chunksStart);
  // Settled before sh is sized, since the stride of each slot depends on it.
  if (root.shDegree >= 1 && root.shCoefficients) state->shDegree = root.shDegree;
  const auto slots = static_cast<std::size_t>(state->maxPages) * kRADPageSplats;
  std::vector<Splat> splats(slots);
  std::vector<CompactLodNode> nodes(slots);
  std::vector<std::uint16_t> sh(slots * static_cast<std::size_t>(shValuesPerSplat(state->shDegree)));
  HostRADPageWriter writer(splats, nodes, sh);
  // The root chunk goes in first, so that the first cut has nodes to start from.
  placeRADChunk(*state, 0, root, writer);
  applyRADChunkRequests(*state, {});

  const float lodScale = std::max(view.lodQualityMultiplier * SplatRenderer::pagedRadLodScaleBoost, 0.01f);
  RADPagedCut cut;
  int cycles = 0;
  while (cycles < kMaxCycles) {
    ++cycles;
    const RADPagingCycle cycle = processPendingRADChunks(*state, {}, writer);
    // A chunk error is printed and the loop goes on with the pages it has.
    for (const std::string& error : cycle.errors) std::cout << error << "\n";
    cut = traverseLodCpuPaged(*state, nodes.data(), static_cast<std::int64_t>(slots), view.budget, view.eye, lodScale,
                              view.pixelScale);
    applyRADChunkRequests(*state, cut.wanted);
    noteDrawnCut(*state, cut.selection);
    noteCutSorted(*state);
    // Tested after this cut's wishes are applied, so the loop ends only once the newest cut leaves
    // nothing to load.
    if (!state->hasPendingChunks) break;
  }
  // The selection numbers page slots, not nodes of the file, so it must be read before another
  // cycle could refill a page.
  RADShotScene scene = gather(cut.selection, splats, sh, state->shDegree);
  scene.cycles = cycles;
  scene.chunkEvents = static_cast<std::int64_t>(state->chunkEventCounter);
  return scene;
}

}  // namespace nimbrel
