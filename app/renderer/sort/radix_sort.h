// The stable radix sort passes over 8-byte records (DepthIndex, or a 32-bit key followed by an
// index, or a whole 64-bit key): 8 bits a pass, blocks of 256 keys, three dispatches a pass
// (histogram, scan, stable scatter). Shared by the depth sort, the LOD build and GpuKeySort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/renderer/device/command_recorder.h"
#include "app/renderer/device/gpu_queue.h"
#include "platform/compute/buffer.h"
#include "platform/compute/kernel.h"

namespace nimbrel {

class ShaderLibrary;

inline constexpr std::uint32_t kRadixBlock = 256;
inline constexpr std::size_t kRadixLocalBytes = 1024;

struct RadixPipelines {
  compute::Kernel histogram;  // radix_histogram_block
  compute::Kernel scan;       // radix_scan_bins
  compute::Kernel scatter;    // radix_scatter_stable
};

// The three radix pipelines. Their absence is a broken installation, reported as
// PlatformError "OpenCL" 2 "Missing <function> in the OpenCL library" rather than ending the program.
RadixPipelines makeRadixPipelines(const ShaderLibrary& library);

// Bytes of each of the histogram and offset buffers for n keys: 1024 x ceil(n / 256).
std::size_t radixScratchBytes(std::uint64_t n);

struct RadixBuffers {
  compute::Buffer* keys;     // K: the records; the sorted result ends here after an even pass count
  compute::Buffer* scratch;  // S: ping-pong partner, at least n records
  compute::Buffer* histogram;
  compute::Buffer* offsets;
};

// Encodes one pass per shift in firstShift, firstShift + 8, ... (`passes` of them) with the
// labels `labelPrefix` + shift ("Radix Pass shift=" for the depth sort). Source and destination
// start as K and S and swap after every pass, so an even pass count leaves the result in K.
void encodeRadixPasses(GpuQueue& queue, RadixPipelines& pipelines, const RadixBuffers& buffers,
                       std::uint32_t n, CommandRecorder* recorder,
                       const std::string& labelPrefix = "Radix Pass shift=",
                       std::uint32_t firstShift = 0, std::uint32_t passes = 4);

}  // namespace nimbrel
