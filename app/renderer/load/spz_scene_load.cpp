/*
 * Loads an SPZ scene: reads the compressed file, caps its point count by memory and device limits,
 * inflates only the kept points and decodes them with one compute kernel. The sections go to the
 * device in a single input buffer, and the kernel writes splat records, SH and LOD node values
 * into separate buffers. A tree stored in the file is then joined on the CPU from the decoded node
 * values and the raw child links. The finished scene goes to finishSceneLoad. Cancellation is
 * looked at between the long steps, and failures carry the domain "SPZ" with a code for each step.
 */
#include "app/renderer/load/spz_scene_load.h"

#include <algorithm>
#include <optional>

#include "app/formats/file_bytes.h"
#include "app/formats/spz.h"
#include "app/platform/errors/platform_error.h"
#include "app/renderer/device/buffer_copies.h"
#include "app/renderer/load/device_scene_decode.h"
#include "app/renderer/load/splat_decode.h"
#include "app/renderer/load/splat_scene_load.h"
#include "app/shaders/shader_library.h"
#include "app/splat/half.h"
#include "app/splat/spz_sections.h"
#include "platform/compute/device.h"

namespace nimbrel {

namespace {

// Six 4-byte floats, as the kernel writes them for one node; the reads below that step by 6 floats
// depend on it.
constexpr std::size_t kSPZLodNodeBytes = 24;
// The largest value the node's 16-bit child count can hold.
constexpr std::uint32_t kMaxChildCount = 65535;

PlatformError spzError(int code, const std::string& text) { return PlatformError("SPZ", code, text); }

// Assembles little-endian bytes one at a time, so the offset needs no alignment. There is no range
// check: the caller must know that the bytes lie within the data, two here and four in readU32.
std::uint32_t readU16(std::span<const std::uint8_t> data, std::uint64_t at) {
  return std::uint32_t{data[at]} | (std::uint32_t{data[at + 1]} << 8);
}

std::uint32_t readU32(std::span<const std::uint8_t> data, std::uint64_t at) {
  return readU16(data, at) | (readU16(data, at + 2) << 16);
}

}  // namespace

// Joins two sources by index: centre and size come from the first four of each node's six decoded
// floats, the child links from the file's bytes. Both must cover `count` nodes.
std::vector<CompactLodNode> spzCompactLodNodes(std::span<const float> decodedNodes,
                                               std::span<const std::uint8_t> data,
                                               const SPZHeaderLayout& layout, std::uint32_t count) {
  std::vector<CompactLodNode> nodes(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    CompactLodNode& node = nodes[i];
    const float* decoded = decodedNodes.data() + std::size_t{i} * 6;
    node.centerXHalf = floatToHalf(decoded[0]);
    node.centerYHalf = floatToHalf(decoded[1]);
    node.centerZHalf = floatToHalf(decoded[2]);
    node.sizeHalf = floatToHalf(decoded[3]);
    const std::uint32_t children = std::min(readU16(data, layout.childCountsOffset + 2 * std::uint64_t{i}), kMaxChildCount);
    const std::uint32_t start = readU32(data, layout.childStartsOffset + 4 * std::uint64_t{i});
    // Links must point forward and end within the kept nodes, so following them can neither loop
    // nor leave the array. With 10 nodes, node 2 with start 8 keeps 2 children (8 + 2 = 10) but
    // not 3. A node that fails this stays without children, as happens when a cap cuts them off.
    // The sum is 64-bit so that a huge start cannot wrap.
    if (children > 0 && i < start && std::uint64_t{start} + children <= count) {
      node.childCount = static_cast<std::uint16_t>(children);
      node.childStart = start;
    }
  }
  return nodes;
}

// Adds the inflated rows twice, for the host copy and the device input, and the SH at three 2-byte
// halves per coefficient. The rows round up: 2,050 bytes for 100 points count as 21 each, so with
// 3 coefficients the result is 2 * 21 + 18 = 60.
std::uint64_t spzLoadBytesPerSplat(const SPZDeclaredSize& declared) {
  if (declared.points == 0) return 0;
  const std::uint64_t rows = (declared.inflatedBytes + declared.points - 1) / declared.points;
  const auto coefficients =
      static_cast<std::uint64_t>(spzCoefficientsForDegree(static_cast<unsigned>(declared.shDegree)));
  return 2 * rows + coefficients * 3 * 2;
}

void loadSPZ(SplatRendererServices& renderer, const std::string& path, const SPZLoadOptions& options) {
  const FileBytes file = readSPZFile(path);
  renderer.throwIfCancelled();
  // The header alone first: the count the file claims decides how much is inflated at all.
  const std::optional<SPZDeclaredSize> declared = peekSPZDeclaredSize(file.bytes());
  if (!declared) {
    // A stream or a header that no reader takes: the whole read says why.
    parseSPZHeader(gunzipData(file.bytes()));
  }
  const auto pointCount = static_cast<std::int64_t>(declared ? declared->points : 0);

  LoadedScene scene;
  // The load's own copies and the SH count too: a scene of degree 3 costs a third more than the
  // cap's estimate, which a small address space cannot absorb.
  std::int64_t allowed =
      renderer.maxSplatsForAvailableMemory(pointCount, declared ? spzLoadBytesPerSplat(*declared) : 0);
  // A missing device is reported only after the file has been checked, so a bad file gives its own
  // error on any machine.
  const std::optional<DecodeDevice> device = renderer.decodeDevice();
  if (device && allowed > 0) {
    // Every buffer of the decode within one allocation and all of them within the device: a
    // driver asked for more may abort the process rather than fail.
    if (const auto limits = compute::deviceMemoryLimits(device->queue->context().clDevice())) {
      const auto points = static_cast<std::uint64_t>(pointCount);
      const std::uint64_t perSplat = (declared->inflatedBytes + points - 1) / points;  // the header's share too
      const std::uint64_t coefficients = static_cast<std::uint64_t>(spzCoefficientsForDegree(static_cast<unsigned>(declared->shDegree)));
      // The four sizes are the input, output, SH and LOD node bytes of one splat, matching the
      // buffers made below. This can only lower the memory cap.
      allowed = std::min(allowed, compute::maxItemsForDevice(allowed, *limits, {perSplat, 32, coefficients * 3 * 2, kSPZLodNodeBytes}, 16));
    }
  }
  if (allowed < pointCount) {
    postCappedSceneNotice(renderer, pointCount, allowed, options.wait);
    scene.cap = SceneCap{pointCount, allowed};
  }
  if (allowed < 1) throw spzError(6, "SPZ: no points");

  // Only the kept splats' rows of each section are held; the rest streams through a window.
  std::vector<std::uint8_t> data = gunzipSPZFirstPoints(file.bytes(), static_cast<std::uint64_t>(allowed)).data;
  // Parsed again from the shortened data, because the section offsets must index these bytes and
  // not the full stream.
  const SPZHeaderLayout layout = parseSPZHeader(data);
  const auto count = static_cast<std::uint32_t>(layout.pointCount);
  renderer.throwIfCancelled();

  if (!device) throw spzError(7, "Failed to create SPZ input buffer");
  GpuQueue& queue = *device->queue;
  const std::optional<compute::Buffer> input =
      makeBufferCopying(queue, std::as_bytes(std::span(data)), 0, static_cast<std::size_t>(layout.endOffset), &renderer.cancel);
  if (!input) throw spzError(7, "Failed to create SPZ input buffer");
  std::optional<compute::Buffer> output = tryMakeDeviceBuffer(queue, std::size_t{count} * 32);
  if (!output) throw spzError(8, "Failed to create SPZ output buffer");
  // Unlike the input and output, a failure here is not an error at this point.
  std::optional<compute::Buffer> sh =
      tryMakeDeviceBuffer(queue, std::size_t{count} * layout.coefficients * 3 * 2);

  std::optional<compute::Kernel> local;
  compute::Kernel* kernel = decodeKernel(*device, "decode_spz_splats", local);
  if (!kernel) throw spzError(9, "Failed to find decode_spz_splats kernel");

  // Without its SH buffer the scene loads without SH, and the kernel writes none.
  const std::uint32_t shDegree = sh ? layout.shDegree : 0;
  const std::optional<SPZDecodeParams> params = makeSPZDecodeParams(layout, count, shDegree);
  if (!params) throw spzError(13, "SPZ: byte offsets beyond 32 bits");
  std::optional<compute::Buffer> noSH;
  // The kernel's SH slot needs a buffer bound even when nothing is written to it.
  if (!sh) noSH = tryMakeDeviceBuffer(queue, 4);
  // A file without LOD sections still gets room for one node, since the kernel has this argument
  // in either case.
  std::optional<compute::Buffer> lodNodes =
      tryMakeDeviceBuffer(queue, layout.hasLodSections ? std::size_t{count} * kSPZLodNodeBytes : kSPZLodNodeBytes);
  if (!lodNodes) throw spzError(11, "Failed to create LOD nodes buffer");
  if (!sh && !noSH) throw spzError(8, "Failed to create SPZ output buffer");
  renderer.throwIfCancelled();

  try {
    PassEncoder(queue, *kernel, "Decode SPZ", device->recorder)
        .buffer(0, *input)
        .buffer(1, *output)
        .buffer(2, sh ? *sh : *noSH)
        .value(3, *params)
        .value(4, kMaxScaleValue)
        .value(5, kMaxPositionValue)
        .buffer(6, *lodNodes)
        .dispatch(count, cappedGroup(*kernel, count));
  } catch (const std::exception&) {
    // Throwing destroys the local buffers, so passes already committed must be done with them
    // first.
    waitForCommittedPasses(queue);
    throw spzError(10, "Failed to create SPZ command encoder");
  }

  std::vector<float> decodedNodes;
  try {
    if (!queue.finishAndCheck()) throw spzError(14, "SPZ decode failed on the device");
    // The same condition guards the tree below, so the decoded nodes are filled exactly when they
    // are used.
    if (layout.hasLodSections && renderer.enableLodRenderingPath) {
      decodedNodes.resize(std::size_t{count} * 6);
      queue.read(*lodNodes, decodedNodes.data(), decodedNodes.size() * sizeof(float));
    }
  } catch (const std::exception&) {
    waitForCommittedPasses(queue);
    throw spzError(14, "SPZ decode failed on the device");
  }

  renderer.throwIfCancelled();
  // The file's tree is only of use to the LOD path.
  std::shared_ptr<GpuBuffer> compact;
  if (layout.hasLodSections && renderer.enableLodRenderingPath) {
    const std::vector<CompactLodNode> nodes = spzCompactLodNodes(decodedNodes, data, layout, count);
    compact = renderer.makeBuffer(std::as_bytes(std::span(nodes)));
    if (!compact || !compact->hostBytes()) throw spzError(12, "Failed to create compact LOD nodes buffer");
  }
  // The child links were the last use of the inflated bytes. clear() alone would keep the memory,
  // so shrink_to_fit asks for its release before the scene is finished.
  data.clear();
  data.shrink_to_fit();

  scene.splatCount = allowed;
  scene.splatBuf = sceneBuffer(std::move(*output));
  // A degree above zero implies that the SH buffer exists, because the degree was set to 0 without
  // one.
  if (shDegree >= 1) {
    scene.shDegree = static_cast<int>(shDegree);
    scene.shCoefBuf = sceneBuffer(std::move(*sh));
  }
  if (compact) {
    scene.hasLodTree = true;
    // Taken before the move below empties `compact`. The pointer stays good because the scene then
    // owns the same buffer, and it must not outlive lodNodesBuf.
    scene.lodCompactNodesPtr = reinterpret_cast<const CompactLodNode*>(compact->hostBytes());
    scene.lodNodesBuf = std::move(compact);
  }
  finishSceneLoad(renderer, std::move(scene));
}

}  // namespace nimbrel
