#include "app/renderer/presenter/splat_presenter.h"

#include <QFile>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QSurfaceFormat>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "app/base/diagnostics.h"
#include "app/renderer/sky/sky_sphere.h"

namespace nimbrel {
namespace {

constexpr GLuint kPrecomputeGroup = 256;

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QByteArray shaderText(const char* name) {
  QFile file(QStringLiteral(":/nimbrel/gl/") + QString::fromLatin1(name));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// Every program sees the frame's constant block, so the files share one declaration of it.
bool addStage(QOpenGLShaderProgram& program, QOpenGLShader::ShaderType type, const char* file,
              std::string& error) {
  const QByteArray body = shaderText(file);
  if (body.isEmpty()) {
    error = std::string("missing program file ") + file;
    return false;
  }
  const QByteArray source = "#version 430 core\n" + shaderText("renderer_records.glsl") + body;
  if (!program.addShaderFromSourceCode(type, source)) {
    error = std::string(file) + ": " + program.log().toStdString();
    return false;
  }
  return true;
}

std::unique_ptr<QOpenGLShaderProgram> makeProgram(
    std::initializer_list<std::pair<QOpenGLShader::ShaderType, const char*>> stages,
    std::string& error) {
  auto program = std::make_unique<QOpenGLShaderProgram>();
  for (const auto& [type, file] : stages) {
    if (!addStage(*program, type, file, error)) return nullptr;
  }
  if (!program->link()) {
    error = "link: " + program->log().toStdString();
    return nullptr;
  }
  return program;
}

// The frame's programs, in the order buildPipelines keeps them; empty pointers after a failure.
struct FramePrograms {
  std::unique_ptr<QOpenGLShaderProgram> splat, precompute, sphere, blit;
};

FramePrograms makeFramePrograms(std::string& error) {
  using S = QOpenGLShader;
  FramePrograms programs;
  programs.splat = makeProgram({{S::Vertex, "vertex_main.vert"}, {S::Fragment, "fragment_main.frag"}}, error);
  if (programs.splat) programs.precompute = makeProgram({{S::Compute, "precomputeSplatData.comp"}}, error);
  if (programs.precompute) {
    programs.sphere = makeProgram({{S::Vertex, "sphere_vertex.vert"}, {S::Fragment, "sphere_fragment.frag"}}, error);
  }
  if (programs.sphere) {
    programs.blit = makeProgram({{S::Vertex, "blit_vertex.vert"}, {S::Fragment, "blit_fragment.frag"}}, error);
  }
  return programs;
}

}  // namespace

std::string compileFramePrograms() {
  std::string error;
  makeFramePrograms(error);
  return error;
}

SplatPresenter::SplatPresenter(Hooks hooks, QWidget* parent)
    : QOpenGLWidget(parent), hooks_(std::move(hooks)) {
  QSurfaceFormat format;
  format.setVersion(4, 3);
  format.setProfile(QSurfaceFormat::CoreProfile);
  format.setDepthBufferSize(0);
  setFormat(format);
  if (!hooks_.mediaTime) {
    hooks_.mediaTime = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
  }
  if (!hooks_.postDelayed) {
    hooks_.postDelayed = [this](std::function<void()> work, double delay) {
      QTimer::singleShot(static_cast<int>(delay * 1000), this, std::move(work));
    };
  }
  nextFrame_.setSingleShot(true);
  connect(&nextFrame_, &QTimer::timeout, this, [this] {
    if (!paused_) update();
  });
}

SplatPresenter::~SplatPresenter() {
  if (!isValid()) return;
  makeCurrent();
  for (void*& fence : slotFences_) {
    if (fence) glDeleteSync(static_cast<GLsync>(fence));
    fence = nullptr;
  }
  releaseTarget();
  for (BufferTexture* b : {&splatBuf_, &shCoefBuf_, &orderBuf_, &precomputedBuf_}) {
    glDeleteTextures(1, &b->texture);
    glDeleteBuffers(1, &b->buffer);
  }
  glDeleteBuffers(1, &uniformBuf_);
  glDeleteBuffers(1, &sphereVertices_);
  glDeleteBuffers(1, &sphereIndices_);
  glDeleteVertexArrays(1, &emptyVertexArray_);
  glDeleteVertexArrays(1, &sphereVertexArray_);
  glDeleteTextures(1, &skyTexture_);
  glDeleteSamplers(1, &linearSampler_);
  precomputeProgram_.reset();
  splatProgram_.reset();
  sphereProgram_.reset();
  blitProgram_.reset();
  doneCurrent();
}

void SplatPresenter::setScene(std::vector<Splat> splats, std::vector<std::uint16_t> shHalves,
                              int shDegree) {
  pending_.splats = std::move(splats);
  pending_.sh = std::move(shHalves);
  pending_.shDegree = shDegree;
  pending_.order.reset();
  pending_.updates.clear();
  // A new scene's first frames are short whatever the last scene's frames could afford.
  restartFramePacing(pacing_);
  const bool wasHeld = levelHold_.held;
  restartLevelHold(levelHold_, pacing_.cap);
  if (wasHeld && hooks_.heldBelowLevelChanged) hooks_.heldBelowLevelChanged(false);
  if (hooks_.frameSplatCapChanged) hooks_.frameSplatCapChanged(frameSplatCap());
  unpause();
}

void SplatPresenter::updateSplats(std::size_t first, std::vector<Splat> splats, std::vector<std::uint16_t> shHalves) {
  if (splats.empty()) return;
  pending_.updates.push_back({first, std::move(splats), std::move(shHalves)});
  unpause();
}

std::vector<Splat> SplatPresenter::readBackSplats(std::size_t first, std::size_t count) {
  makeCurrent();
  std::vector<Splat> splats;
  if (splatBuf_.buffer && first < splatCount_) {
    splats.resize(std::min<std::size_t>(count, splatCount_ - first));
    glBindBuffer(GL_TEXTURE_BUFFER, splatBuf_.buffer);
    glGetBufferSubData(GL_TEXTURE_BUFFER, static_cast<GLintptr>(first * sizeof(Splat)),
                       static_cast<GLsizeiptr>(splats.size() * sizeof(Splat)), splats.data());
    glBindBuffer(GL_TEXTURE_BUFFER, 0);
  }
  doneCurrent();
  return splats;
}

void SplatPresenter::setPublishedOrder(std::shared_ptr<const std::vector<DepthIndex>> visiblePrefix) {
  pending_.order = visiblePrefix ? std::move(visiblePrefix) : std::make_shared<const std::vector<DepthIndex>>();
  pending_.orderCaps = takeOrderCaps(levelHold_, pacing_.cap);
  unpause();
}

void SplatPresenter::setOrder(std::vector<DepthIndex> visiblePrefix) {
  setPublishedOrder(std::make_shared<const std::vector<DepthIndex>>(std::move(visiblePrefix)));
}

void SplatPresenter::setSky(SkyTexture sky) {
  pending_.sky = std::move(sky);
  unpause();
}

SplatPath SplatPresenter::splatPath() const {
  return chooseSplatPath(settings.useMultiStagePipeline, presenterCapabilities().tileShading);
}

BlitSource SplatPresenter::blitSource() const {
  return chooseBlitSource(settings.useSpatialUpscaling, presenterCapabilities().spatialScaler);
}

void SplatPresenter::setPaused(bool paused) {
  if (paused) {
    paused_ = true;
  } else {
    unpause();
  }
}

void SplatPresenter::unpause() {
  paused_ = false;
  update();
}

std::pair<int, int> SplatPresenter::drawableSize() const {
  const double ratio = devicePixelRatioF();
  return {static_cast<int>(width() * ratio), static_cast<int>(height() * ratio)};
}

void SplatPresenter::initializeGL() {
  initializeOpenGLFunctions();
  // Clip depth 0..1 as the projection produces it.
  using ClipControl = void (*)(GLenum, GLenum);
  if (auto clipControl = reinterpret_cast<ClipControl>(context()->getProcAddress("glClipControl"))) {
    clipControl(0x8CA1 /* GL_LOWER_LEFT */, 0x935F /* GL_ZERO_TO_ONE */);
  }
}

void SplatPresenter::buildPipelines() {
  std::string error;
  FramePrograms programs = makeFramePrograms(error);
  splatProgram_ = std::move(programs.splat);
  precomputeProgram_ = std::move(programs.precompute);
  sphereProgram_ = std::move(programs.sphere);
  blitProgram_ = std::move(programs.blit);
  if (!blitProgram_) {
    pipelineError_ = error;
    base::writeDiagnostic("PIPELINE ERROR:" + error);
    return;
  }

  glGenVertexArrays(1, &emptyVertexArray_);
  GLint alignment = 16;
  glGetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &alignment);
  const auto align = static_cast<std::size_t>(std::max(alignment, 1));
  uniformSlotStride_ = (uniformSlotBytes + align - 1) / align * align;
  glGenBuffers(1, &uniformBuf_);
  glBindBuffer(GL_UNIFORM_BUFFER, uniformBuf_);
  glBufferData(GL_UNIFORM_BUFFER, static_cast<GLsizeiptr>(uniformSlotStride_ * framesInFlight),
               nullptr, GL_DYNAMIC_DRAW);

  if (const auto mesh = makeSphereMesh(kSphereStacks, kSphereSlices, kSkySphereCentreLimit)) {
    glGenVertexArrays(1, &sphereVertexArray_);
    glBindVertexArray(sphereVertexArray_);
    glGenBuffers(1, &sphereVertices_);
    glBindBuffer(GL_ARRAY_BUFFER, sphereVertices_);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh->vbuf.size() * sizeof(float)),
                 mesh->vbuf.data(), GL_STATIC_DRAW);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 16, nullptr);
    glEnableVertexAttribArray(0);
    glGenBuffers(1, &sphereIndices_);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, sphereIndices_);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER,
                 static_cast<GLsizeiptr>(mesh->ibuf.size() * sizeof(std::uint32_t)),
                 mesh->ibuf.data(), GL_STATIC_DRAW);
    glBindVertexArray(0);
    sphereIndexCount_ = mesh->indexCount;
  }
  glGenSamplers(1, &linearSampler_);
  glSamplerParameteri(linearSampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
  glSamplerParameteri(linearSampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glSamplerParameteri(linearSampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(linearSampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  isPipelineBuilt_ = true;
}

void SplatPresenter::releaseTarget() {
  glDeleteFramebuffers(1, &target_.framebuffer);
  glDeleteTextures(1, &target_.colour);
  glDeleteTextures(1, &target_.depth);
  target_ = {};
}

void SplatPresenter::makeTargets(int width, int height, double scale) {
  const auto size = scaledTargetSize(width, height, scale);
  // A drawable too small for the scale has no target: frames are empty until it grows, rather
  // than showing the last frame of another size.
  releaseTarget();
  targetScale_ = scale;
  if (!size) return;
  target_.width = size->first;
  target_.height = size->second;
  glGenTextures(1, &target_.colour);
  glBindTexture(GL_TEXTURE_2D, target_.colour);
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_SRGB8_ALPHA8, target_.width, target_.height);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glGenTextures(1, &target_.depth);
  glBindTexture(GL_TEXTURE_2D, target_.depth);
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_DEPTH_COMPONENT32F, target_.width, target_.height);
  glGenFramebuffers(1, &target_.framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, target_.framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target_.colour, 0);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, target_.depth, 0);
  glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
}

void SplatPresenter::resizeGL(int, int) { drawableSizeChanged(); }

void SplatPresenter::drawableSizeChanged() {
  handledSize_ = drawableSize();
  // The targets are made by the next frame that draws (it compares their size, and a cleared
  // scaler size makes it rebuild them), and the programs by the first one, not here: a resize
  // while the scene loads, the window's first one among them, presents empty frames and has no
  // use for them.
  currentScalerSize_ = {0, 0};
  // Except that a drawable too small for any target loses its old one at once (cheap), so no
  // frame can show a target of another size.
  const auto [w, h] = drawableSize();
  if (!scaledTargetSize(w, h, renderScale(settings.overrideRenderScale, animation.isInitialAnimationComplete))) {
    releaseTarget();
  }
  if (paused_) {
    lastInteractionTime = hooks_.mediaTime();
    unpause();
  }
}

void SplatPresenter::fillBufferTexture(BufferTexture& target, unsigned format, const void* data,
                                       std::size_t bytes) {
  if (!target.buffer) glGenBuffers(1, &target.buffer);
  if (!target.texture) glGenTextures(1, &target.texture);
  glBindBuffer(GL_TEXTURE_BUFFER, target.buffer);
  // Never an empty store: a buffer texture over no bytes is incomplete.
  const std::size_t stored = std::max<std::size_t>(bytes, 16);
  if (stored != target.bytes) {
    glBufferData(GL_TEXTURE_BUFFER, static_cast<GLsizeiptr>(stored), nullptr, GL_DYNAMIC_DRAW);
    target.bytes = stored;
  }
  if (data && bytes) glBufferSubData(GL_TEXTURE_BUFFER, 0, static_cast<GLsizeiptr>(bytes), data);
  glBindTexture(GL_TEXTURE_BUFFER, target.texture);
  glTexBuffer(GL_TEXTURE_BUFFER, format, target.buffer);
  glBindTexture(GL_TEXTURE_BUFFER, 0);
  glBindBuffer(GL_TEXTURE_BUFFER, 0);
}

void SplatPresenter::applyPendingCopies() {
  if (pending_.splats) {
    const std::vector<Splat> splats = std::move(*pending_.splats);
    pending_.splats.reset();
    splatCount_ = static_cast<std::uint32_t>(splats.size());
    shDegree_ = static_cast<std::uint32_t>(std::clamp(pending_.shDegree, 0, 3));
    fillBufferTexture(splatBuf_, GL_RGBA32UI, splats.data(), splats.size() * sizeof(Splat));
    fillBufferTexture(shCoefBuf_, GL_R16UI, pending_.sh.data(), pending_.sh.size() * 2);
    if (pending_.sh.empty()) shDegree_ = 0;
    pending_.sh.clear();
    fillBufferTexture(orderBuf_, GL_RG32UI, nullptr, splats.size() * sizeof(DepthIndex));
    fillBufferTexture(precomputedBuf_, GL_RGBA32UI, nullptr, splats.size() * 32);
    hasOrder_ = false;
    order_.reset();
    visibleCount_ = 0;
  }
  // Rewritten ranges before the order: the order handed over with them may draw them.
  for (const Pending::SplatUpdate& update : pending_.updates) {
    if (update.first >= splatCount_) continue;
    const std::size_t count = std::min<std::size_t>(update.splats.size(), splatCount_ - update.first);
    glBindBuffer(GL_TEXTURE_BUFFER, splatBuf_.buffer);
    glBufferSubData(GL_TEXTURE_BUFFER, static_cast<GLintptr>(update.first * sizeof(Splat)),
                    static_cast<GLsizeiptr>(count * sizeof(Splat)), update.splats.data());
    const std::size_t halvesPerSplat = update.sh.size() / update.splats.size();
    const std::size_t shOffset = update.first * halvesPerSplat * 2, shBytes = count * halvesPerSplat * 2;
    if (shDegree_ > 0 && shBytes > 0 && shOffset + shBytes <= shCoefBuf_.bytes) {
      glBindBuffer(GL_TEXTURE_BUFFER, shCoefBuf_.buffer);
      glBufferSubData(GL_TEXTURE_BUFFER, static_cast<GLintptr>(shOffset), static_cast<GLsizeiptr>(shBytes),
                      update.sh.data());
    }
    glBindBuffer(GL_TEXTURE_BUFFER, 0);
  }
  pending_.updates.clear();
  if (pending_.order) {
    order_ = std::move(pending_.order);
    orderCaps_ = pending_.orderCaps;
    pending_.order.reset();
    orderUploaded_ = false;
    hasOrder_ = orderBuf_.buffer != 0;
  }
  if (pending_.sky) {
    const SkyTexture sky = std::move(*pending_.sky);
    pending_.sky.reset();
    if (!sky.levels.empty()) {
      glDeleteTextures(1, &skyTexture_);
      glGenTextures(1, &skyTexture_);
      glBindTexture(GL_TEXTURE_2D, skyTexture_);
      glTexStorage2D(GL_TEXTURE_2D, static_cast<GLsizei>(sky.levels.size()), GL_SRGB8_ALPHA8,
                     sky.levels[0].width, sky.levels[0].height);
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      for (std::size_t level = 0; level < sky.levels.size(); ++level) {
        const auto& l = sky.levels[level];
        glTexSubImage2D(GL_TEXTURE_2D, static_cast<GLint>(level), 0, 0, l.width, l.height, GL_RGBA,
                        GL_UNSIGNED_BYTE, l.rgba.data());
      }
      glBindTexture(GL_TEXTURE_2D, 0);
    }
  }
}

void SplatPresenter::uploadDrawnOrder() {
  if (!order_) return;
  const auto drawn = static_cast<std::uint32_t>(
      std::min<std::size_t>({order_->size(), std::size_t{splatCount_}, std::size_t{frameSplatCap()}}));
  if (orderUploaded_ && drawn == visibleCount_) return;
  // Back to front, the nearest splats are the order's last: a capped frame draws those.
  if (orderBuf_.buffer && drawn > 0) {
    glBindBuffer(GL_TEXTURE_BUFFER, orderBuf_.buffer);
    glBufferSubData(GL_TEXTURE_BUFFER, 0, static_cast<GLsizeiptr>(std::size_t{drawn} * sizeof(DepthIndex)),
                    order_->data() + (order_->size() - drawn));
    glBindBuffer(GL_TEXTURE_BUFFER, 0);
  }
  visibleCount_ = drawn;
  orderUploaded_ = true;
}

double SplatPresenter::paceFrame(double start, std::uint32_t drawn) {
  lastFrameSplats_ = drawn;
  const bool paced = drawn > 0 && settings.paceFrames;
  // The frame's GL work ends here rather than where the window system copies the frame: a
  // software renderer does all of it on this thread either way, and the time is the frame's own.
  if (paced) glFinish();
  const double measured = steadySeconds() - start;
  const double seconds = frameTime ? frameTime(measured, drawn) : measured;
  if (!paced) return seconds;
  const FramePacing before = pacing_;
  const bool changed = recordFrameTime(pacing_, drawn, seconds);
  noteFrameCap(levelHold_, pacing_.cap);
  LevelFrame frame;
  frame.share = before.drawnShare;
  frame.drawn = drawn;
  frame.ordered = order_ ? static_cast<std::uint32_t>(std::min<std::size_t>(order_->size(), splatCount_)) : 0;
  // Only a renderer's LOD cut is made within the cap; any other order is the whole visible scene.
  if (settings.levelSplatBudget && settings.drawsLodTree) {
    frame.levelSplats = std::min(*settings.levelSplatBudget, splatCount_);
    frame.orderCaps = orderCaps_;
    frame.cap = pacing_.cap;
  }
  if (recordLevelFrame(levelHold_, frame, pacing_.rising) && hooks_.heldBelowLevelChanged) {
    hooks_.heldBelowLevelChanged(levelHold_.held);
  }
  if (!changed) return seconds;
  if (pacing_.scale != before.scale) currentScalerSize_ = {0, 0};  // the targets follow the scale
  if (pacing_.cap != before.cap && hooks_.frameSplatCapChanged) hooks_.frameSplatCapChanged(pacing_.cap);
  return seconds;
}

void SplatPresenter::scheduleNextFrame(double seconds) {
  if (seconds < kFrameGapThresholdSeconds) {
    update();
    return;
  }
  // After a frame that took a noticeable time, the UI thread first serves what came meanwhile
  // (input, timers, a quit) for as long again.
  if (!nextFrame_.isActive()) nextFrame_.start(static_cast<int>(std::ceil(seconds * 1000)));
}

bool SplatPresenter::waitForSlot(int slot) {
  auto& fence = slotFences_[static_cast<std::size_t>(slot)];
  if (!fence) return true;
  const auto sync = static_cast<GLsync>(fence);
  // One wait to the bound, never a retry: a fence that has not signalled by then may never do.
  // A failed wait (a lost context) frees the slot as a signal does: there is nothing to wait for.
  const bool signalled =
      fenceWait ? fenceWait(fenceWaitLimitSeconds)
                : glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT,
                                   static_cast<GLuint64>(fenceWaitLimitSeconds * 1e9)) != GL_TIMEOUT_EXPIRED;
  if (!signalled) return false;
  glDeleteSync(sync);
  fence = nullptr;
  return true;
}

void SplatPresenter::presentEmpty() {
  glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
  const auto [w, h] = drawableSize();
  glViewport(0, 0, w, h);
  glDisable(GL_FRAMEBUFFER_SRGB);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
}

void SplatPresenter::paintGL() {
  // A hidden widget that is grabbed gets no resize call: its size is noticed here.
  if (drawableSize() != handledSize_) drawableSizeChanged();
  // 1. Nothing to draw with yet. (Programs that failed to build are not tried again each frame.)
  if (!settings.skipFrames && !isPipelineBuilt_ && pipelineError_.empty()) buildPipelines();
  if (settings.skipFrames || !isPipelineBuilt_) {
    presentEmpty();
    return;
  }
  const double frameStart = steadySeconds();
  // 2. The slot's previous frame must be done with it. A frame whose slot is still held after the
  // wait's bound is skipped, presented empty; the next one tries the same slot again after a
  // pause as long as the wait, so input, timers and a quit are served in between.
  const int slot = currentFrameIndex_;
  if (!waitForSlot(slot)) {
    ++framesSkipped_;
    presentEmpty();
    if (!paused_) scheduleNextFrame(fenceWaitLimitSeconds);
    return;
  }
  applyPendingCopies();
  uploadDrawnOrder();
  ++framesDrawn_;
  lastFrameDrewSky_ = false;
  const auto [width, height] = drawableSize();

  // 4.-6. The start-up animation.
  const double now = hooks_.mediaTime();
  const AnimationStep step =
      stepAnimation(animation, now, settings.drawsLodTree);
  if (step.requestHalfwaySort && hooks_.forceNextSort) hooks_.forceNextSort();
  if (step.scheduleAnimationEnd) {
    hooks_.postDelayed(
        [this] {
          animation.isInitialAnimationComplete = true;
          currentScalerSize_ = {0, 0};
          if (hooks_.forceNextSort) hooks_.forceNextSort();
          unpause();
        },
        kAnimationEndDelay);
  }

  // 3. and 7. Targets at the render scale: rebuilt on a size change (or when the animation end
  // voids the scaler size) with upscaling, compared every frame without.
  // The level's scale is the ceiling; the frame pacing draws a share of it.
  const double levelScale = renderScale(settings.overrideRenderScale, animation.isInitialAnimationComplete);
  const double scale = settings.paceFrames ? pacedRenderScale(pacing_, levelScale) : levelScale;
  if (settings.useSpatialUpscaling) {
    // A scale other than the targets' (a level chosen, the pacing's share) voids them too, so the
    // frame draws at the scale it was given.
    if ((currentScalerSize_ != std::pair{width, height} || scale != targetScale_) && width > 0 && height > 0) {
      currentScalerSize_ = {width, height};
      makeTargets(width, height, scale);
    }
  } else {
    const auto size = scaledTargetSize(width, height, scale);
    if (!size || target_.width != size->first || target_.height != size->second) {
      makeTargets(width, height, scale);
    }
  }

  // 8.-13. Camera, projection, point size, sky and the frame's uniforms.
  const FrameCamera camera = hooks_.camera ? hooks_.camera(now) : FrameCamera{};
  const float pointSize =
      pointSizeFor(settings.distanceThreshold, length(camera.pose.target - camera.pose.eye));
  const SkyDecision sky = decideSky(settings.skyBoxMode, pointSize,
                                    animation.isInitialAnimationComplete, length(camera.pose.eye));
  FrameUniformInputs inputs;
  inputs.width = std::max(width, 1);
  inputs.height = std::max(height, 1);
  inputs.pose = camera.pose;
  inputs.sceneScale = camera.sceneScale;
  inputs.isOpenCV = camera.isOpenCV;
  inputs.splatCount = splatCount_;
  inputs.visibleCount = hasOrder_ ? visibleCount_ : 0;
  inputs.animationProgress = step.progress;
  inputs.pointSize = pointSize;
  inputs.shDegree = shDegree_;
  inputs.skyMode = sky.skyMode;
  const Uniforms uniforms = frameUniforms(inputs);
  lastUniforms_ = uniforms;

  // 14. The slot holds the block twice; the passes bind its first copy.
  const std::size_t slotOffset = static_cast<std::size_t>(slot) * uniformSlotStride_;
  glBindBuffer(GL_UNIFORM_BUFFER, uniformBuf_);
  glBufferSubData(GL_UNIFORM_BUFFER, static_cast<GLintptr>(slotOffset), sizeof uniforms, &uniforms);
  glBufferSubData(GL_UNIFORM_BUFFER, static_cast<GLintptr>(slotOffset + sizeof uniforms),
                  sizeof uniforms, &uniforms);
  glBindBufferRange(GL_UNIFORM_BUFFER, 0, uniformBuf_, static_cast<GLintptr>(slotOffset), sizeof uniforms);

  // 15. The sort request with the frame's uniforms.
  if (hooks_.requestSort) hooks_.requestSort(uniforms, slotOffset, camera.pose.eye, now);

  // 16. No target (a drawable too small for the render scale): an empty frame.
  std::uint32_t drawnSplats = 0;
  if (!target_.framebuffer) {
    presentEmpty();
  } else {
    glBindFramebuffer(GL_FRAMEBUFFER, target_.framebuffer);
    glViewport(0, 0, target_.width, target_.height);
    glEnable(GL_FRAMEBUFFER_SRGB);
    glDepthMask(GL_TRUE);
    glClearColor(0, 0, 0, 1);
    glClearDepth(1.0);
    glDisable(GL_BLEND);

    // 17. The sky pass.
    if (sky.draw) {
      glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      if (sphereIndexCount_ && sphereProgram_) {
        sphereProgram_->bind();
        sphereProgram_->setUniformValue("hasSkyTexture", skyTexture_ != 0);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        glEnable(GL_CULL_FACE);
        glFrontFace(GL_CCW);
        glCullFace(GL_FRONT);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, skyTexture_);
        glBindSampler(0, linearSampler_);
        glBindVertexArray(sphereVertexArray_);
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(sphereIndexCount_), GL_UNSIGNED_INT, nullptr);
        glBindVertexArray(0);
        glBindSampler(0, 0);
        glDisable(GL_CULL_FACE);
      }
      lastFrameDrewSky_ = true;
    }

    // 18. The precompute over the visible splats in draw order.
    const bool haveBuffers = hasOrder_ && splatBuf_.texture && precomputedBuf_.texture;
    if (!haveBuffers) {
      presentEmpty();
    } else {
      const GLuint visible = uniforms.indexedSplatCount;
      if (visible >= 1) {
        precomputeProgram_->bind();
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_BUFFER, orderBuf_.texture);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_BUFFER, splatBuf_.texture);
        glActiveTexture(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_BUFFER, shCoefBuf_.texture);
        glBindImageTexture(0, precomputedBuf_.texture, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA32UI);
        glDispatchCompute((visible + kPrecomputeGroup - 1) / kPrecomputeGroup, 1, 1);
        glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT);
      }

      // 19.-21. The splat pass. Without tile shading the multi-stage objects never exist, so
      // splatPath() is the single pass whatever the flag says.
      glBindFramebuffer(GL_FRAMEBUFFER, target_.framebuffer);
      if (!sky.draw) glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      glDisable(GL_CULL_FACE);
      glEnable(GL_DEPTH_TEST);
      glDepthFunc(GL_ALWAYS);
      glDepthMask(GL_TRUE);
      glEnable(GL_BLEND);
      glBlendEquation(GL_FUNC_ADD);
      glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
      if (visible >= 1) {
        splatProgram_->bind();
        glActiveTexture(GL_TEXTURE3);
        glBindTexture(GL_TEXTURE_BUFFER, precomputedBuf_.texture);
        glBindVertexArray(emptyVertexArray_);
        glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, static_cast<GLsizei>(visible));
        glBindVertexArray(0);
        drawnSplats = visible;
      }
      glDisable(GL_BLEND);
      glDisable(GL_DEPTH_TEST);

      // 22. The copy to the window, filtered linearly: blitSource() names the texture, the
      // same one in both modes since there is no scaler here.
      glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
      glViewport(0, 0, width, height);
      glDisable(GL_FRAMEBUFFER_SRGB);
      blitProgram_->bind();
      blitProgram_->setUniformValue("encodeSrgb", true);
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, target_.colour);
      glBindVertexArray(emptyVertexArray_);
      glDrawArrays(GL_TRIANGLES, 0, 3);
      glBindVertexArray(0);
      glBindTexture(GL_TEXTURE_2D, 0);
      ++framesCopied_;
    }
  }
  glActiveTexture(GL_TEXTURE0);

  // 23.-24. The slot's fence stands for the frame's GPU completion.
  slotFences_[static_cast<std::size_t>(slot)] = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  currentFrameIndex_ = (currentFrameIndex_ + 1) % framesInFlight;
  const double frameSeconds = paceFrame(frameStart, drawnSplats);

  // 25. The idle pause; otherwise the next frame follows.
  if (shouldPause(now, lastInteractionTime, settings.inactiveThresholdTime, paused_,
                  animation.isInitialAnimationComplete, settings.pagedChunksPending)) {
    paused_ = true;
  }
  if (!paused_) scheduleNextFrame(frameTime ? frameSeconds : steadySeconds() - frameStart);
}

}  // namespace nimbrel
