// The renderer's load step for KSplat files: map the file, cap the splat count to the machine's
// memory, decode into the splat and SH buffers, build the LOD tree and hand the finished scene to
// the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/renderer/load/renderer_services.h"

namespace nimbrel {

inline constexpr std::chrono::nanoseconds kKSplatCappedNoticeWait{100'000'000};

// Sleeps the calling thread for the given time.
void sleepOnLoadTask(std::chrono::nanoseconds duration);

struct KSplatLoadOptions {
  // The short pause after the capped-scene notice is posted, which lets the main thread show the
  // notice before the decode occupies the machine. Tests put a recorder here instead of sleeping.
  std::function<void(std::chrono::nanoseconds)> wait = sleepOnLoadTask;
};

// Loads the KSplat file at `path` for `renderer` (see the file comment). Runs on the renderer's
// load task; reaches the main thread only through renderer.postToMainQueue: the capped-scene
// notice (notifySceneCapped with the file's count and the cap) when the cap applies, then
// finishLoad with the scene (splatCount = cap). Throws the file's PlatformError ("POSIX"), the
// reader's KSPLAT errors, or KSPLAT code 9 when the device makes no splat buffer; a failure posts
// no scene, so the renderer keeps the one it has. A posted notice stays posted.
void loadKSplat(SplatRendererServices& renderer, const std::string& path,
                const KSplatLoadOptions& options = {});

}  // namespace nimbrel
