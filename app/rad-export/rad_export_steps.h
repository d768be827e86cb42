// The steps the export's roads are made of, as values the driver takes: a test hands in one that
// fails as a missing device, a refusing LOD build or a full disk would, and sees which roads ran.
// The roads: "GPU" (GPU decode, native LOD build, RADMaker), "CPU" (a CPU reader, the native LOD
// build, RADMaker) and "fallback" (the same splats through the fallback tree and its writer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "app/formats/splat_file_kind.h"
#include "app/platform/system/memory_statistics.h"
#include "app/rad-export/rad_export.h"
#include "app/rad-export/rad_file_output.h"
#include "app/rad-export/rad_gpu_decode.h"
#include "app/rad-export/rad_native_bridge.h"
#include "app/rad-export/rad_source_file.h"
#include "app/rad-export/rad_splat.h"

namespace nimbrel {

struct RADExportSteps {
  // The GPU road: the decode of a .splat, SPZ or PLY source (the open file, with the head the
  // weighing read of it), then the native encode of its buffers. Each step is handed the
  // conversion's cancel. A scene whose head declares SH bands never reaches this road.
  std::function<RADNativeDecodedBuffers(SplatFileKind, RADSourceFile&, const tasks::CancelToken&)> decodeOnGPU =
      [](SplatFileKind kind, RADSourceFile& source, const tasks::CancelToken& cancel) {
        return decodeForRADOnGPU(kind, source, cancel);
      };
  std::function<std::vector<std::uint8_t>(const RADNativeDecodedBuffers&, const tasks::CancelToken&)>
      encodeDecoded = [](const RADNativeDecodedBuffers& decoded, const tasks::CancelToken& cancel) {
        return encodeNativeRAD(decoded, cancel);
      };
  // The CPU road's native encode of the reader's splats, which it takes and releases once copied.
  std::function<std::vector<std::uint8_t>(std::vector<RADSplat>&&, int shDegree, const tasks::CancelToken&)>
      encodeSplats = [](std::vector<RADSplat>&& splats, int shDegree, const tasks::CancelToken& cancel) {
        return encodeNativeRAD(std::move(splats), shDegree, cancel);
      };
  // The memory a conversion may hold, against which the source is weighed before either road.
  std::function<std::uint64_t()> memoryBudget = systemMemoryBudgetBytes;
  // The placement of the finished file, whichever road made it.
  std::function<void(const std::filesystem::path&, std::span<const std::uint8_t>)> writeOutput =
      writeRADFileAtomically;
};

// convertSplatFileToRAD through `steps`. An SPZ or PLY whose head declares SH bands takes the CPU
// road at once, with the line "RAD export: taking the CPU road: the scene has SH bands of degree
// N, which only the CPU reader keeps.". A road that fails before its file is written leaves one
// diagnostic line ("RAD export: the GPU road failed, taking the CPU road: " and the error's text)
// and the next road runs; a failed write of the output ends the conversion at once (its system
// error as RADArtifactError::outputWriteFailed), since every road would write the same place. A
// cancellation takes no other road.
void convertSplatFileToRAD(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const RADExportProgress& progress, const RADExportSteps& steps,
                           const tasks::CancelToken& cancel = {});

}  // namespace nimbrel
