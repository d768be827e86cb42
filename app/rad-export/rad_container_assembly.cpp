/*
 * Produces the bytes of a RAD file in two stages. Chunks are first encoded side by side into
 * separate buffers, which share only a mutex, the result list and the first error. Once all are
 * done, their sizes give the offsets in the metadata, and the buffers are joined behind it in the
 * same order.
 */
#include "app/rad-export/rad_container_assembly.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app/cpu-lod/default_init_allocator.h"
#include "app/rad-export/rad_chunk_encoder.h"
#include "app/rad/rad_codec.h"

namespace nimbrel {

std::vector<RADChunkBytes> encodeRADChunksInParallel(
    std::int64_t chunkCount, std::int64_t workers,
    const std::function<RADChunkBytes(std::int64_t chunk, RADMaker::ChunkScratch& scratch)>& encode) {
  std::vector<RADChunkBytes> results(static_cast<std::size_t>(std::max<std::int64_t>(chunkCount, 0)));
  if (chunkCount <= 0) return results;
  // At least one worker, since the stride below would not advance at 0, and no more than there are
  // chunks, so none starts without work.
  workers = std::max<std::int64_t>(1, std::min(workers, chunkCount));
  std::vector<RADMaker::ChunkScratch> scratch(static_cast<std::size_t>(workers));
  std::mutex lock;
  std::exception_ptr error;
  tbb::parallel_for(
      tbb::blocked_range<std::int64_t>(0, workers, 1),
      [&](const tbb::blocked_range<std::int64_t>& range) {
        for (std::int64_t w = range.begin(); w != range.end(); ++w) {
          RADMaker::ChunkScratch& s = scratch[static_cast<std::size_t>(w)];
          try {
            // With 10 chunks and 4 workers, worker 1 takes chunks 1, 5 and 9.
            for (std::int64_t i = w; i < chunkCount; i += workers) {
              {
                std::lock_guard guard(lock);
                if (error) break;
              }
              // Runs outside the lock, so `encode` must bear being called from several threads at
              // once, each with its own scratch.
              RADChunkBytes bytes = encode(i, s);
              std::lock_guard guard(lock);
              results[static_cast<std::size_t>(i)] = std::move(bytes);
            }
          } catch (...) {
            std::lock_guard guard(lock);
            if (!error) error = std::current_exception();
          }
          s = RADMaker::ChunkScratch{};  // a worker's arrays go as soon as it is done
        }
      },
      tbb::simple_partitioner());
  if (error) std::rethrow_exception(error);
  return results;
}

std::vector<std::uint8_t> assembleRADContainer(const RADContainerHeader& header,
                                               std::vector<RADChunkBytes>& chunks) {
  nlohmann::json list = nlohmann::json::array();
  // Offsets count from the start of the chunk area, not of the file: sizes of 100 and 60 give
  // offsets 0 and 100.
  std::uint64_t offset = 0;
  for (const RADChunkBytes& chunk : chunks) {
    const std::uint64_t bytes = chunk.size();
    list.push_back({{"offset", offset}, {"bytes", bytes}});
    offset += bytes;
  }
  // `header.encoding` is dereferenced here, so the caller must have set it.
  nlohmann::json meta = {{"version", 1},
                         {"type", "gsplat"},
                         {"count", header.count},
                         {"maxSh", header.maxSh},
                         {"chunkSize", header.chunkSize},
                         {"allChunkBytes", offset},
                         {"chunks", std::move(list)},
                         {"splatEncoding", splatEncodingJSON(*header.encoding, header.maxSh, header.lodTree)}};
  if (header.lodTree) meta["lodTree"] = true;
  const std::string text = meta.dump(header.jsonIndent);  // the object's keys come out sorted

  std::vector<std::uint8_t> file;
  // 16 covers the magic and length (8 bytes) and at most 7 of padding, so the appends never
  // reallocate.
  file.reserve(16 + text.size() + offset);
  appendUInt32LE(kRADFileMagic, file);
  // The length leaves out the padding: 101 bytes of JSON end at 109, and three zeros bring the
  // chunks to 112.
  appendUInt32LE(static_cast<std::uint32_t>(text.size()), file);
  file.insert(file.end(), text.begin(), text.end());
  while (file.size() % 8 != 0) file.push_back(0);
  for (RADChunkBytes& chunk : chunks) {
    file.insert(file.end(), chunk.begin(), chunk.end());
    releaseStorage(chunk);
  }
  return file;
}

}  // namespace nimbrel
