/*
 * Loads .splat records from a local file or a remote address, and holds the closing steps that
 * other loaders share. The bytes are checked, the renderer says how many records fit, and either
 * the whole file or the records nearest the origin are decoded; a sidecar may add SH before the
 * LOD tree is built and the scene is posted to the main queue. Queued callbacks hold the renderer
 * by reference, so it has to outlive them. Failures and cancels throw before the scene is posted.
 * The small functions at the end decide how a scene first appears and how a failure is worded.
 */
#include "app/renderer/load/splat_scene_load.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <vector>

#include "app/base/diagnostic_stream.h"
#include "app/formats/dot_splat_record.h"
#include "app/formats/file_bytes.h"
#include "app/platform/errors/platform_error.h"
#include "app/platform/http/http_client.h"
#include "app/rad/rad_errors.h"
#include "app/renderer/load/ksplat_scene_load.h"
#include "app/renderer/load/nearest_selection.h"
#include "app/renderer/load/sh_sidecar.h"

namespace nimbrel {

namespace {

constexpr float kTinyLodBase = 1.5f;
constexpr std::int64_t kRecordBytes = 32;
constexpr std::int64_t kLodInitialVisibleLimit = 600'000;

}  // namespace

// Goes by the extension first and looks into the file only when the name says nothing and the file
// is local. A remote "a/b.splat?x=1" is judged as "a/b.splat", while a local name keeps ? and #,
// which are legal in file names.
SplatFileKind sceneLoadKind(const std::string& pathOrUrl, bool isFileUrl) {
  // A remote address's query and fragment are not part of its path's name.
  const std::string name = isFileUrl ? pathOrUrl : pathOrUrl.substr(0, pathOrUrl.find_first_of("?#"));
  const SplatFileKind byName = detectSplatFileKind(pathExtension(name));
  if (byName != SplatFileKind::unsupported || !isFileUrl) return byName;
  return detectSplatFileKindOfLocalFile(pathOrUrl);
}

void loadSplatRecords(SplatRendererServices& renderer, const std::string& path,
                      const SplatLoadOptions& options) {
  std::ostream& log = options.log ? *options.log : base::diagnosticStream();
  const bool remote = path.find("://") != std::string::npos;
  // Both owners are declared out here because `bytes` below is only a view into one of them and is
  // read until the decode is done.
  std::optional<FileBytes> file;
  std::vector<std::uint8_t> downloaded;
  if (remote) {
    downloaded = downloadRemoteScene(path, options.remoteByteLimit.value_or(remoteSceneByteLimit(renderer)), options);
  } else {
    file.emplace(path);
  }
  renderer.throwIfCancelled();
  const auto bytes = remote ? std::as_bytes(std::span(downloaded)) : std::as_bytes(file->bytes());
  const std::string name = remote ? path : std::filesystem::path(path).filename().string();
  // Asked before the records are counted, since the division below would drop an incomplete last
  // record without a word: 100 bytes count as 3 records.
  if (const auto reason = dotSplatCutShortReason(name, bytes.size())) {
    throw PlatformError("SplatRenderer", 9, *reason);
  }
  const std::int64_t count = static_cast<std::int64_t>(bytes.size()) / kRecordBytes;
  // The name is no proof: text or other data named .splat would decode into placeholders and show
  // an empty scene as if it had loaded.
  if (count > 0 && !looksLikeDotSplatRecords({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})) {
    throw PlatformError("SplatRenderer", 8, kNotDotSplatRecords);
  }
  // An empty file skips the memory question. With count and allowed both 0 it gets no capped
  // notice and ends in the "No data in file" error.
  const std::int64_t allowed = count > 0 ? renderer.maxSplatsForAvailableMemory(count, 0) : 0;

  LoadedScene scene;
  if (allowed < count) {
    renderer.postToMainQueue([&renderer, count, allowed] { renderer.notifySceneCapped(count, allowed); });
    (options.wait ? options.wait : sleepOnLoadTask)(kKSplatCappedNoticeWait);
    scene.cap = SceneCap{count, allowed};
  }
  if (allowed < 1) throw PlatformError("SplatRenderer", 3, "No data in file");

  renderer.throwIfCancelled();
  std::shared_ptr<GpuBuffer> decoded;
  if (allowed == count) {
    // Passes whole records only; bytes after the last full one are left out.
    decoded = renderer.decodeSplatRecords(bytes.first(static_cast<std::size_t>(count * kRecordBytes)), count);
  } else {
    // A file of many records takes a while to choose from; a closing viewer waits one batch.
    const auto beforeBatch = [&](std::int64_t first) {
      if (options.beforeSelectionBatch) options.beforeSelectionBatch(first);
      renderer.throwIfCancelled();
    };
    // Distance is measured from the origin, so a capped scene keeps its centre and loses its far
    // parts.
    const std::vector<NearestSplat> nearest = selectNearestSplats(bytes.data(), count, kSelectionCpuBatch,
                                                                  kRecordBytes, allowed, Vec3{0, 0, 0}, beforeBatch);
    if (static_cast<std::int64_t>(nearest.size()) == allowed) {
      // The chosen records are gathered into one block in the order of the selection, so the
      // renderer decodes them like a small complete file.
      std::vector<std::byte> selected(static_cast<std::size_t>(allowed * kRecordBytes));
      for (std::size_t i = 0; i < nearest.size(); ++i) {
        std::copy_n(bytes.data() + std::size_t{nearest[i].index} * kRecordBytes, kRecordBytes,
                    selected.data() + i * kRecordBytes);
      }
      decoded = renderer.decodeSplatRecords(selected, allowed);
    } else {
      // With fewer indices than asked for, the first `allowed` records are decoded instead, so the
      // scene still has the size announced in its cap.
      log << "CPU nearest selection returned " << nearest.size() << " indices (expected " << allowed
          << "); using sequential chunk decode.\n";
      decoded = renderer.decodeSplatRecords(bytes.first(static_cast<std::size_t>(allowed * kRecordBytes)), allowed);
    }
  }
  if (!decoded) throw PlatformError("SplatRenderer", 5, "Failed to create output buffer");
  renderer.throwIfCancelled();
  scene.splatBuf = std::move(decoded);
  // Set before the sidecar is read, because the reader compares the sidecar's point count with it.
  scene.splatCount = allowed;

  // A sidecar lies beside a local file only.
  if (!remote) readSHSidecar(renderer, scene, path, allowed != count, log);

  finishSceneLoad(renderer, std::move(scene));
}

// The most bytes a download may take: the records the renderer would accept from a practically
// endless file, times 32. INT64_MAX / 32 is the largest count whose byte size still fits in 64
// signed bits. At least one record is allowed, so the limit is never 0.
std::uint64_t remoteSceneByteLimit(const SplatRendererServices& renderer) {
  const std::int64_t records = renderer.maxSplatsForAvailableMemory(INT64_MAX / kRecordBytes, 0);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(records, 1)) * kRecordBytes;
}

std::vector<std::uint8_t> downloadRemoteScene(const std::string& url, std::uint64_t limit,
                                              const SplatLoadOptions& options) {
  HttpTransfer transfer(HttpRequest{.method = "GET",
                                    .url = url,
                                    .headers = {},
                                    .idleTimeout = options.remoteIdleTimeout,
                                    .deadline = options.remoteDeadline,
                                    .maxBodyBytes = limit});
  HttpResponse response;
  try {
    response = transfer.perform();
  } catch (const PlatformError& error) {
    // Only the size limit gets a message of its own; other transfer errors go on unchanged, so the
    // network domain still reaches the caller.
    if (!error.is(kHttpErrorDomain, kHttpErrorBodyTooLarge)) throw;
    throw PlatformError("SplatRenderer", 7,
                        "Remote file is larger than the download limit of " + std::to_string(limit) + " bytes");
  }
  // Anything but 200 ends the load, a partial 206 included, so the body of an error page is not
  // taken for scene data.
  if (response.status != 200) {
    throw PlatformError(kHttpErrorDomain, static_cast<int>(response.status),
                        "HTTP " + std::to_string(response.status));
  }
  // The move is spelled out because a member of a local object is not moved on return by itself,
  // and the body can be large.
  return std::move(response.body);
}

// The notice runs on the main queue while the load task pauses here, which gives it time on screen
// before the load goes on. Without a `wait` the task really sleeps.
void postCappedSceneNotice(SplatRendererServices& renderer, std::int64_t fileCount, std::int64_t keptCount,
                           const std::function<void(std::chrono::nanoseconds)>& wait) {
  renderer.postToMainQueue(
      [&renderer, fileCount, keptCount] { renderer.notifySceneCapped(fileCount, keptCount); });
  (wait ? wait : sleepOnLoadTask)(kKSplatCappedNoticeWait);
}

// Last step of a load: builds the LOD tree if the path is enabled and the scene brought none, then
// posts the scene. The GPU build is tried first unless the CPU is forced, and a false result falls
// back to the CPU build.
void finishSceneLoad(SplatRendererServices& renderer, LoadedScene scene) {
  if (renderer.enableLodRenderingPath && !scene.hasLodTree) {
    renderer.throwIfCancelled();
    if (renderer.forceCpuLodBuild || !renderer.buildLodTreeGpu(scene)) {
      // A cancel during the GPU build ends it as cancelled, never as a failed build to replace.
      renderer.throwIfCancelled();
      renderer.buildTinyLodCpu(scene, kTinyLodBase);
    }
    dropSHNotFollowingTree(scene);
  }
  // Last chance to cancel on the load task; once posted, the scene belongs to the main queue.
  renderer.throwIfCancelled();
  renderer.postToMainQueue(
      [&renderer, scene = std::move(scene)]() mutable { renderer.finishLoad(std::move(scene)); });
}

// Keeps SH only while its buffer matches the splat count the scene has now. Degree 1 has 3
// coefficients in 3 channels at 2 bytes, 18 bytes a splat, so 1000 splats need exactly 18,000
// bytes. After a build that changed the count the lengths differ, and the draw would read SH at
// the wrong places, so it is switched off.
void dropSHNotFollowingTree(LoadedScene& scene) {
  if (!scene.hasLodTree || scene.shDegree < 1 || !scene.shCoefBuf) return;
  const auto coefficients = static_cast<std::int64_t>(((scene.shDegree + 1) * (scene.shDegree + 1) - 1) * 3);
  if (static_cast<std::int64_t>(scene.shCoefBuf->length()) == scene.splatCount * coefficients * 2) return;
  scene.shDegree = 0;
  scene.shCoefBuf = nullptr;
}

CameraRotationMode sceneCameraMode(std::int64_t splatCount) {
  return splatCount > kHeadTurnDefaultPointThreshold ? CameraRotationMode::headTurn : CameraRotationMode::orbit;
}

std::int64_t initialVisibleCount(std::int64_t splatCount, bool enableLodRenderingPath, bool hasLodTree) {
  // Limits the first frame to 600,000 splats, and only when there is a tree to choose from;
  // without one the full count is shown.
  if (enableLodRenderingPath && hasLodTree) return std::min(splatCount, kLodInitialVisibleLimit);
  return splatCount;
}

// The network is asked about first, so a broken link is not reported as a damaged file even when
// the error has the RAD domain.
LoadFailureText loadFailureText(bool isNetwork, std::string_view errorDomain, int errorCode) {
  if (isNetwork) return {"Load Failed", "Link Broken"};
  if (radReadFailureIsDamage(errorDomain, errorCode)) return {"Load Failed", "The RAD file is damaged."};
  return {"Load Failed", "Format not supported."};
}

// A local file can never fail for network reasons. For the rest, a RAD error counts when its kind
// is network, since such a file may still be fetching while it is read.
bool isNetworkLoadFailure(bool isFileUrl, bool isUrlLoadingError, std::string_view domain, int code) {
  if (isFileUrl) return false;
  return isUrlLoadingError ||
         (domain == kRADErrorDomain && radErrorKind(static_cast<RADErrorCode>(code)) == RADErrorKind::network);
}

// A negative entry marks a chunk without a page. With a target of 2, {0, -1, 3} has two resident
// chunks and is reached; a target below 1 is reached at once, even with no chunks.
bool isInitialRADRevealReached(int targetPages, std::span<const std::int32_t> chunkToPage) {
  if (targetPages < 1) return true;
  const auto resident = std::count_if(chunkToPage.begin(), chunkToPage.end(), [](std::int32_t p) { return p >= 0; });
  return resident >= targetPages;
}

}  // namespace nimbrel
