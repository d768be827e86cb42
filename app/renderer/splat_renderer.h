// SplatRenderer: the renderer of one splat scene, headless side. It owns the scene's GPU objects,
// the sort state, the camera and its queues, and releases every GPU object in one place, once.
// Main-thread work (setters, callbacks, notifications) reaches the main thread through the
// environment's poster; the sort queue is a serial thread of its own; GPU completions run on a
// completion thread of ours. The frame draw belongs to the GL presenter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/platform/system/memory_statistics.h"
#include "app/renderer/camera.h"
#include "app/renderer/device/command_recorder.h"
#include "app/renderer/sort/depth_sort.h"
#include "app/renderer/load/device_scene_decode.h"
#include "app/renderer/lod/gpu_lod_cut.h"
#include "app/renderer/device/gpu_queue.h"
#include "app/renderer/device/gpu_records.h"
#include "app/renderer/load/loaded_scene.h"
#include "app/renderer/sort/gpu_key_sort.h"
#include "app/renderer/lod/quality_levels.h"
#include "app/renderer/device/renderer_pipelines.h"
#include "app/renderer/renderer_settings.h"
#include "app/renderer/scene_install_prep.h"
#include "app/renderer/sky/sky_texture.h"
#include "app/renderer/sort/sort_scheduling.h"
#include "app/splat/splat_records.h"
#include "app/tasks/cancel_token.h"
#include "app/tasks/serial_queue.h"
#include "platform/thread-safety/thread_safety.h"

namespace nimbrel {

class ShaderLibrary;
class RendererLoadServices;
struct RADPagedState;

inline constexpr const char* kOptimizationStateChangedNotification =
    "splatRendererOptimizationStateChanged";

// A notification as the renderer posts it: name, the posting renderer, its user info.
struct RendererNotification {
  std::string name;
  const void* object = nullptr;
  std::map<std::string, bool> userInfo;
};

// What the renderer is created on. Tests replace any part.
struct RendererEnvironment {
  const ShaderLibrary* library = nullptr;  // the device's default shader library
  // A new command queue on the library's device, or null when the device makes none.
  std::function<std::unique_ptr<GpuQueue>(const std::shared_ptr<tasks::SerialQueue>& completion)>
      makeCommandQueue;
  std::function<void(std::function<void()>)> postToMainQueue;    // later, on the main thread
  std::function<double()> mediaTime;                             // seconds
  std::function<void(const RendererNotification&)> postNotification;
  GpuFamilySupport gpuFamilies;  // all false here
  ComputeDeviceProfile device;   // the library's device: the tier factor and the LOD job's cut
  std::ostream* out = nullptr;   // diagnostics (base::diagnosticStream() when null)
  CommandRecorder* recorder = nullptr;
  std::optional<MemoryStatisticsSource> memoryStatistics;  // the machine's figures when unset
};

// One installed scene as a sort or LOD job takes it when the main thread schedules the job: the
// device objects as shared owners and the generation as a value, so a job (or a GPU completion
// that arrives after the next load) works on the scene it was started for and never reads what a
// later load installs. Immutable once made.
struct SceneSnapshot {
  std::uint64_t generation = 0;
  std::int64_t splatCount = 0;
  std::shared_ptr<compute::Buffer> splats;
  std::shared_ptr<compute::Buffer> shCoef;
  std::shared_ptr<compute::Buffer> lodNodes;
  std::shared_ptr<GpuBuffer> nodesHost;  // keeps `nodes` alive
  const CompactLodNode* nodes = nullptr;
  std::shared_ptr<SortBuffers> sort;
  std::shared_ptr<RADPagedState> paged;  // set for a streamed scene
};

// A published draw order: which depth index buffer of which scene holds it, and how many of its
// records to draw. Replaced as a whole under the renderer's sort lock, never changed in place.
struct PublishedOrder {
  std::uint64_t generation = 0;
  std::shared_ptr<SortBuffers> buffers;
  int bufferIndex = 1;
  std::int64_t count = 0;
  Vec3 eye;  // the eye the order was sorted for
  // Its first `count` records read back on the sort queue, when the renderer reads back for a
  // view (readsBackForView); null otherwise or when the read failed.
  std::shared_ptr<const std::vector<DepthIndex>> records;
};

// The installed scene's splats and SH read back from the device on the sort queue, for a view
// that draws them itself, with the page write stamps of a streamed scene as they were when read.
struct SceneHostCopy {
  std::uint64_t generation = 0;
  bool ok = false;  // false: the read failed
  std::vector<Splat> splats;
  std::vector<std::uint16_t> sh;  // empty without SH
  std::vector<std::uint64_t> pageStamps;  // a streamed scene's, one per page
};

// Opened once the sort queue has run the jobs queued before a load started (or by the release
// that ends the renderer): the load thread waits on it before it takes over.
struct LoadStartGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool isOpen = false;
  void open();
  void wait();
};

// The process's shader library and real queues; main-thread work goes to `postToMainQueue`.
RendererEnvironment defaultRendererEnvironment(
    std::function<void(std::function<void()>)> postToMainQueue);

// What the main thread can observe of a renderer at one moment, copied out by value: the
// installed scene's counts, the drawn order's place and count, the sort gates and counters, the
// load's outcome and the lifecycle flags.
struct RendererStats {
  std::int64_t splatCount = 0;  // the installed scene's (with a tree: leaves and interior nodes)
  std::int64_t paddedSplatCount = 0;
  std::int64_t visibleCountForDraw = 0;  // the records of the published order the frame draws
  int readBufferIndex = 1;               // the depth index buffer the frame reads
  bool isSortActive = false;             // a job is in flight
  int writeBufferIndex = 0;              // the buffer the next job writes
  bool hasPendingSortReplay = false;
  bool hasPendingSortRequest = false;
  std::uint64_t sortPendingOverwriteCount = 0;
  std::uint64_t sortPendingDroppedCount = 0;
  std::uint64_t sortReplayCount = 0;
  bool forceNextSort = false;
  bool forceNextTraverse = false;
  Vec3 lastSortEyePosition;
  double lastInteractionTime = 0;
  int shDegree = 0;
  bool hasLodTree = false;
  bool hasSkyPipeline = false;
  bool isLoading = false;
  bool hasRunningLoad = false;  // a load was started and has not ended on the main thread
  bool droppedSHDuringLoadNotice = false;
  std::string lastLoadError;  // the failed load's own error text
  // LOD sorts finished during the start-up animation (at most 2): the animation's sorts.
  int startupAnimationLodSorts = 0;
  bool isShuttingDown = false;
  bool didReleaseResources = false;
};

class SplatRenderer : public std::enable_shared_from_this<SplatRenderer> {
 public:
  // Throws PlatformError "OpenCL" 1 "Command queue creation failed" / "Sort command queue
  // creation failed" when a queue cannot be made; a missing sky function only prints.
  static std::shared_ptr<SplatRenderer> create(RendererEnvironment environment);
  ~SplatRenderer();
  SplatRenderer(const SplatRenderer&) = delete;
  SplatRenderer& operator=(const SplatRenderer&) = delete;

  static constexpr int maxFramesInFlight = 3;
  static constexpr double animationDuration = 4.0;
  static constexpr float sphereRadius = 2000;
  static constexpr int skyTexWidth = 1024, skyTexHeight = 512;
  static constexpr float maxScaleValue = 20;
  static constexpr float maxPositionValue = 10000;
  static constexpr float pagedRadLodScaleBoost = 1.6f;
  static constexpr int initialRADRevealPageTarget = 8;

  // Main thread: what viewers and tools set, the camera, the callbacks.
  RendererSettings& settings() { return main_.settings; }
  const RendererSettings& settings() const { return main_.settings; }
  CameraState& camera() { return main_.camera; }
  const CameraState& camera() const { return main_.camera; }
  RendererCallbacks& callbacks() { return main_.callbacks; }
  // Set by the frame once the start-up animation has run its course.
  void setInitialAnimationComplete(bool complete) { main_.isInitialAnimationComplete = complete; }
  // The next frame sorts again (and re-cuts, with `recut`) even when the camera did not move.
  void forceNextSort(bool recut) EXCLUDES(scheduler_.lock);

  // Main thread: observations.
  RendererStats stats() EXCLUDES(scheduler_.lock);
  bool isShuttingDown() const { return lifecycle_.isShuttingDown; }
  // The loads' and frames' command queue, for reads of the installed scene's buffers.
  GpuQueue& commandQueue() { return *queue_; }
  // Made at each load's end from the new splats; a failed generation keeps the previous one.
  const std::optional<SkyTexture>& skyTexture() const { return main_.skyTexture; }
  // The reveal of a streamed scene is still waiting for its first chunks.
  bool isInitialRADRevealPending() const EXCLUDES(scheduler_.lock);
  // The installed scene as a job takes it (main thread).
  std::shared_ptr<const SceneSnapshot> sceneSnapshot() const EXCLUDES(scheduler_.lock);
  // The order the frame draws now, read under the sort lock (any thread); null before a scene.
  std::shared_ptr<const PublishedOrder> publishedOrder() EXCLUDES(scheduler_.lock);
  // The installed scene's host copy, handed over once (main thread), once readsBackForView made
  // one for it.
  std::shared_ptr<SceneHostCopy> takeInstalledSceneCopy() { return std::move(main_.sceneCopy); }
  // A streamed scene's page write stamps (one per page, under the sort lock) and whether chunks
  // are still wanted; empty and false without a streamed scene.
  std::vector<std::uint64_t> pageWriteStamps() EXCLUDES(scheduler_.lock);
  bool hasPendingPages() EXCLUDES(scheduler_.lock);

  // The serial sort queue "splatrender.sort".
  tasks::SerialQueue& sortDispatchQueue() { return *sortDispatchQueue_; }

  // Scene load (main thread). A load runs on a thread of its own, writes no renderer field and
  // ends on the main thread in finishLoad or reportLoadFailure. `url` is a local path or a file
  // URL ("file://...").
  void load(const std::string& url);
  // Installs a loaded scene and prepares it for drawing; nothing once the renderer shuts down.
  void finishLoad(LoadedScene scene);
  void reportLoadFailure(bool isNetwork, const std::string& errorDomain = {}, int errorCode = 0);
  void notifySceneCapped(std::int64_t fullCount, std::int64_t keptCount);
  // Prints and tells the viewer (onSplatsLeftOut) that `count` splats of the file were left out
  // for a value that is not finite; once per scene (main thread).
  void notifySplatsLeftOut(std::int64_t count, bool streamed);
  // The reveal of a paged scene: a new reveal target (advancing the reveal generation), the
  // check made as chunks arrive, and the delivery on the main thread, dropped when the
  // generation moved on meanwhile.
  void startInitialRADReveal(int chunkCount);
  void checkInitialRADReveal(std::span<const std::int32_t> chunkToPage);
  void deliverInitialRADReveal(std::uint64_t generation);
  // The reveal generation deliverInitialRADReveal compares with.
  std::uint64_t initialRADRevealGeneration() const { return paging_.initialRADRevealGeneration; }

  // Lifecycle. shutdown() (main thread) drops the main thread's state at once and queues the
  // rest of the release on the sort queue, behind the jobs already there; the renderer is not
  // destroyed before that release has run (a destructor that finds it still queued releases
  // inline). waitUntilReleased() blocks until the release has run (not on the sort queue).
  void shutdown();
  void waitUntilReleased();
  void releaseResources(bool waitForGPU);
  void releaseSourceData();
  static void waitForQueueIdle(GpuQueue* queue);

  // Quality levels and the optimisation state.
  void applyQualityLevel(int level, RendererView* view);
  std::array<std::uint32_t, 5> qualityBudgets() const;
  double gpuTierFactor() const;
  void setOptimizationStateActive(bool active);
  void postOptimizationStateChanged(bool isActive);

  // Camera setters (main thread): each sets the sort flags and stamps lastInteractionTime when it
  // changes something, and unpauses the view when one is given.
  void setSceneScale(float scale, RendererView* view);
  void setCameraRotationMode(CameraRotationMode mode, RendererView* view);
  void setFlyModeActive(bool active);
  // The frame's camera step at the current media time: held keys move the target (and count as
  // interaction), then the pose glides. Returns the pose to draw with.
  CameraPose updateCameraForFrame(const KeyState& held);

  // The frame's requests for a new draw order (main thread). requestSort serves the LOD path
  // (and falls back to the radix entry without a tree); the other two are the plain depth sorts.
  void requestSort(const Uniforms& uniforms, Vec3 eye, double now, std::optional<std::int64_t> uniformOffset,
                   bool force);
  void requestRadixSort(const Uniforms& uniforms, Vec3 eye, double now, std::optional<std::int64_t> uniformOffset,
                        bool force);
  void requestGpuKeySort(const Uniforms& uniforms, Vec3 eye, double now, std::optional<std::int64_t> uniformOffset,
                      bool force);

 private:
  // Sort jobs, run on the sort queue. Each ends by publishing its write buffer (complete*) or,
  // when the renderer is shutting down or lacks what the job needs, through markSortInactive.
  struct SortJob {
    int writeIndex = 0;
    Vec3 eye;
    Uniforms uniforms;
    std::uint32_t count = 0;
    std::uint64_t generation = 0;  // the scene the job sorts
    std::shared_ptr<const SceneSnapshot> scene;
    bool readBack = false;  // read the order back for the view before publishing it
  };
  // One LOD job as requestSort hands it to the sort queue.
  struct LodJob {
    bool sort = true;
    bool cut = true;
    bool resort = false;
    std::int64_t visibleCount = 0;
    std::uint32_t budget = 0;
    Vec3 cutEye;  // in the tree's coordinates
    float lodQualityMultiplier = 0;
    float pixelScale = 0;
    Uniforms uniforms;  // the frame's
    Vec3 eye;
    double now = 0;
    std::optional<std::int64_t> uniformOffset;
    int writeIndex = 0;
    std::uint64_t generation = 0;
    std::int64_t splatCount = 0;
    std::shared_ptr<GpuBuffer> nodes;  // keeps nodesPtr alive
    const CompactLodNode* nodesPtr = nullptr;
    GpuLodCutSettings gpuCut;
    std::shared_ptr<RADPagedState> paged;  // set for a streamed scene
    std::shared_ptr<const SceneSnapshot> scene;
    bool readBack = false;
  };

  explicit SplatRenderer(RendererEnvironment environment);
  std::ostream& out() const;
  void unpause(RendererView* view);

  // Sort buffers and pipelines (main thread, while no job runs).
  void setupSortBuffers(std::int64_t count);
  void resetDepthIndexBuffers(std::int64_t count);
  void buildSelectionPipelines();
  void buildLodPipelines();

  void encodeRadixSort(const SortJob& job);
  void encodeGpuKeySortPass1(const SortJob& job);
  void encodeGpuKeySortPass2(const SortJob& job);
  void markSortInactive() EXCLUDES(scheduler_.lock);
  // Main thread, after a sort's GPU work: publish the order, then replay the pending request.
  void completeRadixSort(int writeIndex, Vec3 eye, std::uint32_t count,
                         std::shared_ptr<const std::vector<DepthIndex>> records = nullptr);
  void completeGpuKeySort(int writeIndex, Vec3 eye, std::optional<std::uint32_t> visibleCount,
                       std::shared_ptr<const std::vector<DepthIndex>> records = nullptr);
  // The LOD job body on the sort queue: re-sort the previous cut, or cut (on the CPU) and sort.
  void traverseLodGpu(const LodJob& job);
  void completeLodSort(const LodJob& job, std::uint32_t count,
                       std::shared_ptr<const std::vector<DepthIndex>> records = nullptr);
  // Installs the pages of streamed chunks that arrived into the job's scene; on the sort queue
  // only. Nothing for a scene a later load replaced.
  void processPendingRADChunks(const SceneSnapshot& scene);
  // The cut of a streamed scene, whose wanted chunks become the pending requests; sort queue.
  std::vector<std::uint32_t> cutPagedScene(const LodJob& job);
  // The paged part of finishLoad: the page table installed, the reveal started (main thread).
  void installPagedScene(const std::shared_ptr<RADPagedState>& state);
  void clearVisibleCountForDraw() EXCLUDES(scheduler_.lock);
  // A LOD job that ended without an order. `cutChangedSelection`: a cut-only job whose cut
  // differs from the one before, which forces the next sort so a still camera draws it.
  void finishLodJob(bool clearVisibleCount, bool cutChangedSelection = false);
  // The GPU cut of a LOD job when it is made and accepted: its selection, which is also at the
  // front of lodSelectedIndicesBuf. None when the job's CPU cut must make the cut.
  std::optional<std::vector<std::uint32_t>> cutLodGpu(const LodJob& job);
  // Grows the traversal buffers and lodSelectedIndicesBuf for a cut; false when they cannot be had.
  bool ensureLodTraversalBuffers(std::int64_t nodeCount, std::int64_t budget);
  GpuLodCutSettings gpuLodCutSettings() const;

  Vec3 predictLodEye(Vec3 eye, double now);
  // The shared start of the plain entries: the write index of a job to run, or none (stored as
  // pending, not due, or no depth index buffers).
  std::optional<int> beginPlainSort(const Uniforms& uniforms, Vec3 eye, double now,
                                    std::optional<std::int64_t> uniformOffset, bool force);
  SortJob plainSortJob(int writeIndex, const Uniforms& uniforms, Vec3 eye, double now);
  // The completions' publication: read buffer, eye and drawn count in one record (count unset:
  // the drawn count stays).
  bool publishOrder(int writeIndex, Vec3 eye, std::uint64_t generation, std::optional<std::int64_t> count,
                    std::shared_ptr<const std::vector<DepthIndex>> records) EXCLUDES(scheduler_.lock);
  // Sort queue: the first `count` records of the job's write buffer, null when unread.
  std::shared_ptr<const std::vector<DepthIndex>> readOrderBack(const SceneSnapshot& scene, int writeIndex,
                                                               std::int64_t count);
  // Sort queue: the installed scene read back for the view, then onLoadComplete on the main thread.
  void readSceneBackForView(const std::shared_ptr<const SceneSnapshot>& scene, int readIndex,
                            std::int64_t visibleCount);
  // Main thread: the read copies handed to the view, and the load's completion.
  void deliverSceneCopy(std::shared_ptr<SceneHostCopy> copy, std::shared_ptr<const std::vector<DepthIndex>> order,
                        int readIndex) EXCLUDES(scheduler_.lock);
  // The rest of finishLoad once the scene's sky and sort buffers are made (main thread).
  void installPreparedScene(SceneInstallPrep prep, const std::shared_ptr<RADPagedState>& paged);
  void republishOrderLocked(std::shared_ptr<const std::vector<DepthIndex>> records = nullptr) REQUIRES(scheduler_.lock);
  // The sort queue's own state starts afresh at the first job of a newly installed scene.
  void adoptSortScene(std::uint64_t generation);
  void releaseSortQueueState();
  void releaseMainThreadState();
  std::optional<PendingSortRequest> takePendingSortRequest() EXCLUDES(scheduler_.lock);
  SortGateInputs gateInputs() const REQUIRES(scheduler_.lock);
  void loadScene(const std::string& url, RendererLoadServices& services);
  void joinLoadThread();
  void encodeLodSort(const LodJob& job, const compute::Buffer& selection, std::uint32_t count);

  RendererEnvironment env_;
  std::unique_ptr<GpuQueue> queue_;     // loads and frames
  std::unique_ptr<GpuQueue> sortQueue;  // sort work

  // The scene installed on the main thread (finishLoad, the release's main-thread part). Jobs
  // read it only through the SceneSnapshot they take when scheduled.
  struct InstalledScene {
    std::shared_ptr<compute::Buffer> splatBuf;
    std::shared_ptr<compute::Buffer> lodNodesBuf;
    std::shared_ptr<compute::Buffer> shCoefBuf;
    // Never null; each installed scene gets a new set, so a job of the previous scene keeps its own.
    std::shared_ptr<SortBuffers> sort = std::make_shared<SortBuffers>();
    std::int64_t splatCount = 0;
    std::int64_t paddedSplatCount = 0;
    int shDegree = 0;
    bool hasLodTree = false;
    const CompactLodNode* lodCompactNodesPtr = nullptr;
    // The CPU copy of the LOD nodes that lodCompactNodesPtr points into; LOD jobs hold it too, so
    // a reload cannot free the nodes under a running cut.
    std::shared_ptr<GpuBuffer> lodNodesHost;
    std::optional<std::vector<std::byte>> splatFileData;
    // Advanced by every installed scene (jobs carry it in their snapshot): completions of jobs
    // started on an older scene are dropped.
    std::uint64_t sceneGeneration = 0;
  };

  // The main thread's own: the settings, the camera, the callbacks, the start-up animation, the
  // installed scene with its sky and host copy, and the outcome of the last load.
  struct MainThreadState : InstalledScene {
    RendererSettings settings;
    CameraState camera;
    RendererCallbacks callbacks;
    bool isInitialAnimationComplete = false;
    int startupAnimationLodSortCount = 0;  // LOD sorts finished during the start-up animation, at most 2
    bool isPublishingOptimizationState = false;
    double lastInteractionTime = 0;
    LodPredictor lodPredictor;  // the predictor's samples; its settings are in `settings`
    std::optional<compute::Kernel> generateSkyPipeline;
    std::optional<SkyTexture> skyTexture;
    std::shared_ptr<SceneHostCopy> sceneCopy;
    bool droppedSHDuringLoadNotice = false;
    // The failed load's own error text (empty after a load that worked or was cancelled).
    std::string lastLoadError;
  };

  // The sort scheduler: its gates and requests are the main thread's, held under `lock`; it
  // publishes each order as one immutable record under that lock, which any thread may read.
  struct SortScheduler {
    mutable thread_safety::Mutex lock;
    SortState sortState GUARDED_BY(lock);
    std::int64_t visibleCountForDraw GUARDED_BY(lock) = 0;
    SortGates sortGates GUARDED_BY(lock);
    SortRequestSlot sortRequests GUARDED_BY(lock);  // the newest request that arrived while a job ran
    std::shared_ptr<const PublishedOrder> publishedOrder GUARDED_BY(lock);
    // A streamed scene's page table: set by the main thread when the scene is installed, then read
    // and written by LOD jobs through their snapshot. Its page write stamps are under this lock too.
    std::shared_ptr<RADPagedState> radPagedState GUARDED_BY(lock);
    // The cut the sort queue keeps for re-sorts: its scene and its buffer's bytes (0: none), so
    // the main thread knows whether a cut of its scene exists without touching the buffer.
    std::uint64_t lodSelectedIndicesGeneration GUARDED_BY(lock) = 0;
    std::size_t lodSelectedIndicesBytes GUARDED_BY(lock) = 0;
  };

  // The sort queue's own state: started afresh at the first job of each scene, dropped by the
  // release.
  struct SortQueueState {
    std::optional<compute::Buffer> lodSelectedIndicesBuf;
    std::int64_t lodGpuLastAcceptedSelectedCount = 0;
    LodTraversalBuffers lodTraversal;  // the GPU cut's frontiers, state and indirect arguments
    std::uint64_t lastCutFingerprint = 0;
    std::uint64_t lastCutGeneration = 0;
    std::uint64_t adoptedGeneration = 0;  // the scene its state is for
  };

  // Built by the main thread in finishLoad while no job runs, read by jobs on the sort queue (and
  // by the main thread's requests to see that they exist), dropped by the release.
  struct SortPipelineSet {
    std::optional<compute::Kernel> generateKeysPipelineKey64;  // generateDepthKeys64
    std::optional<compute::Kernel> fillPipeline;               // extractSortedIndices
    LodPipelines lod;
    SelectionPipelines selection;
    std::optional<GpuKeySort> keySorter;
  };

  // The paging controller's main-thread part: the first view's reveal of a streamed scene. The
  // page table itself is the sort scheduler's (under its lock).
  struct PagingController {
    std::uint64_t initialRADRevealGeneration = 0;
    int initialRADRevealTargetPages = 0;
    bool didSignalInitialRADReveal = false;
  };

  // Lifecycle: the load's handles (the main thread's; the release joins the load thread) and the
  // flags any thread reads.
  struct Lifecycle {
    std::atomic<bool> isLoading{false};
    std::atomic<bool> isShuttingDown{false};
    std::atomic<bool> didReleaseResources{false};
    // The installed scene's generation as the sort queue may read it (chunk work of a replaced
    // scene is skipped); written with the main thread's sceneGeneration.
    std::atomic<std::uint64_t> installedGeneration{0};
    std::optional<tasks::CancelToken> loadTask;
    std::optional<tasks::CancelToken> loadCancel;  // the running load's, kept past shutdown's reset
    std::thread loadThread;
    std::shared_ptr<LoadStartGate> loadStartGate;  // the running load's
    std::shared_future<void> released;             // the queued release, once shutdown() queued it
    bool mainThreadStateReleased = false;
  };

  // The load thread's own, one load at a time.
  struct LoadThreadState {
    DecodeKernelCache decodeKernels;
  };

  MainThreadState main_;
  SortScheduler scheduler_;
  SortQueueState sortQueueState_;
  SortPipelineSet pipelines_;
  PagingController paging_;
  Lifecycle lifecycle_;
  LoadThreadState loader_;

  // Last, so they end first, while everything their work reads is still there.
  std::shared_ptr<tasks::SerialQueue> sortDispatchQueue_;
  std::shared_ptr<tasks::SerialQueue> completionThread_;
};

}  // namespace nimbrel
