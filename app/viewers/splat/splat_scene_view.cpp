#include "app/viewers/splat/splat_scene_view.h"

#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <QVBoxLayout>

#include "app/viewers/splat/controls_help_card.h"
#include "app/viewers/splat/controls_overlay.h"
#include "app/viewers/splat/device_compatibility.h"
#include "app/viewers/splat/loading_cover.h"
#include "app/viewers/splat/splat_view_host.h"
#include "app/viewers/splat/viewer_texts.h"

namespace nimbrel {
namespace {

constexpr int kOverlayPadding = 12;
constexpr int kHelpCardLift = 50;

QWidget* incompatibleView(QWidget* parent) {
  auto* view = new QWidget(parent);
  view->setObjectName("incompatibleDevice");
  view->setAttribute(Qt::WA_StyledBackground);
  view->setStyleSheet("#incompatibleDevice { background: rgba(0, 0, 0, 204); }");
  auto* layout = new QVBoxLayout(view);
  layout->addStretch(1);
  auto* title = new QLabel("Incompatible Device");
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 1.4);
  title->setFont(font);
  title->setStyleSheet("color: red; padding: 2px;");
  auto* text = new QLabel("This device is not supported");
  text->setStyleSheet("color: white;");
  for (QLabel* label : {title, text}) {
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
  }
  layout->addStretch(1);
  return view;
}

}  // namespace

SplatSceneView::SplatSceneView(SplatSceneViewOptions options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  start([this] { return new SplatViewHost(this, options_.adjustRenderer); }, true);
}

SplatSceneView::SplatSceneView(SplatSceneViewOptions options, SplatSceneLoader loader, QWidget* parent)
    : QWidget(parent), options_(std::move(options)) {
  start([this, loader = std::move(loader)] { return new SplatViewHost(loader, this); }, false);
}

void SplatSceneView::start(std::function<SplatViewHost*()> makeHost, bool needsPrograms) {
  setMinimumSize(200, 100);
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  DeviceCheck& check = options_.deviceCheck ? *options_.deviceCheck : systemDeviceCheck();
  ViewerProgramsBuild* programs = nullptr;
  if (needsPrograms) programs = options_.programs ? options_.programs : &systemViewerPrograms();
  // Until both have come the window shows what it shows while a scene loads.
  if (!check.answer() || (programs && !programs->isBuilt())) {
    cover_ = new LoadingCover(this);
    placeChildren();
  }
  check.whenAnswered(uiThread_, [this, programs, makeHost = std::move(makeHost)](bool compatible) {
    if (!compatible || !programs) {
      deviceAnswered(compatible, makeHost);
      return;
    }
    // The renderer's first use of the library would wait for the build on the UI thread.
    programs->whenBuilt(uiThread_, [this, programs, makeHost] {
      // A build that threw left the library unmade: asking it now would run the whole build
      // again, here on the UI thread. The view fails with the build's reason instead.
      if (std::optional<std::string> failure = programs->failure()) {
        deviceAnswered(true, [this, failure = std::move(*failure)] {
          return new SplatViewHost(programsBuildFailure(failure), this);
        });
        return;
      }
      deviceAnswered(true, makeHost);
    });
  });
}

void SplatSceneView::deviceAnswered(bool compatible, const std::function<SplatViewHost*()>& makeHost) {
  // Children made after the window showed are not shown with it.
  const bool shown = isVisible();
  if (!compatible) {
    delete cover_;
    cover_ = nullptr;
    incompatible_ = incompatibleView(this);
    if (shown) incompatible_->show();
    isLoadingFile_ = false;
    placeChildren();
    return;
  }
  host_ = makeHost();
  host_->camera.initialSceneScale = clampedViewerScale(options_.initialSceneScale);
  host_->setSceneScale(host_->camera.initialSceneScale);
  host_->camera.isOpenCV = options_.shouldFlipCoordinates;
  host_->callbacks.onLoadingChanged = [this](bool loading) { setLoading(loading); };
  host_->callbacks.onHeldBelowLevelChanged = [this](bool held) {
    heldBelowLevel_ = held;
    for (ControlsOverlay* overlay : {overlay_, readyOverlay_}) {
      if (overlay) overlay->setHeldBelowLevel(held);
    }
    placeChildren();
  };
  host_->callbacks.onSceneCapped = [this](std::int64_t full, std::int64_t kept, bool droppedSH) {
    showAlert(kSceneCappedTitle, sceneCappedText(full, kept, droppedSH, QLocale()), false);
  };
  host_->callbacks.onSplatsLeftOut = [this](std::int64_t count, bool streamed) {
    const QString text = splatsLeftOutText(count, streamed, QLocale());
    // An alert already open (the capped scene's) is read first; this one follows it.
    if (alert_ && alert_->isVisible()) {
      connect(alert_, &QDialog::finished, this, [this, text] { showAlert(kSplatsLeftOutTitle, text, false); },
              Qt::QueuedConnection);
      return;
    }
    showAlert(kSplatsLeftOutTitle, text, false);
  };
  host_->callbacks.onLoadFailed = [this](const ViewerLoadFailure& failure) {
    showAlert(QString::fromStdString(failure.title),
              loadFailedText(QString::fromStdString(failure.message), QString::fromStdString(failure.detail)), true);
    // Once the person has read why, a window with nothing to show has no use: it goes with the
    // alert. A scene already on screen stays.
    connect(alert_, &QDialog::finished, this, [this] {
      if (!host_ || host_->splatCount() == 0) window()->close();
    });
  };
  if (!cover_) cover_ = new LoadingCover(this);
  host_->load(options_.modelPath);
  if (shown) host_->show();
  host_->setFocus();
  if (options_.onViewCreated) options_.onViewCreated(*host_);
  placeChildren();
  // The controls are made while the scene loads, as a task of their own, so the load's end only
  // shows them.
  uiThread_->post([this] {
    if (!readyOverlay_ && !overlay_ && isLoadingFile_ && host_ && !host_->isShutDown()) readyOverlay_ = makeOverlay();
    // Its help card after it: posted from here, so it waits for a later turn of the event loop
    // instead of running in this one.
    uiThread_->post([this] { makeHelpCard(); });
  });
}

SplatSceneView::~SplatSceneView() {
  uiThread_->close();
  tearDownRenderer();
}

void SplatSceneView::tearDownRenderer() {
  if (!host_ || host_->isShutDown()) return;
  host_->shutdown();
}

bool SplatSceneView::isCoverShown() const { return cover_ && !cover_->isHidden() && !cover_->isLeaving(); }

void SplatSceneView::setLoading(bool loading) {
  if (cover_) loading ? cover_->fadeIn() : cover_->fadeOut();
  if (loading == isLoadingFile_) return;
  isLoadingFile_ = loading;
  if (loading) {
    delete overlay_;
    overlay_ = nullptr;
    delete readyOverlay_;
    readyOverlay_ = nullptr;
  } else {
    loadingFinished();
  }
  placeChildren();
}

ControlsOverlay* SplatSceneView::makeOverlay() {
  ControlsOverlayCallbacks callbacks;
  SplatViewHost* host = host_;
  callbacks.onQualityChanged = [host](int level) { host->applyQualityLevel(level); };
  callbacks.onSphereChanged = [host](SkyBoxMode mode) { host->setSkyBoxMode(mode); };
  callbacks.onForcePointChanged = [host](bool v) { host->setForcePoint(!v); };
  callbacks.onFlipCoordinatesChanged = [host](bool v) { host->setFlipCoordinates(v); };
  callbacks.onCameraModeChanged = [host](CameraRotationMode mode) { host->setCameraRotationMode(mode); };
  callbacks.onSceneScaleChanged = [host](float s) { host->setSceneScale(s); };
  callbacks.onHelpCardMade = [this] { placeChildren(); };
  // The overlay starts from the screen's values.
  auto* overlay = new ControlsOverlay(std::move(callbacks), options_.shouldFlipCoordinates,
                                      options_.initialSceneScale, host_->camera.cameraRotationMode, this);
  overlay->setHeldBelowLevel(heldBelowLevel_);
  overlay->hide();
  return overlay;
}

void SplatSceneView::makeHelpCard() {
  if (!host_ || host_->isShutDown()) return;
  if (ControlsOverlay* overlay = overlay_ ? overlay_ : readyOverlay_) overlay->makeHelpCard();
}

void SplatSceneView::loadingFinished() {
  if (!host_ || host_->isShutDown()) return;
  overlay_ = readyOverlay_ ? readyOverlay_ : makeOverlay();
  readyOverlay_ = nullptr;
  // It shows the mode the load chose for the scene (the renderer already has it).
  overlay_->setCameraMode(host_->camera.cameraRotationMode);
  overlay_->show();
  // An overlay made just now gets its help card in a task of its own.
  if (!overlay_->helpCard()) uiThread_->post([this] { makeHelpCard(); });
  if (!didNotifyModelLoaded_ && host_->splatCount() >= 1) {
    didNotifyModelLoaded_ = true;
    if (options_.onModelLoaded) options_.onModelLoaded();
  }
}

void SplatSceneView::showAlert(const QString& title, const QString& text, bool critical) {
  delete alert_;
  alert_ = new QMessageBox(critical ? QMessageBox::Critical : QMessageBox::Warning, title, title, QMessageBox::Ok,
                           this);
  alert_->setInformativeText(text);
  alert_->setWindowModality(Qt::WindowModal);
  alert_->setAttribute(Qt::WA_DeleteOnClose, false);
  alert_->open();
}

void SplatSceneView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeChildren();
}

void SplatSceneView::placeChildren() {
  const QRect all = rect();
  if (incompatible_) incompatible_->setGeometry(all);
  if (host_) host_->setGeometry(all);
  if (cover_) {
    cover_->setGeometry(all);
    cover_->raise();
  }
  if (overlay_) {
    const QSize size = overlay_->sizeHint();
    overlay_->setGeometry(all.width() - size.width() - kOverlayPadding,
                          all.height() - size.height() - kOverlayPadding, size.width(), size.height());
    overlay_->raise();
    ControlsHelpCard* card = overlay_->helpCard();
    if (!card) return;
    const QSize cardSize = card->sizeHint().expandedTo(QSize(420, 300));
    card->setGeometry((all.width() - cardSize.width()) / 2,
                      all.height() - kOverlayPadding - kHelpCardLift - cardSize.height(), cardSize.width(),
                      cardSize.height());
    card->raise();
  }
}

}  // namespace nimbrel
