// The renderer's enumerations with their raw texts, the settings of a view (the headless renderer's
// and the frame's, each field in one of them) and the renderer's callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/renderer/camera.h"

namespace nimbrel {

// Which plain depth sort a frame asks for when no LOD tree is drawn.
enum class SortAlgorithm { radix, key64 };
// The sky behind the splats; `automatic` is the raw text "auto".
enum class SkyBoxMode { automatic, on, off, blueSky };

std::string_view rawText(SortAlgorithm value);       // "Radix", "MPS"
std::string_view rawText(SkyBoxMode value);          // "auto", "on", "off", "blueSky"
std::string_view rawText(CameraRotationMode value);  // "orbit", "headTurn"
// Exact texts only (letter case included); anything else gives none.
std::optional<SortAlgorithm> sortAlgorithmFromRaw(std::string_view text);
std::optional<SkyBoxMode> skyBoxModeFromRaw(std::string_view text);
std::optional<CameraRotationMode> cameraRotationModeFromRaw(std::string_view text);

// What the frame draw reads: the presenter holds the one copy (`SplatPresenter::settings`), set
// on the GUI thread by whoever owns the view; the headless renderer reads none of it.
struct FrameSettings {
  bool useMultiStagePipeline = true;
  bool useSpatialUpscaling = true;
  std::optional<double> overrideRenderScale;  // a quality level's render scale
  double inactiveThresholdTime = 4.0;         // seconds without interaction before the view pauses
  SkyBoxMode skyBoxMode = SkyBoxMode::automatic;
  float distanceThreshold = 50;
};

// What viewers and tools set on a renderer, on the main thread only (most before the first load).
// A job gets the values it needs copied into it when it is scheduled, so no other thread reads
// this record. A quality level rewrites the budget and LOD multiplier; a streamed scene's install
// rewrites its paging policy and loads per cycle.
struct RendererSettings {
  double sortInterval = 0.1;

  // Sort and LOD.
  SortAlgorithm sortAlgorithm = SortAlgorithm::radix;
  bool enableLodRenderingPath = true;
  bool forceCpuLodBuild = true;
  float tinyLodMaxCovariance = 250;
  float lodQualityMultiplier = 0.2f;
  std::uint32_t maxSplatBudget = 500'000;
  // The most splats the view's frames draw in time (its frame pacing, lowered on a slow GL
  // driver): the LOD cut keeps within it as well as within the quality level's budget.
  std::uint32_t frameSplatCap = UINT32_MAX;
  bool useGpuLodTraversalNonPaged = true;
  bool lodGpuTraversalDebug = false;
  std::uint32_t lodGpuTraversalMaxIterations = 24;
  std::uint32_t lodGpuTraversalThreadgroupWidth = 128;
  bool useHybridCpuFallbackForSparseGpuTraversal = true;
  int lodGpuHybridMinSelectedCount = 250'000;
  float lodGpuHybridMinBudgetRatio = 0.45f;
  float lodGpuHybridDropRatio = 0.7f;
  bool lodGpuHybridFallbackOnBudgetSaturation = true;
  bool lodPredictiveTraversalEnabled = true;
  float lodPredictiveLookaheadSeconds = 1.0f / 18.0f;
  float lodPredictiveMaxOffset = 0.6f;
  float lodPredictiveVelocitySmoothing = 0.4f;

  // Paged RAD.
  bool paged = true;
  bool useAggressiveRadPagedPolicy = false;
  int radPagedProtectedHeadCount = 1024;
  int radPagedMaxLoadsPerCycle = 16;
  // At most this many pages for a streamed scene when set (at least 1): a small budget makes a
  // small file page, as a large file does on any machine.
  std::optional<int> radPagedPageLimit;

  // Set (before the first load) by a view that draws on its own: each installed scene is read
  // back to host copies on the sort queue before onLoadComplete, and each published order with
  // it, so the view never waits for the device.
  bool readsBackForView = false;
};

// Set by the viewer before a load; every call is made on the main thread.
struct RendererCallbacks {
  std::function<void()> onLoadComplete;
  std::function<void(const std::string& title, const std::string& message)> onLoadFailed;
  std::function<void(std::int64_t fullCount, std::int64_t keptCount)> onSceneCapped;
  // Splats of the file with a value that is not finite draw nothing: `count` of them in the file
  // read whole, or in the chunks read so far of a `streamed` one. Once per scene, at its install
  // or when the first such chunk streams in.
  std::function<void(std::int64_t count, bool streamed)> onSplatsLeftOut;
  std::function<void()> onInitialRADRevealReady;
  std::function<void(bool active)> onFlyModeChanged;
  std::function<void(float normalizedSpeed)> onFlySpeedChanged;
  // A sort published a new draw order: the read buffer's first visibleCountForDraw records.
  std::function<void()> onOrderPublished;
};

// The view the renderer draws into, as far as the setters touch it.
class RendererView {
 public:
  virtual ~RendererView() = default;
  virtual void setPaused(bool paused) = 0;
};

}  // namespace nimbrel
