// The renderer's load step for RAD files: open the file or URL as a chunk source, read the
// metadata, then either hand a file with a LOD tree to paging or read the scene whole, capped to
// the machine's memory, and give it a LOD tree (the file's, or one built).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/rad/http_rad_chunk_source.h"
#include "app/rad/rad_chunk_source.h"
#include "app/rad/rad_paged_reading.h"
#include "app/renderer/load/renderer_services.h"
#include "app/tasks/cancel_token.h"

namespace nimbrel {

inline constexpr std::chrono::nanoseconds kRADCappedNoticeWait{100'000'000};

// Which road a RAD file takes: streamed page by page, or read whole.
enum class RADLoadRoad { paged, wholeFile };

// Paging needs the LOD path, the renderer's `paged` setting and a file that carries a tree.
RADLoadRoad radLoadRoad(bool enableLodRenderingPath, bool paged, bool fileHasLodTree);

// What the whole-file road keeps of a scene of `fileCount` splats on a machine with
// `physicalMemoryBytes` of memory.
struct RADWholeFilePlan {
  std::int64_t kept = 0;          // min(fileCount, radSplatCap)
  std::optional<SceneCap> cap;    // set when memory cut the scene: the notice's figures
  bool useFileTree = false;       // the LOD path is on and the whole scene fits
};
RADWholeFilePlan planRADWholeFileLoad(std::int64_t fileCount, std::uint64_t physicalMemoryBytes,
                                      bool enableLodRenderingPath);

struct RADLoadOptions {
  // The pause after the capped-scene notice; tests record instead of sleeping.
  std::function<void(std::chrono::nanoseconds)> wait;
  // The source for a local path or an http(s) URL; tests wrap it to watch the reads.
  std::function<std::shared_ptr<RADChunkSource>(const std::string&)> openSource;
  HttpRADChunkSourceOptions http;  // for the default source of a remote URL
  // The paged road's set-up: the paged scene to hand to finishLoad, or none when this renderer
  // cannot stream the file, which is then read whole. Unset: every file is read whole.
  std::function<std::optional<LoadedScene>(std::shared_ptr<RADChunkSource>, const RADMetadataRead&)>
      setupPagedRAD;
  const tasks::CancelToken* cancel = nullptr;  // checked between chunks of the whole-file read
};

// The default source: a path without a scheme is a local file; file, http and https URLs go to
// openRADSource (other schemes fail with "RAD" 79).
std::shared_ptr<RADChunkSource> openRADSceneSource(const std::string& pathOrUrl,
                                                   const HttpRADChunkSourceOptions& http = {});

// Loads the RAD file at `pathOrUrl` for `renderer` on the load task (see the file comment). On
// the whole-file road the cap is radSplatCap of the physical memory; when it cuts the scene the
// notice (file count, kept count) is posted first, then a 100 ms pause, and only the chunks
// holding the kept splats are read. The file's LOD nodes are used only for an uncut scene with
// the LOD path on; otherwise a tree is built (GPU, else tiny). finishLoad is posted with the
// scene. Throws the source's and reader's errors, "RAD" 1 "RAD: no points" (nothing to show:
// an empty file, or no splat fits the memory), "RAD" 3 "Failed to create RAD output buffer";
// a failure posts no scene, and a posted notice stays posted.
void loadRAD(SplatRendererServices& renderer, const std::string& pathOrUrl, const RADLoadOptions& options = {});

}  // namespace nimbrel
