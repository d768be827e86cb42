// The events the trainer reports as text lines, one record per line form. Standard output carries
// all of them but the warning and the error, which go to standard error. A parent follows a run
// by these lines (printer.h prints them, parser.h reads them back), so each record holds exactly
// what its line shows.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace orvane {

// "Loading dataset PATH", before the dataset is read.
struct LoadingEvent {
  std::string datasetPath;  // bytes of the path as given
  friend bool operator==(const LoadingEvent&, const LoadingEvent&) = default;
};

// "Loaded dataset with N training views and M eval views".
struct LoadedEvent {
  uint64_t trainViews = 0;
  uint64_t evalViews = 0;
  friend bool operator==(const LoadedEvent&, const LoadedEvent&) = default;
};

// "Using init PLY PATH": the initial splats come from this file.
struct InitPlyEvent {
  std::string path;
  friend bool operator==(const InitPlyEvent&, const InitPlyEvent&) = default;
};

// "Using COLMAP points for initialization (N points)".
struct ColmapPointsEvent {
  uint64_t points = 0;
  friend bool operator==(const ColmapPointsEvent&, const ColmapPointsEvent&) = default;
};

// "Initialized N splats, SH degree D", once before training.
struct InitializedEvent {
  uint64_t splats = 0;
  uint32_t shDegree = 0;
  friend bool operator==(const InitializedEvent&, const InitializedEvent&) = default;
};

// "Export alignment: first training camera NAME" (the name escaped but unquoted).
struct AlignmentEvent {
  std::string imageName;
  friend bool operator==(const AlignmentEvent&, const AlignmentEvent&) = default;
};

// "Desktop friendly mode enabled: ...".
struct DesktopFriendlyEvent {
  uint32_t yieldMs = 0;
  friend bool operator==(const DesktopFriendlyEvent&, const DesktopFriendlyEvent&) = default;
};

// The verbose start-up check of where the initial splats land in one view.
struct ProjectionProbeEvent {
  std::string imageName;
  uint64_t visible = 0;        // splats in front of the camera
  uint64_t onScreen = 0;       // of those, centres inside the image
  uint64_t splats = 0;
  uint64_t activeTiles = 0;    // 16x16 tiles holding a centre
  uint64_t tiles = 0;
  float xRange[2] = {0, 0};    // the ranges appear in the line only when onScreen is not 0
  float yRange[2] = {0, 0};
  float depthRange[2] = {0, 0};
  friend bool operator==(const ProjectionProbeEvent&, const ProjectionProbeEvent&) = default;
};

// "Iter I: loss L, visible V, splats S, elapsed Es"; level 0 is the base stage, any other level
// adds " (LOD level/levels)" after I.
struct IterEvent {
  uint64_t iter = 0;
  uint32_t level = 0;
  uint32_t levels = 0;
  float loss = 0;
  uint64_t visible = 0;
  uint64_t splats = 0;
  uint64_t elapsedSeconds = 0;
  friend bool operator==(const IterEvent&, const IterEvent&) = default;
};

// "Refine iter I: ...": what one refinement changed.
struct RefineEvent {
  uint64_t iter = 0;
  uint64_t pruned = 0;
  uint64_t added = 0;
  uint64_t replaced = 0;
  uint64_t oversized = 0;
  uint64_t highGrad = 0;
  uint64_t growthBudget = 0;
  uint64_t aboveThreshold = 0;
  uint64_t target = 0;
  uint64_t splats = 0;  // after the refinement
  friend bool operator==(const RefineEvent&, const RefineEvent&) = default;
};

// "Eval render K: ...": the statistics of the render of evaluation view K (from 1).
struct EvalRenderEvent {
  uint64_t viewNumber = 0;
  uint64_t projectedSplats = 0;
  uint64_t tileIntersections = 0;
  uint64_t activeTiles = 0;
  uint64_t nonzeroPixels = 0;
  float maxRgb = 0;
  float maxAlpha = 0;
  float xRange[2] = {0, 0};
  float yRange[2] = {0, 0};
  float depthRange[2] = {0, 0};
  float extentMin = 0;
  float extentMedian = 0;
  float extentMax = 0;
  friend bool operator==(const EvalRenderEvent&, const EvalRenderEvent&) = default;
};

// "Eval iter I: PSNR P, SSIM S": the mean over the evaluation views.
struct EvalIterEvent {
  uint64_t iter = 0;
  float psnr = 0;
  float ssim = 0;
  friend bool operator==(const EvalIterEvent&, const EvalIterEvent&) = default;
};

// "Exported PATH", after every PLY export.
struct ExportedEvent {
  std::string path;
  friend bool operator==(const ExportedEvent&, const ExportedEvent&) = default;
};

// "LOD level/levels: decimating keep K%", when a LOD stage starts.
struct LodStartEvent {
  uint32_t level = 0;
  uint32_t levels = 0;
  uint32_t keepPercent = 0;
  friend bool operator==(const LodStartEvent&, const LodStartEvent&) = default;
};

// "LOD level: N splats, image scale S%", once the stage's model and images are ready.
struct LodReadyEvent {
  uint32_t level = 0;
  uint64_t splats = 0;
  float scalePercent = 0;
  friend bool operator==(const LodReadyEvent&, const LodReadyEvent&) = default;
};

// "Stop-and-export requested", after the export a stop request triggers.
struct StopRequestedEvent {
  friend bool operator==(const StopRequestedEvent&, const StopRequestedEvent&) = default;
};

// "Done training", when the iteration loop ends.
struct DoneEvent {
  friend bool operator==(const DoneEvent&, const DoneEvent&) = default;
};

// "warning: TEXT" on standard error.
struct WarningEvent {
  std::string text;
  friend bool operator==(const WarningEvent&, const WarningEvent&) = default;
};

// "error: MESSAGE" on standard error, before the trainer exits with status 1.
struct ErrorEvent {
  std::string message;
  friend bool operator==(const ErrorEvent&, const ErrorEvent&) = default;
};

using Event = std::variant<LoadingEvent, LoadedEvent, InitPlyEvent, ColmapPointsEvent, InitializedEvent,
                           AlignmentEvent, DesktopFriendlyEvent, ProjectionProbeEvent, IterEvent, RefineEvent,
                           EvalRenderEvent, EvalIterEvent, ExportedEvent, LodStartEvent, LodReadyEvent,
                           StopRequestedEvent, DoneEvent, WarningEvent, ErrorEvent>;

// The warning the trainer gives when it runs without a GPU device.
inline constexpr const char* kCpuFallbackWarning = "no OpenCL device available; using approximate CPU fallback";

}  // namespace orvane
