// SplatPresenter: the frame draw on OpenGL 4.3 core in a QOpenGLWidget. It owns every GL object
// of the frame (programs, buffers, targets, the sky) and draws one frame per paint: the sky pass,
// the per-frame splat precompute as a compute program, the single splat pass into an sRGB
// target at the render scale, and the copy to the window. Scene data arrives by copies on the
// GUI thread; what a frame asks of the renderer (camera step, sorts) goes through its hooks.
#pragma once

#include <QOpenGLFunctions_4_3_Core>
#include <QOpenGLWidget>
#include <QTimer>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/renderer/camera.h"
#include "app/renderer/device/gpu_records.h"
#include "app/renderer/presenter/frame_pacing.h"
#include "app/renderer/presenter/frame_plan.h"
#include "app/renderer/presenter/level_hold.h"
#include "app/renderer/renderer_settings.h"
#include "app/renderer/sky/sky_texture.h"
#include "app/splat/splat_records.h"

class QOpenGLShaderProgram;

namespace nimbrel {

// The camera a frame draws with, from the renderer's per-frame camera step.
struct FrameCamera {
  CameraPose pose;
  float sceneScale = 1;
  bool isOpenCV = false;
};

// Compiles and links the frame's programs in the context current on the calling thread and drops
// them; the first error, empty when all were made. Made once on a context that stays alive (a
// worker's, at start-up), it leaves the driver's compiler started and its shader cache holding the
// programs: Mesa frees its compiler's built-ins with the last context, and the first compile after
// that costs a view's first resize tens of milliseconds on the UI thread.
std::string compileFramePrograms();

class SplatPresenter : public QOpenGLWidget, public RendererView, protected QOpenGLFunctions_4_3_Core {
 public:
  static constexpr int framesInFlight = 3;
  // The longest a frame waits for the GPU to be done with its uniform slot (the fence of the frame
  // three before it). A frame whose slot is still held then is skipped, so a driver that never
  // signals cannot hold the UI thread for ever.
  static constexpr double fenceWaitLimitSeconds = 1.0;
  static constexpr std::size_t uniformSlotBytes = 448;  // the Uniforms twice

  struct Hooks {
    std::function<double()> mediaTime;  // seconds
    // Runs the work later on the GUI thread (the animation-end item).
    std::function<void(std::function<void()>, double delaySeconds)> postDelayed;
    std::function<FrameCamera(double now)> camera;
    // The frame's sort request: uniforms, the slot's byte offset, the world-space eye, now.
    std::function<void(const Uniforms&, std::size_t, Vec3, double)> requestSort;
    std::function<void()> forceNextSort;
    // The frame pacing's cap changed: the most splats a frame may draw now.
    std::function<void(std::uint32_t cap)> frameSplatCapChanged;
    // Whether the frame pacing holds the picture below the quality level changed.
    std::function<void(bool held)> heldBelowLevelChanged;
  };

  // The frame's settings, and what the owner tells the frame of the scene and the view.
  struct Settings : FrameSettings {
    bool drawsLodTree = false;  // the scene is drawn through its LOD tree (the start-up animation differs)
    bool pagedChunksPending = false;
    bool skipFrames = false;  // loading or shutting down
    // Frames keep to what the device draws in time (frame_pacing.h), as a view on screen must;
    // off, every frame draws its whole order at the full render scale (an offline shot).
    bool paceFrames = false;
    // The quality level's splat budget, when a renderer cuts within it: a cap below it that the
    // frames come near holds the picture below the level.
    std::optional<std::uint32_t> levelSplatBudget;
  };

  explicit SplatPresenter(Hooks hooks, QWidget* parent = nullptr);
  ~SplatPresenter() override;

  Settings settings;
  AnimationState animation;
  double lastInteractionTime = 0;
  // The time a drawn frame took, from the time measured to the end of its GL work and the splats
  // it drew; the measured time when unset. Tests answer for a device of their own here: the pacing
  // and the wait before the next frame follow the time it gives.
  std::function<double(double measuredSeconds, std::uint32_t drawnSplats)> frameTime;
  // Waits up to `limitSeconds` for the fence of the frame that last used the slot the next frame
  // takes: whether it signalled. glClientWaitSync on the widget's context when unset; tests answer
  // for a driver of their own here (one that never signals).
  std::function<bool(double limitSeconds)> fenceWait;

  // Copies for the GPU, made at the next frame with the context current.
  void setScene(std::vector<Splat> splats, std::vector<std::uint16_t> shHalves, int shDegree);
  // The first visible-count records of a published order.
  void setOrder(std::vector<DepthIndex> visiblePrefix);
  // The same, shared rather than copied: an order can be a million records, and one a renderer
  // published stays as it is. Null draws nothing.
  void setPublishedOrder(std::shared_ptr<const std::vector<DepthIndex>> visiblePrefix);
  // Splats (and their SH, `shHalves` empty when the scene has none) rewritten in place from splat
  // `first` on, copied at the next frame before that frame's order; updates made before a new
  // scene are dropped with the scene they belonged to.
  void updateSplats(std::size_t first, std::vector<Splat> splats, std::vector<std::uint16_t> shHalves);
  // The splats the GL buffer holds from `first` on, read back with the context made current
  // (tests compare them with what the renderer holds); copies not yet made are not applied.
  // Empty past the end.
  std::vector<Splat> readBackSplats(std::size_t first, std::size_t count);
  void setSky(SkyTexture sky);

  void setPaused(bool paused) override;
  bool isPaused() const { return paused_; }
  std::uint64_t framesDrawn() const { return framesDrawn_; }
  // Frames skipped because the GPU was not done with their slot within fenceWaitLimitSeconds.
  std::uint64_t framesSkipped() const { return framesSkipped_; }
  // The most splats the next frame draws (the frame pacing's cap), and what the last one drew.
  std::uint32_t frameSplatCap() const { return settings.paceFrames ? pacing_.cap : UINT32_MAX; }
  double frameScale() const { return settings.paceFrames ? pacing_.scale : 1.0; }  // its share of the render scale
  // The paced frames draw less than the quality level asks (a share of its render scale, or fewer
  // splats), settled there (level_hold.h): this machine holds the picture below it.
  bool heldBelowLevel() const { return levelHold_.held; }
  std::uint32_t lastFrameSplats() const { return lastFrameSplats_; }
  // Frames that reached the copy to the window (as opposed to those presented empty).
  std::uint64_t framesCopied() const { return framesCopied_; }
  bool isPipelineBuilt() const { return isPipelineBuilt_; }
  const std::string& pipelineError() const { return pipelineError_; }
  bool lastFrameDrewSky() const { return lastFrameDrewSky_; }
  std::pair<int, int> targetSize() const { return {target_.width, target_.height}; }
  const Uniforms& lastUniforms() const { return lastUniforms_; }
  SplatPath splatPath() const;
  BlitSource blitSource() const;

 protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;

 private:
  struct Target {
    unsigned colour = 0, depth = 0, framebuffer = 0;
    int width = 0, height = 0;
  };
  struct BufferTexture {
    unsigned buffer = 0, texture = 0;
    std::size_t bytes = 0;
  };

  void drawableSizeChanged();
  void buildPipelines();
  void makeTargets(int width, int height, double scale);
  void releaseTarget();
  void applyPendingCopies();
  void fillBufferTexture(BufferTexture& target, unsigned format, const void* data, std::size_t bytes);
  void presentEmpty();
  // Whether the slot is free: its last frame's fence signalled (or it has none) within the wait's
  // bound. A signalled fence is deleted; one still waited for is kept for the next try.
  bool waitForSlot(int slot);
  // The visible prefix of the order within the pacing's cap: its nearest splats, back to front.
  void uploadDrawnOrder();
  // Records a drawn frame's time with the pacing; the frame's time (the one `frameTime` gives).
  double paceFrame(double start, std::uint32_t drawn);
  void scheduleNextFrame(double seconds);
  std::pair<int, int> drawableSize() const;
  void unpause();

  Hooks hooks_;
  bool paused_ = false;
  bool isPipelineBuilt_ = false;
  std::string pipelineError_;
  std::uint64_t framesDrawn_ = 0, framesCopied_ = 0, framesSkipped_ = 0;
  bool lastFrameDrewSky_ = false;
  Uniforms lastUniforms_;

  std::unique_ptr<QOpenGLShaderProgram> precomputeProgram_, splatProgram_, sphereProgram_,
      blitProgram_;
  unsigned emptyVertexArray_ = 0, sphereVertexArray_ = 0, sphereVertices_ = 0, sphereIndices_ = 0;
  std::size_t sphereIndexCount_ = 0;
  unsigned uniformBuf_ = 0;
  std::size_t uniformSlotStride_ = uniformSlotBytes;
  std::array<void*, framesInFlight> slotFences_{};  // GLsync
  int currentFrameIndex_ = 0;
  unsigned skyTexture_ = 0;
  unsigned linearSampler_ = 0;
  BufferTexture splatBuf_, shCoefBuf_, orderBuf_, precomputedBuf_;
  std::uint32_t splatCount_ = 0, shDegree_ = 0, visibleCount_ = 0;
  bool hasOrder_ = false;
  // The order the frames draw (shared with its publisher, never copied) and whether its drawn
  // part must be uploaded again.
  std::shared_ptr<const std::vector<DepthIndex>> order_;
  bool orderUploaded_ = false;
  FramePacing pacing_;
  std::uint32_t lastFrameSplats_ = 0;
  LevelHold levelHold_;
  CapRange orderCaps_;  // the caps the drawn order may have been cut within
  QTimer nextFrame_;
  Target target_;
  double targetScale_ = 0;  // the render scale the targets were made at
  std::pair<int, int> currentScalerSize_{0, 0};
  std::pair<int, int> handledSize_{-1, -1};

  struct Pending {
    std::optional<std::vector<Splat>> splats;
    std::vector<std::uint16_t> sh;
    int shDegree = 0;
    struct SplatUpdate {
      std::size_t first = 0;
      std::vector<Splat> splats;
      std::vector<std::uint16_t> sh;
    };
    std::vector<SplatUpdate> updates;
    std::shared_ptr<const std::vector<DepthIndex>> order;
    CapRange orderCaps;
    std::optional<SkyTexture> sky;
  } pending_;
};

}  // namespace nimbrel
