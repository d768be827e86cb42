// libFuzzer target for the RAD reader, which is fed over HTTP: the file header, each chunk's
// header and payload length, and the property decoders behind them, whole and paged (the
// metadata from growing prefixes, then chunk by chunk through a source). Any bytes give values or
// a RAD error, never a crash or a read past the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "app/platform/errors/platform_error.h"
#include "app/rad/memory_rad_chunk_source.h"
#include "app/rad/rad_paged_reading.h"
#include "app/rad/rad_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    // A small limit keeps runs fast; every chunk header is still read.
    nimbrel::decodeRADContainerValues(bytes, 4096, true);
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
  } catch (const nimbrel::PlatformError&) {
  }
  return 0;
}
