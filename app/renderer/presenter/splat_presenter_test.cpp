// The frame draw on the GL of this machine (llvmpipe under Xvfb): pixels of small scenes read
// back from the widget. A failing check saves the frame as a PNG under the build tree.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/renderer/presenter/frame_pacing.h"
#include "app/renderer/presenter/splat_presenter.h"
#include "app/splat/pack_splat.h"

namespace nimbrel {
namespace {

QString shotPath(const std::string& name) {
  const QString dir = QString::fromUtf8(NIMBREL_BINARY_DIR) + "/presenter-frames";
  QDir().mkpath(dir);
  return dir + "/" + QString::fromStdString(name) + ".png";
}

// Saves the frame when a check failed (or when NIMBREL_SAVE_FRAMES is set, to look at them).
void keepFrameIfFailed(const QImage& frame, const std::string& name) {
  if (::testing::Test::HasFailure() || std::getenv("NIMBREL_SAVE_FRAMES")) {
    frame.save(shotPath(name));
  }
}

QColor centre(const QImage& image) { return image.pixelColor(image.width() / 2, image.height() / 2); }

Splat opaque(std::array<float, 3> position, float scale, std::array<float, 3> colour) {
  return packSplat(position, {scale, scale, scale}, {0, 0, 0, 1}, colour, 1.0f);
}

// Back to front, as the depth sort publishes it: farthest from the eye first.
std::vector<DepthIndex> farthestFirst(const std::vector<Splat>& splats, Vec3 eye) {
  std::vector<DepthIndex> order;
  for (std::uint32_t i = 0; i < splats.size(); ++i) order.push_back({0, i});
  auto distance = [&](const DepthIndex& d) {
    const Splat& s = splats[d.index];
    return length(Vec3{s.position[0], s.position[1], s.position[2]} - eye);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](const DepthIndex& a, const DepthIndex& b) { return distance(a) > distance(b); });
  return order;
}

class PresenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SplatPresenter::Hooks hooks;
    hooks.mediaTime = [this] { return now; };
    hooks.postDelayed = [this](std::function<void()> work, double delay) {
      delayed.push_back({std::move(work), delay});
    };
    hooks.camera = [this](double) { return camera; };
    hooks.requestSort = [this](const Uniforms&, std::size_t, Vec3, double) { ++sortRequests; };
    hooks.forceNextSort = [this] { ++forcedSorts; };
    hooks.frameSplatCapChanged = [this](std::uint32_t cap) { caps.push_back(cap); };
    presenter = std::make_unique<SplatPresenter>(std::move(hooks));
    presenter->settings.skyBoxMode = SkyBoxMode::off;
    lookFrom({0, 0, 5}, {0, 0, 0});
    // Shown, so that a resize reaches the widget's framebuffer at once (a hidden widget keeps
    // the framebuffer of its first grab).
    presenter->lastInteractionTime = now;
    presenter->show();
    resize(64, 64);
  }

  void lookFrom(Vec3 eye, Vec3 target) {
    camera.pose.eye = eye;
    camera.pose.target = target;
    camera.pose.view = lookAt(eye, target, {0, -1, 0});
    camera.pose.model = Mat4::identity();
  }
  void resize(int w, int h) { presenter->resize(w, h); }
  // The start-up animation long finished, so frames show the whole scene at the settled scale.
  void settle() {
    presenter->animation.animationStartTime = now - 10;
    presenter->animation.isInitialAnimationComplete = true;
    presenter->animation.animationEndScheduled = true;
  }
  QImage frame() { return presenter->grabFramebuffer(); }
  void show(const std::vector<Splat>& splats, std::vector<DepthIndex> order) {
    presenter->setScene(splats, {}, 0);
    presenter->setOrder(std::move(order));
  }

  double now = 1000;
  FrameCamera camera;
  std::vector<std::pair<std::function<void()>, double>> delayed;
  int sortRequests = 0, forcedSorts = 0;
  std::vector<std::uint32_t> caps;  // each cap the frame pacing handed out
  std::unique_ptr<SplatPresenter> presenter;
};

TEST_F(PresenterTest, BuildsItsProgramsAndRunsTheSinglePass) {
  settle();
  frame();
  ASSERT_TRUE(presenter->isPipelineBuilt()) << presenter->pipelineError();
  // The flag asks for the multi-stage path; without tile shading the single pass runs.
  EXPECT_TRUE(presenter->settings.useMultiStagePipeline);
  EXPECT_EQ(presenter->splatPath(), SplatPath::singlePass);
}

// Mid grey at full opacity, drawn linearly and stored as sRGB, reads back as about 128, whichever
// splat-path flag and upscaling setting the frame has.
TEST_F(PresenterTest, GreyOpaqueSplatReadsAbout128) {
  settle();
  show({opaque({0, 0, 0}, 0.6f, {0.5f, 0.5f, 0.5f})}, {{0, 0}});
  for (const bool multiStage : {true, false}) {
    for (const bool upscaling : {true, false}) {
      presenter->settings.useMultiStagePipeline = multiStage;
      presenter->settings.useSpatialUpscaling = upscaling;
      const QImage image = frame();
      const QColor c = centre(image);
      EXPECT_NEAR(c.red(), 128, 3) << multiStage << upscaling;
      EXPECT_NEAR(c.green(), 128, 3);
      EXPECT_NEAR(c.blue(), 128, 3);
      // Away from the splat the frame is the clear colour.
      EXPECT_EQ(image.pixelColor(1, 1), QColor(0, 0, 0)) << multiStage << upscaling;
      keepFrameIfFailed(image, "grey-" + std::to_string(multiStage) + std::to_string(upscaling));
    }
  }
  EXPECT_EQ(presenter->blitSource(), BlitSource::lowResTarget);
  presenter->settings.useSpatialUpscaling = true;
  EXPECT_EQ(presenter->blitSource(), BlitSource::inputTexture);
  EXPECT_GT(sortRequests, 0);
}

// Two overlapping opaque splats: the one nearer the eye covers the other once the order is
// back to front; the reverse order shows the far one, so the draw follows the published order.
TEST_F(PresenterTest, BlendingFollowsTheDepthOrder) {
  settle();
  const std::vector<Splat> splats = {opaque({0, 0, 1.5f}, 0.4f, {1, 0, 0}),
                                     opaque({0, 0, -1.5f}, 1.0f, {0, 0, 1})};
  std::vector<DepthIndex> order = farthestFirst(splats, camera.pose.eye);
  ASSERT_EQ(order[0].index, 1u);
  show(splats, order);
  QImage image = frame();
  QColor c = centre(image);
  EXPECT_GT(c.red(), 200);
  EXPECT_LT(c.blue(), 60);
  keepFrameIfFailed(image, "depth-order");

  std::reverse(order.begin(), order.end());
  presenter->setOrder(order);
  image = frame();
  c = centre(image);
  EXPECT_GT(c.blue(), 200);
  EXPECT_LT(c.red(), 60);
  keepFrameIfFailed(image, "depth-order-reversed");
}

// 75 degrees when the drawable is at least as wide as high, 95 degrees when it is taller: a splat
// at a fixed angle off the axis lands farther out in the narrower field of view.
TEST_F(PresenterTest, FieldOfViewFollowsTheAspect) {
  settle();
  struct Case {
    int w, h;
    float fovy;
  };
  for (const Case c : {Case{120, 60, 1.3089969f}, Case{60, 60, 1.3089969f}, Case{60, 120, 1.6580628f}}) {
    resize(c.w, c.h);
    show({opaque({0, 0, 0}, 0.2f, {1, 1, 1})}, {{0, 0}});
    const QImage image = frame();
    const Uniforms& u = presenter->lastUniforms();
    EXPECT_FLOAT_EQ(u.projectionMatrix[5], 1.0f / std::tan(c.fovy / 2)) << c.w << "x" << c.h;
    EXPECT_EQ(u.screenSize[0], static_cast<std::uint32_t>(c.w));
    EXPECT_EQ(u.screenSize[1], static_cast<std::uint32_t>(c.h));
    EXPECT_EQ(presenter->targetSize(), (std::pair{static_cast<int>(c.w * 0.7), static_cast<int>(c.h * 0.7)}));
    EXPECT_GT(centre(image).red(), 150);
    keepFrameIfFailed(image, "fov-" + std::to_string(c.w) + "x" + std::to_string(c.h));
  }
}

TEST_F(PresenterTest, SkyModes) {
  settle();
  // A sky texture of one colour, so the sphere reads it wherever it is sampled.
  SkyTexture sky;
  for (int w = 64, h = 32;; w = std::max(1, w / 2), h = std::max(1, h / 2)) {
    SkyTexture::Level level{w, h, {}};
    for (int i = 0; i < w * h; ++i) level.rgba.insert(level.rgba.end(), {200, 100, 50, 255});
    sky.levels.push_back(std::move(level));
    if (w == 1 && h == 1) break;
  }
  presenter->setSky(std::move(sky));
  show({opaque({0, 0, 0}, 0.3f, {0.5f, 0.5f, 0.5f})}, {{0, 0}});
  struct Case {
    SkyBoxMode mode;
    float distance;
    enum { none, texture, blue } expect;
  };
  for (const Case c : {Case{SkyBoxMode::off, 5, Case::none}, Case{SkyBoxMode::on, 5, Case::texture},
                       Case{SkyBoxMode::on, 1500, Case::texture}, Case{SkyBoxMode::on, 2100, Case::none},
                       Case{SkyBoxMode::automatic, 5, Case::texture},
                       Case{SkyBoxMode::automatic, 60, Case::none},
                       Case{SkyBoxMode::blueSky, 5, Case::blue}}) {
    presenter->settings.skyBoxMode = c.mode;
    lookFrom({0, 0, c.distance}, {0, 0, 0});
    const QImage image = frame();
    const QColor corner = image.pixelColor(2, 2);
    const std::string name = std::string("sky-") + std::string(rawText(c.mode)) + "-" +
                             std::to_string(static_cast<int>(c.distance));
    EXPECT_EQ(presenter->lastFrameDrewSky(), c.expect != Case::none) << name;
    switch (c.expect) {
      case Case::none: EXPECT_EQ(corner, QColor(0, 0, 0)) << name; break;
      case Case::texture:
        EXPECT_NEAR(corner.red(), 200, 4) << name;
        EXPECT_NEAR(corner.green(), 100, 4) << name;
        EXPECT_NEAR(corner.blue(), 50, 4) << name;
        break;
      case Case::blue: EXPECT_GT(corner.blue(), corner.red() + 40) << name; break;
    }
    keepFrameIfFailed(image, name);
  }
}

TEST_F(PresenterTest, TinyDrawableAndNoVisibleSplatsGiveClearedFrames) {
  settle();
  // 1 x 1 at scale 0.7 has no target: the frame is presented empty.
  resize(1, 1);
  show({opaque({0, 0, 0}, 1.0f, {1, 1, 1})}, {{0, 0}});
  auto copied = presenter->framesCopied();
  QImage image = frame();
  EXPECT_EQ(presenter->targetSize(), (std::pair{0, 0}));
  EXPECT_EQ(image.pixelColor(0, 0), QColor(0, 0, 0));
  EXPECT_EQ(presenter->framesCopied(), copied);

  // With 0 visible splats the splat pass still clears and the frame is copied.
  resize(48, 48);
  show({opaque({0, 0, 0}, 1.0f, {1, 1, 1})}, {});
  copied = presenter->framesCopied();
  image = frame();
  EXPECT_EQ(presenter->framesCopied(), copied + 1);
  int lit = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) lit += image.pixelColor(x, y) != QColor(0, 0, 0);
  }
  EXPECT_EQ(lit, 0);
  keepFrameIfFailed(image, "no-visible");
}

// A driver that never signals a frame's fence: the frame that takes its slot again waits for it
// once, to the bound, and is skipped (presented empty), as is the next, instead of holding the UI
// thread for ever; once the fence signals, frames draw again.
TEST_F(PresenterTest, AFrameWhoseSlotIsNeverFreedIsSkippedAfterOneBoundedWait) {
  settle();
  show({opaque({0, 0, 0}, 0.6f, {0.5f, 0.5f, 0.5f})}, {{0, 0}});
  bool fenceSignals = true;
  std::vector<double> waits;
  presenter->fenceWait = [&](double limitSeconds) {
    waits.push_back(limitSeconds);
    // A presenter that retried without end would hang the test: this driver gives in after a few.
    return fenceSignals || waits.size() > 5;
  };
  // Every slot holds a fence of its own.
  for (int i = 0; i < SplatPresenter::framesInFlight; ++i) frame();
  const std::uint64_t drawn = presenter->framesDrawn();
  fenceSignals = false;
  for (std::size_t skipped = 1; skipped <= 2; ++skipped) {
    SCOPED_TRACE("skipped frame " + std::to_string(skipped));
    waits.clear();
    const QImage image = frame();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], SplatPresenter::fenceWaitLimitSeconds);
    EXPECT_EQ(presenter->framesDrawn(), drawn);
    EXPECT_EQ(presenter->framesSkipped(), skipped);
    EXPECT_EQ(centre(image), QColor(0, 0, 0));
    keepFrameIfFailed(image, "skipped-" + std::to_string(skipped));
  }
  fenceSignals = true;
  const QImage image = frame();
  EXPECT_EQ(presenter->framesDrawn(), drawn + 1);
  EXPECT_NEAR(centre(image).red(), 128, 3);
  keepFrameIfFailed(image, "after-skipped");
}

// The end of the start-up animation is scheduled by one frame only; running it settles the
// render scale at 0.7 and forces a sort.
TEST_F(PresenterTest, AnimationEndIsScheduledOnce) {
  resize(100, 100);
  show({opaque({0, 0, 0}, 0.3f, {1, 1, 1})}, {{0, 0}});
  for (int i = 0; i < 12; ++i) {
    frame();
    now += 0.5;
  }
  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_EQ(delayed[0].second, 0.5);
  EXPECT_EQ(presenter->targetSize(), (std::pair{90, 90}));
  EXPECT_FALSE(presenter->animation.isInitialAnimationComplete);
  delayed[0].first();
  EXPECT_TRUE(presenter->animation.isInitialAnimationComplete);
  EXPECT_EQ(forcedSorts, 1);
  frame();
  EXPECT_EQ(presenter->targetSize(), (std::pair{70, 70}));
  EXPECT_EQ(delayed.size(), 1u);
}

// After the animation and 4 s without input no frame is drawn; a change wakes the view.
TEST_F(PresenterTest, IdlePauseAndWake) {
  settle();
  show({opaque({0, 0, 0}, 0.3f, {1, 1, 1})}, {{0, 0}});
  presenter->lastInteractionTime = now;
  auto pump = [] {
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
  };
  // A frame after a slow one (a sanitizer build, a busy machine) waits for a timer: the event loop
  // runs until the frame has come, up to a bound that only stops a hung test.
  auto pumpUntil = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      QEventLoop loop;
      QTimer::singleShot(5, &loop, &QEventLoop::quit);
      loop.exec();
    }
  };
  pumpUntil([&] { return presenter->framesDrawn() > 0; });
  const auto drawnWhileActive = presenter->framesDrawn();
  EXPECT_GT(drawnWhileActive, 0u);
  EXPECT_FALSE(presenter->isPaused());

  now += 4.5;
  pumpUntil([&] { return presenter->isPaused(); });
  ASSERT_TRUE(presenter->isPaused());
  const auto drawnAtPause = presenter->framesDrawn();
  pump();
  EXPECT_EQ(presenter->framesDrawn(), drawnAtPause);

  presenter->setOrder({{0, 0}});
  EXPECT_FALSE(presenter->isPaused());
  presenter->lastInteractionTime = now;
  pumpUntil([&] { return presenter->framesDrawn() > drawnAtPause; });
  EXPECT_GT(presenter->framesDrawn(), drawnAtPause);
}

// Far red splats behind near green ones, on a device whose every splat costs the same time: the
// scene's first frame draws the start cap, each later frame no more than what the frames before
// afford within the target, and a capped frame draws the nearest splats. On a faster device the
// cap grows back until the whole order is drawn.
TEST_F(PresenterTest, AFrameDrawsNoMoreSplatsThanTheFramesBeforeItAfford) {
  settle();
  presenter->settings.paceFrames = true;
  resize(64, 64);
  std::vector<Splat> splats;
  for (int i = 0; i < 20'000; ++i) {
    const float x = static_cast<float>(i % 100) / 100.0f - 0.5f, y = static_cast<float>(i / 100 % 100) / 100.0f - 0.5f;
    const bool near = i >= 10'000;
    splats.push_back(opaque({x, y, near ? 1.0f : -1.0f}, 0.02f, near ? std::array{0.0f, 1.0f, 0.0f} : std::array{1.0f, 0.0f, 0.0f}));
  }
  double secondsPerSplat = 2e-5;
  presenter->frameTime = [&](double, std::uint32_t drawn) { return drawn * secondsPerSplat; };
  show(splats, farthestFirst(splats, camera.pose.eye));
  ASSERT_EQ(caps, std::vector<std::uint32_t>{kFramePacingStartSplats});  // the new scene's
  std::vector<std::uint32_t> drawn;
  QImage image;
  for (int i = 0; i < 6; ++i) {
    image = frame();
    drawn.push_back(presenter->lastFrameSplats());
  }
  EXPECT_EQ(drawn[0], kFramePacingStartSplats);
  for (std::size_t i = 1; i < drawn.size(); ++i) {
    EXPECT_LE(drawn[i] * secondsPerSplat, kFrameTargetSeconds * 1.001) << "frame " << i;
  }
  EXPECT_NEAR(presenter->frameSplatCap(), kFrameTargetSeconds / secondsPerSplat, 1);
  EXPECT_EQ(caps.back(), presenter->frameSplatCap());
  EXPECT_EQ(presenter->frameScale(), 1.0);
  EXPECT_GT(centre(image).green(), 150);
  EXPECT_LT(centre(image).red(), 60);
  keepFrameIfFailed(image, "paced-nearest");

  secondsPerSplat = 1e-8;
  for (int i = 0; i < 12; ++i) frame();
  EXPECT_EQ(presenter->lastFrameSplats(), splats.size());
}

// A device on which every frame takes 0.3 s (a time given, never measured): while its scene is on
// screen, the UI thread serves a timer between every two frames, and a quit posted meanwhile ends
// the event loop while the frames still come.
TEST_F(PresenterTest, WhileASlowSceneIsOnScreenATimerAndAQuitAreServed) {
  settle();
  presenter->settings.paceFrames = true;
  presenter->frameTime = [](double, std::uint32_t) { return 0.3; };
  std::vector<Splat> splats;
  for (int i = 0; i < 2'000; ++i) {
    splats.push_back(opaque({static_cast<float>(i % 50) / 50.0f - 0.5f, static_cast<float>(i / 50) / 40.0f - 0.5f, 0},
                            0.02f, {1, 1, 1}));
  }
  show(splats, farthestFirst(splats, camera.pose.eye));
  const auto first = presenter->framesDrawn();

  // A timer that notes at each tick how many frames were drawn, and posts a quit once four more
  // frames came.
  QEventLoop loop;
  std::vector<std::uint64_t> drawnAtTicks;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    drawnAtTicks.push_back(presenter->framesDrawn());
    if (presenter->framesDrawn() >= first + 4 && timer.isActive()) {
      timer.stop();
      QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    }
  });
  // Only a hung event loop reaches this bound.
  QTimer::singleShot(120'000, &loop, [&] {
    ADD_FAILURE() << "the frames stopped at " << presenter->framesDrawn() - first;
    loop.quit();
  });
  timer.start();
  loop.exec();
  ASSERT_GE(presenter->framesDrawn(), first + 4);
  // Every frame from the first on was seen by a tick of its own: no two frames came without a
  // tick between them.
  for (std::uint64_t n = first + 1; n <= first + 4; ++n) {
    EXPECT_NE(std::find(drawnAtTicks.begin(), drawnAtTicks.end(), n), drawnAtTicks.end())
        << "no tick between frame " << n << " and the next";
  }
  EXPECT_FALSE(presenter->isPaused());
}

// The quality level is the ceiling of the frame's render scale, and the frame pacing draws a share
// of it: with frame times given (slow then fast, fast then slow), a view switched from any level to
// any other draws the chosen level's picture at the next frame (fewer pixels for a lower one, more
// for a higher one), and at every frame a lower level draws no more pixels than a higher one.
TEST_F(PresenterTest, AChosenLevelShowsAtTheNextFrameAndALowerLevelNeverDrawsMorePixels) {
  settle();
  presenter->settings.paceFrames = true;
  resize(320, 200);
  std::vector<Splat> splats;
  for (int i = 0; i < 3'000; ++i) {
    splats.push_back(opaque({static_cast<float>(i % 60) / 60.0f - 0.5f, static_cast<float>(i / 60) / 50.0f - 0.5f, 0},
                            0.02f, {1, 1, 1}));
  }
  const std::vector<DepthIndex> order = farthestFirst(splats, camera.pose.eye);
  const double t = kFrameTargetSeconds;
  constexpr std::size_t kFrames = 14, kChoice = 6;
  const double scales[] = {0.5, 0.6, 0.7, 0.8, 0.9};  // the render scales of levels 1 to 5
  for (const auto& [name, before, after] : {std::tuple{"slow then fast", 40 * t, t / 20},
                                            std::tuple{"fast then slow", t / 20, 40 * t}}) {
    for (int from = 0; from < 5; ++from) {
      std::vector<std::vector<int>> pixels;  // per level chosen, per frame
      for (int to = 0; to < 5; ++to) {
        SCOPED_TRACE(std::string(name) + ", level " + std::to_string(from + 1) + " then " + std::to_string(to + 1));
        std::size_t paced = 0;
        presenter->frameTime = [&, before = before, after = after](double, std::uint32_t) {
          // The frame before the choice is the first of the other times: the pacing moves its
          // share after it, just as the level changes.
          return paced++ < kChoice - 1 ? before : after;
        };
        show(splats, order);  // a new scene: the pacing starts afresh
        presenter->settings.overrideRenderScale = scales[from];
        std::vector<int> run;
        for (std::size_t i = 0; i < kFrames; ++i) {
          if (i == kChoice) presenter->settings.overrideRenderScale = scales[to];
          frame();
          run.push_back(presenter->targetSize().first * presenter->targetSize().second);
        }
        if (to < from) {
          EXPECT_LT(run[kChoice], run[kChoice - 1]);
        }
        if (to > from) {
          EXPECT_GT(run[kChoice], run[kChoice - 1]);
        }
        for (std::size_t i = 0; i < kFrames; ++i) {
          EXPECT_LE(run[i], static_cast<int>(320 * (i < kChoice ? scales[from] : scales[to])) *
                                static_cast<int>(200 * (i < kChoice ? scales[from] : scales[to])))
              << "frame " << i << " above its level";
        }
        pixels.push_back(std::move(run));
      }
      for (int lower = 0; lower < 5; ++lower) {
        for (int higher = lower + 1; higher < 5; ++higher) {
          for (std::size_t i = 0; i < kFrames; ++i) {
            EXPECT_LE(pixels[static_cast<std::size_t>(lower)][i], pixels[static_cast<std::size_t>(higher)][i])
                << name << ", from level " << from + 1 << ": levels " << lower + 1 << " and " << higher + 1
                << " at frame " << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
