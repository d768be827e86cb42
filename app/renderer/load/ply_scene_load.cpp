/*
 * Loads a PLY file, standard or compressed, into GPU splat records. The header is parsed and its
 * section sizes checked before the memory cap decides how many splats to keep and whether SH is
 * kept. The file's bytes then go into a device buffer, a kernel decodes them pass by pass into the
 * output buffers, and the scene is handed to finishSceneLoad only once the queue reports success.
 * Cancellation is polled between stages; with passes queued, an early exit waits for them first.
 */
#include "app/renderer/load/ply_scene_load.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <variant>

#include "app/formats/file_bytes.h"
#include "app/formats/ply_decode_params.h"
#include "app/formats/ply_header.h"
#include "app/platform/errors/platform_error.h"
#include "app/renderer/device/buffer_copies.h"
#include "app/renderer/load/device_scene_decode.h"
#include "app/renderer/load/splat_decode.h"
#include "app/renderer/load/splat_scene_load.h"
#include "app/shaders/shader_library.h"

namespace nimbrel {

namespace {

PlatformError plyError(int code, const std::string& text) { return PlatformError("PLY", code, text); }

// The bytes the decode reads: everything up to the end of the last section the header declares.
std::int64_t neededBytes(const PLYHeaderInfo& h) {
  std::int64_t end = h.bodyOffset;
  if (h.isCompressed) {
    // The chunk fields are dereferenced unchecked, so loadPLY must validate the sections first.
    // With a body at 1,000, 2 chunks of 72 bytes and 512 vertices of 16, the end is 1,000 + 144 +
    // 8,192 = 9,336; 45 SH bytes per vertex add 23,040. The sum uses the file's vertex count, not
    // the capped one.
    end += *h.chunkCount * *h.chunkStride + h.vertexCount * h.vertexStride;
    if (h.shDegree >= 1 && h.shStride.value_or(0) >= 1) end += h.vertexCount * *h.shStride;
    return end;
  }
  return end + h.vertexCount * h.vertexStride;
}

using DecodeParams = std::variant<PLYDecodeParams, CompressedPLYDecodeParams>;

DecodeParams makeParams(const PLYHeaderInfo& header, std::uint32_t count, std::uint32_t shDegree,
                        std::uint32_t shCoefficients) {
  // The third alternative lets either maker store its result or its problem in one variable; once
  // the problem case has thrown, only the two parameter blocks remain.
  std::variant<PLYDecodeParams, CompressedPLYDecodeParams, PLYDecodeParamsProblem> made;
  if (header.isCompressed) {
    std::visit([&](auto value) { made = value; },
               makeCompressedPLYDecodeParams(header, count, shDegree, shCoefficients));
  } else {
    std::visit([&](auto value) { made = value; }, makePLYDecodeParams(header, count, shDegree, shCoefficients));
  }
  if (const auto* problem = std::get_if<PLYDecodeParamsProblem>(&made)) {
    switch (*problem) {
      case PLYDecodeParamsProblem::missingRequiredOffsets:
        throw plyError(8, "PLY missing required property offsets");
      case PLYDecodeParamsProblem::missingChunkMetadata: throw plyError(6, "Compressed PLY missing chunk metadata");
      case PLYDecodeParamsProblem::missingPackedOffsets: throw plyError(7, "Compressed PLY missing packed_* offsets");
      case PLYDecodeParamsProblem::offsetsTooLarge: throw plyError(10, "PLY: byte offsets beyond 32 bits");
    }
  }
  if (const auto* standard = std::get_if<PLYDecodeParams>(&made)) return *standard;
  return std::get<CompressedPLYDecodeParams>(made);
}

}  // namespace

void loadPLY(SplatRendererServices& renderer, const std::string& path, const PLYLoadOptions& options) {
  const FileBytes file(path, plyDeclaredBytes);
  renderer.throwIfCancelled();
  const auto bytes = file.bytes();
  const PLYHeaderInfo header = parsePLYHeader(bytes);

  // Every section sum is checked in 64 bits before anything relies on it.
  if (const auto problem = validatePLYDataSections(bytes.size(), header)) {
    if (*problem == PLYDataSectionsProblem::missingChunkInfo) throw plyError(0, "Compressed PLY missing chunk info");
    throw plyError(0, "PLY: truncated data sections");
  }

  LoadedScene scene;
  const std::int64_t vertexCount = header.vertexCount;
  // Each SH coefficient costs 6 bytes, three 2-byte halves: a stride of 248 with 15 coefficients
  // gives 248 + 90 = 338, raised to the minimum if that is larger.
  const std::uint64_t bytesPerSplat =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(header.vertexStride) +
                                  6 * static_cast<std::uint64_t>(std::max(header.shCoeffCount, 0)),
                              kPLYMinimumBytesPerSplat);
  std::int64_t allowed = renderer.maxSplatsForAvailableMemory(vertexCount, bytesPerSplat);
  bool keepSH = true;
  if (allowed < vertexCount) {
    // SH is given up before splats are: the second query passes 0 bytes per splat, so the answer
    // may climb back to the full vertex count. The cap is recorded only if splats are still left
    // out after that.
    if (header.shDegree >= 1) {
      keepSH = false;
      allowed = renderer.maxSplatsForAvailableMemory(vertexCount, 0);
      scene.droppedSH = true;
    }
    postCappedSceneNotice(renderer, vertexCount, allowed, options.wait);
    if (allowed < vertexCount) scene.cap = SceneCap{vertexCount, allowed};
  }
  if (allowed < 1) throw plyError(1, "PLY: no points");
  // Checked before the narrowing below, as the kernel takes splat counts and positions as 32-bit
  // values.
  if (allowed > std::numeric_limits<std::uint32_t>::max()) throw plyError(10, "PLY: byte offsets beyond 32 bits");
  const auto count = static_cast<std::uint32_t>(allowed);

  const std::optional<DecodeDevice> device = renderer.decodeDevice();
  if (!device) throw plyError(2, "Failed to create PLY input buffer");
  GpuQueue& queue = *device->queue;
  renderer.throwIfCancelled();
  const std::optional<compute::Buffer> input =
      makeBufferCopying(queue, std::as_bytes(bytes), 0, static_cast<std::size_t>(neededBytes(header)), &renderer.cancel);
  if (!input) throw plyError(2, "Failed to create PLY input buffer");
  renderer.throwIfCancelled();
  std::optional<compute::Buffer> output = tryMakeDeviceBuffer(queue, std::size_t{count} * 32);
  if (!output) throw plyError(3, "Failed to create PLY output buffer");

  int shDegree = keepSH ? header.shDegree : 0;
  int shCoefficients = keepSH ? header.shCoeffCount : 0;
  std::optional<compute::Buffer> sh;
  // Degree 3 with 15 coefficients needs 90 bytes per splat. Unlike the output buffer, a failed
  // allocation here does not end the load.
  if (shDegree >= 1 && shCoefficients >= 1) {
    sh = tryMakeDeviceBuffer(queue, std::size_t{count} * static_cast<std::size_t>(shCoefficients) * 3 * 2);
  }
  if (!sh) {
    // Without its buffer the scene loads without SH, and the kernel writes none.
    shDegree = 0;
    shCoefficients = 0;
  }

  const ShaderLibrary& library = *device->library;
  if (!library.isLoaded() || !library.hasDevice()) throw plyError(4, "Failed to load the OpenCL library");
  const std::string kernelName = header.isCompressed ? "decode_compressed_ply_splats" : "decode_ply_splats";
  std::optional<compute::Kernel> local;
  compute::Kernel* kernel = decodeKernel(*device, kernelName, local);
  if (!kernel) throw plyError(5, "Failed to find " + kernelName + " kernel");
  // Built only after the SH allocation is settled, because the block carries the final degree and
  // coefficient count; earlier values could have the kernel write SH into the 4-byte placeholder.
  const DecodeParams params = makeParams(header, count, static_cast<std::uint32_t>(shDegree),
                                         static_cast<std::uint32_t>(shCoefficients));
  std::optional<compute::Buffer> noSH;
  if (!sh) {
    noSH = tryMakeDeviceBuffer(queue, 4);
    if (!noSH) throw plyError(3, "Failed to create PLY output buffer");
  }

  const DecodePassLimits limits{options.passSplats, options.passSplats};
  for (const auto [first, n] : planDecodePasses(allowed, true, limits)) {
    if (renderer.cancel.isCancelled()) {
      // The passes already handed over still read the input buffer this load frees.
      waitForCommittedPasses(queue);
      renderer.throwIfCancelled();
    }
    // The hook runs inside the try, so a std::exception it throws also surfaces as error 9. A
    // failed pass is not retried.
    try {
      if (options.beforePass) options.beforePass(first);
      PassEncoder pass(queue, *kernel, "Decode PLY Chunk " + std::to_string(first), device->recorder);
      pass.buffer(0, *input).buffer(1, *output).buffer(2, sh ? *sh : *noSH);
      std::visit([&](const auto& block) { pass.value(3, block); }, params);
      // The dispatch is given only the pass's size, so argument 6 tells the kernel at which splat
      // the pass starts.
      pass.value(4, kMaxScaleValue)
          .value(5, kMaxPositionValue)
          .value(6, static_cast<std::uint32_t>(first))
          .dispatch(static_cast<std::size_t>(n), cappedGroup(*kernel, static_cast<std::size_t>(n)));
    } catch (const std::exception&) {
      // Throwing destroys the input, output and SH buffers, which earlier passes may still be
      // using.
      waitForCommittedPasses(queue);
      throw plyError(9, "PLY decode pass failed at splat " + std::to_string(first));
    }
  }
  // Starts false so that a throw and a reported failure both end in the same error 9, before any
  // buffer moves into the scene.
  bool decoded = false;
  try {
    decoded = queue.finishAndCheck();
  } catch (const std::exception&) {
    waitForCommittedPasses(queue);
  }
  if (!decoded) throw plyError(9, "PLY decode failed on the device");
  renderer.throwIfCancelled();

  scene.splatCount = allowed;
  scene.splatBuf = sceneBuffer(std::move(*output));
  // Without SH the scene keeps its defaults, degree 0 and a null buffer, so the two fields always
  // agree.
  if (sh) {
    scene.shDegree = shDegree;
    scene.shCoefBuf = sceneBuffer(std::move(*sh));
  }
  finishSceneLoad(renderer, std::move(scene));
}

}  // namespace nimbrel
