// The renderer's scene load for .splat files and the pieces every load shares: which load a file
// goes to, the failure texts, the scene-size camera mode and first visible count, and the reveal
// of a paged scene.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/formats/splat_file_kind.h"
#include "app/renderer/camera.h"
#include "app/renderer/load/renderer_services.h"

namespace nimbrel {

// The kind that picks a scene's load: the extension, and for a local file whose extension names
// no kind, its first 4,096 bytes (open and read errors pass through). A remote address is never
// sniffed. splat and unsupported both go to the .splat load.
SplatFileKind sceneLoadKind(const std::string& pathOrUrl, bool isFileUrl);

struct SplatLoadOptions {
  // The pause after the capped-scene notice; tests record instead of sleeping.
  std::function<void(std::chrono::nanoseconds)> wait;
  std::ostream* log = nullptr;  // base::diagnosticStream() when null
  // The most bytes a remote file may have; unset: remoteSceneByteLimit of the renderer's memory.
  std::optional<std::uint64_t> remoteByteLimit;
  std::chrono::milliseconds remoteIdleTimeout{60000};
  std::chrono::milliseconds remoteDeadline{600000};
  // Runs before each batch of a capped load's nearest-record selection, before the load looks at
  // its cancel there; tests cancel from it.
  std::function<void(std::int64_t first)> beforeSelectionBatch;
};

// A remote scene is downloaded into memory whole before its records are chosen, so it may be no
// larger than the records this machine's memory allows (maxSplatsForAvailableMemory) at 32 bytes
// each.
std::uint64_t remoteSceneByteLimit(const SplatRendererServices& renderer);

// The body of a remote (http or https) scene, read whole up to `limit` bytes. A longer body stops
// the download and fails with "SplatRenderer" 7 "Remote file is larger than the download limit of
// N bytes"; transport failures and a status other than 200 fail with domain "HTTP".
std::vector<std::uint8_t> downloadRemoteScene(const std::string& url, std::uint64_t limit,
                                              const SplatLoadOptions& options);

// Loads the .splat records at `path`, a local file or a remote URL downloaded with
// downloadRemoteScene (file size / 32 records) for `renderer`, on the load task: memory cap
// (notice posted first, then a 100 ms pause), the nearest records to the origin when capped
// (the cancel looked at between batches), decode, SH sidecar, LOD build, then finishLoad posted
// with the scene. Throws the file's PlatformError, "SplatRenderer" 9 with
// dotSplatCutShortReason's words for a file that ends inside a record, 8 kNotDotSplatRecords,
// 3 "No data in file" when no record is kept, 5 "Failed to create output buffer".
void loadSplatRecords(SplatRendererServices& renderer, const std::string& path,
                      const SplatLoadOptions& options = {});

// Posts the capped-scene notice (the file's count, the kept count) to the main thread, then
// pauses the load for `wait` (sleepOnLoadTask when empty) so the notice shows before the decode.
void postCappedSceneNotice(SplatRendererServices& renderer, std::int64_t fileCount, std::int64_t keptCount,
                           const std::function<void(std::chrono::nanoseconds)>& wait);

// The end the file loads share: with the LOD path on, the tiny CPU build when forced or when the
// GPU build leaves no tree; SH that no longer follow the splats dropped; then finishLoad posted
// with the scene.
void finishSceneLoad(SplatRendererServices& renderer, LoadedScene scene);

// A LOD scene whose SH still follows the input order (its buffer not the tree's length) would
// colour nodes with other splats' coefficients and read past the buffer; its SH is switched off.
void dropSHNotFollowingTree(LoadedScene& scene);

// The camera mode a scene of `splatCount` splats starts in: head-turn above 2,000,000.
CameraRotationMode sceneCameraMode(std::int64_t splatCount);

// The instances drawn until the first LOD cut: all, or at most 600,000 with a LOD tree.
std::int64_t initialVisibleCount(std::int64_t splatCount, bool enableLodRenderingPath, bool hasLodTree);

// A failed load as the user sees it: "Link Broken" for a network failure; for a RAD file its
// reader found damaged (radReadFailureIsDamage: cut short, a range outside its container, a value
// no writer stores, header JSON that does not parse or lacks what it must hold), "The RAD file is
// damaged." rather than a format the viewer does support; else, also for a RAD of a variant the
// reader does not take or a read that failed, "Format not supported.". The reader's own text
// stands under the message.
struct LoadFailureText {
  std::string_view title;
  std::string_view message;
};
LoadFailureText loadFailureText(bool isNetwork, std::string_view errorDomain = {}, int errorCode = 0);

// Whether a failed load of a remote address counts as a network failure: a URL-loading error, or
// a remote chunk source failure (RADErrorKind::network, "RAD" 75 to 79). A file never does.
bool isNetworkLoadFailure(bool isFileUrl, bool isUrlLoadingError, std::string_view domain, int code);

// True when no reveal is pending or at least `targetPages` chunks have a resident page.
bool isInitialRADRevealReached(int targetPages, std::span<const std::int32_t> chunkToPage);

}  // namespace nimbrel
