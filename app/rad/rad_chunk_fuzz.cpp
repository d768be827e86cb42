// libFuzzer target for the RAD reader, which is fed over HTTP: the file header, each chunk's
// header and payload length, and the property decoders behind them, whole and paged (the
// metadata from growing prefixes, then chunk by chunk through a source). Any bytes give values or
// a RAD error, never a crash or a read past the input.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <span>
#include <vector>

#include "app/platform/errors/platform_error.h"
#include "app/rad/memory_rad_chunk_source.h"
#include "app/rad/rad_paged_reading.h"
#include "app/rad/rad_reader.h"
#include "app/splat/half.h"

namespace {
const nimbrel::Splat kEmpty{};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    // A small limit keeps runs fast; every chunk header is still read. A splat with a value that
    // is not finite is left out as the empty record, so no record carries one.
    const nimbrel::RADDecodedScene scene = nimbrel::decodeRADContainer(bytes, 4096, true);
    std::int64_t empty = 0;
    for (const nimbrel::Splat& splat : scene.splats) {
      for (const float p : splat.position) {
        if (!std::isfinite(p)) __builtin_trap();
      }
      for (const std::uint16_t c : {splat.color.r, splat.color.g, splat.color.b}) {
        if (!std::isfinite(nimbrel::halfToFloat(c))) __builtin_trap();
      }
      empty += std::memcmp(&splat, &kEmpty, sizeof splat) == 0 ? 1 : 0;
    }
    if (scene.nonFiniteSplats > empty) __builtin_trap();
  } catch (const nimbrel::PlatformError&) {
  }
  // The chunk reader alone, as the paged reader calls it on a range the server sent.
  try {
    const nimbrel::RADChunkHeader header =
        nimbrel::parseRADChunkHeader(bytes, static_cast<std::int64_t>(size));
    const std::int64_t length = nimbrel::radChunkPayloadLength(bytes, header, static_cast<std::int64_t>(size));
    if (header.payloadStart + length > static_cast<std::int64_t>(size)) __builtin_trap();
  } catch (const nimbrel::PlatformError&) {
  }
  // The paged road: whatever the metadata says, every read stays inside the file.
  try {
    nimbrel::MemoryRADChunkSource source(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    const nimbrel::RADMetadataRead metadata = nimbrel::readRADMetadata(source);
    const auto chunks = static_cast<std::int64_t>(std::min<std::size_t>(metadata.meta.chunks.size(), 8));
    for (std::int64_t i = 0; i < chunks; ++i) {
      try {
        const nimbrel::RADPagedChunk chunk = nimbrel::decodeRADChunkPaged(source, metadata.meta, metadata.chunksStart, i);
        if (chunk.splatRecords.size() != static_cast<std::size_t>(chunk.count) ||
            chunk.lodNodes.size() != chunk.splatRecords.size()) {
          __builtin_trap();
        }
      } catch (const nimbrel::PlatformError&) {
      }
    }
    // The root chunk as a streamed scene starts from it: one without a usable splat reads on
    // through the later chunks.
    try {
      const nimbrel::RADPagedChunk root = nimbrel::decodeRADRootChunkPaged(source, metadata.meta, metadata.chunksStart);
      if (root.splatRecords.size() != static_cast<std::size_t>(root.count)) __builtin_trap();
    } catch (const nimbrel::PlatformError&) {
    }
  } catch (const nimbrel::PlatformError&) {
  }
  return 0;
}
