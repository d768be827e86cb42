/*
 * Plays one video in a dialog, choosing between a plain player and a sphere scene by an
 * asynchronous inspection. The first show event starts load(), which puts up the loading page and
 * requests the inspection; apply() takes the answer, starts the plain player if that was chosen,
 * and showState() swaps the page. The sheet owns the controller and the player view only borrows
 * it, so the view is detached before the controller is destroyed. Closing and destruction both run
 * tearDown(), after which late answers are dropped. In the view, playback changes, pointer
 * movement and scrubbing all steer one timer that hides the controls.
 */
#include "app/shell/viewers/input_video_preview.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/shell/pickers/picker_card.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/style/symbols.h"
#include "app/shell/application/window_manager.h"
#include "app/viewers/panorama/pano_video_controls.h"

namespace nimbrel::shell {

namespace {

// A one-line label that shortens its text in the middle to fit.
class MiddleElidedLabel : public QLabel {
 public:
  MiddleElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), full_(text) {
    setToolTip(text);
    setMinimumWidth(40);
    // Ignored makes the layout disregard the text's width, so a long name cannot widen the sheet
    // and the label takes whatever room is left.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    refit();
  }
  QString fullText() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    refit();
  }

 private:
  // Elides from the full text each time, not from the shortened one, so widening the label brings
  // the letters back.
  void refit() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(width(), 40))); }
  QString full_;
};

QWidget* blackArea(QWidget* parent) {
  auto* area = new QWidget(parent);
  // Without auto fill a plain child widget would not paint its palette's window colour, and the
  // area would not be black.
  area->setAutoFillBackground(true);
  QPalette black = area->palette();
  black.setColor(QPalette::Window, Qt::black);
  area->setPalette(black);
  return area;
}

}  // namespace

QString InputVideoPreview::identity() const {
  // Decoded, so a file in "run%201" is identified by "run 1".
  return standardizedFileURL(url).path(QUrl::FullyDecoded);
}

InputVideoPlayerView::InputVideoPlayerView(
    QWidget* parent, std::function<std::unique_ptr<viewers::PanoSingleShot>()> makeAutoHideTimer)
    : QWidget(parent),
      autoHide_(makeAutoHideTimer ? makeAutoHideTimer() : viewers::makeQtSingleShot()) {
  // Promises Qt that each paint covers the whole widget; paintEvent keeps that by filling the full
  // rectangle before anything else.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // The pointer moving over the picture brings the controls back.
  setMouseTracking(true);
}

// The controller is paused through the borrowed pointer, so it must still be alive here or have
// been detached earlier.
InputVideoPlayerView::~InputVideoPlayerView() { setController(nullptr); }

void InputVideoPlayerView::setController(viewers::PanoVideoPlaybackController* controller) {
  if (controller == controller_) return;
  autoHide_->cancel();
  // Disconnecting comes before the pause below; otherwise the old controller's isPlayingChanged
  // would call back into a view that is half switched over.
  for (const QMetaObject::Connection& connection : connections_) disconnect(connection);
  connections_.clear();
  // The controls were built on a reference to the old controller, so they go while it still
  // exists.
  delete controls_;
  controls_ = nullptr;
  if (controller_) controller_->pause();
  controller_ = controller;
  // Drops the old video's last picture, so the view is black until the new player delivers a
  // frame.
  frame_ = QImage();
  isScrubbing_ = false;
  if (controller_) {
    connections_.push_back(connect(&controller_->player(), &viewers::PanoMediaPlayer::frameReady,
                                   this, [this](const QImage& frame) {
                                     frame_ = frame;
                                     update();
                                   }));
    connections_.push_back(connect(controller_, &viewers::PanoVideoPlaybackController::isPlayingChanged,
                                   this, [this](bool playing) {
                                     // A video that stops (paused, or at its end) shows its controls.
                                     if (playing) {
                                       scheduleControlsAutoHide();
                                     } else {
                                       autoHide_->cancel();
                                       setControlsVisible(true);
                                     }
                                   }));
    controls_ = new viewers::PanoVideoControlsOverlay(
        *controller_, [this] { revealControls(); }, [this](bool scrubbing) { setScrubbing(scrubbing); },
        this);
    controls_->setObjectName(QStringLiteral("inputVideoControls"));
    controls_->setShowsTimeWhilePlaying(true);
    // The placement reads the bar's size hint at the moment it runs, so it is repeated when
    // scrubbing changes.
    connect(controls_, &viewers::PanoVideoControlsOverlay::scrubbingChanged, this,
            [this] { placeControls(); });
    setControlsVisible(true);
    scheduleControlsAutoHide();
  }
  update();
}

void InputVideoPlayerView::setControlsVisible(bool visible) {
  // The flag is recorded even without controls; scheduleControlsAutoHide() reads it to decide
  // whether there is something to hide.
  areControlsVisible_ = visible;
  if (!controls_) return;
  controls_->setVisible(visible);
  if (visible) placeControls();
}

void InputVideoPlayerView::placeControls() {
  if (!controls_) return;
  // The 360 viewer's placement: centred at the foot of the picture, at most 560 wide.
  constexpr int sideMargin = 20, bottomMargin = 24, maximumWidth = 560;
  // A view 960 wide gives min(560, 920) = 560 at x = 200; one 500 wide gives 460 at x = 20. The
  // inner max keeps the width from going negative in a view narrower than both margins.
  const int controlsWidth = std::min(maximumWidth, std::max(0, width() - 2 * sideMargin));
  const int controlsHeight = controls_->sizeHint().height();
  controls_->setGeometry((width() - controlsWidth) / 2, height() - bottomMargin - controlsHeight,
                         controlsWidth, controlsHeight);
  controls_->raise();
}

void InputVideoPlayerView::revealControls() {
  if (!controls_) return;
  setControlsVisible(true);
  scheduleControlsAutoHide();
}

void InputVideoPlayerView::scheduleControlsAutoHide() {
  // Cancelling first makes each call restart the full delay, and leaves no timer pending when the
  // next line returns early.
  autoHide_->cancel();
  if (!controller_ || !areControlsVisible_ || !controller_->isPlaying() || isScrubbing_) return;
  autoHide_->start(controlsAutoHideDelay, [this] {
    // The state is checked again when the timer fires, since playback or scrubbing may have
    // changed during the wait.
    if (!controller_ || !controller_->isPlaying() || isScrubbing_) return;
    // A pointer resting on the controls keeps them.
    if (controls_ && controls_->underMouse()) {
      // Waits another full delay and asks again, so the controls go once the pointer has left
      // them.
      scheduleControlsAutoHide();
      return;
    }
    setControlsVisible(false);
  });
}

void InputVideoPlayerView::setScrubbing(bool scrubbing) {
  // Stored before scheduling, because scheduleControlsAutoHide() refuses to start while this is
  // true.
  isScrubbing_ = scrubbing;
  setControlsVisible(true);
  if (scrubbing) {
    autoHide_->cancel();
  } else {
    scheduleControlsAutoHide();
  }
}

void InputVideoPlayerView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeControls();
}

void InputVideoPlayerView::mouseMoveEvent(QMouseEvent* event) {
  QWidget::mouseMoveEvent(event);
  revealControls();
}

void InputVideoPlayerView::mousePressEvent(QMouseEvent* event) {
  QWidget::mousePressEvent(event);
  revealControls();
}

void InputVideoPlayerView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (frame_.isNull()) return;
  // A 1920x1080 frame in an 800x600 view becomes 800x450, and centring leaves black bars 75 high
  // above and below.
  QSize fitted = frame_.size().scaled(size(), Qt::KeepAspectRatio);
  QRect target(QPoint(0, 0), fitted);
  target.moveCenter(rect().center());
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, frame_);
}

// Only builds the widgets; the video is not touched until the first show event. Empty seams are
// filled in first, so load() and apply() can call them unchecked.
InputVideoPreviewSheet::InputVideoPreviewSheet(InputVideoPreview preview,
                                               InputVideoPreviewSeams seams, QWidget* parent)
    : QDialog(parent), preview_(std::move(preview)), seams_(std::move(seams)) {
  if (!seams_.inspect) {
    seams_.inspect = [](const QUrl& url) { return viewers::inspectPanoAssetAsync(url); };
  }
  if (!seams_.makePlayer) {
    seams_.makePlayer = [](const QUrl& url) { return viewers::makeQtPanoMediaPlayer(url); };
  }
  // Normalized before the title, the labels, the inspection and the player use it, so they all
  // refer to the same address.
  preview_.url = standardizedFileURL(preview_.url);
  const QString path = preview_.url.toLocalFile();
  setObjectName(QStringLiteral("inputVideoPreview"));
  setWindowTitle(QFileInfo(path).fileName());
  setMinimumSize(720, 465);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  QWidget* viewing = blackArea(this);
  viewing->setMinimumSize(720, 405);
  stack_ = new QStackedLayout(viewing);
  stack_->setContentsMargins(0, 0, 0, 0);
  loading_ = blackArea(viewing);
  auto* loadingColumn = new QVBoxLayout(loading_);
  loadingColumn->setSpacing(12);
  auto* spinner = new QProgressBar(loading_);
  spinner->setRange(0, 0);  // indeterminate
  spinner->setTextVisible(false);
  spinner->setFixedWidth(160);
  auto* loadingText = new QLabel(QStringLiteral("Loading preview..."), loading_);
  loadingText->setObjectName(QStringLiteral("loadingText"));
  loadingText->setFont(shellFont(ShellFont::body));
  loadingText->setAlignment(Qt::AlignCenter);
  QPalette white = loadingText->palette();
  white.setColor(QPalette::WindowText, QColor::fromRgbF(1, 1, 1, 0.82));
  loadingText->setPalette(white);
  loadingColumn->addStretch(1);
  loadingColumn->addWidget(spinner, 0, Qt::AlignHCenter);
  loadingColumn->addWidget(loadingText);
  loadingColumn->addStretch(1);
  // The first widget added to a stacked layout becomes its current one, so the sheet starts on the
  // loading page.
  stack_->addWidget(loading_);
  // The view exists from the start without a controller and stays black until apply() gives it
  // one. It takes its timer factory from the scene's seams, so one replacement serves both
  // players.
  playerView_ = new InputVideoPlayerView(viewing, seams_.scene.makeAutoHideTimer);
  stack_->addWidget(playerView_);
  column->addWidget(viewing, 1);

  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("previewBar"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(14, 14, 14, 14);
  row->setSpacing(12);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  auto* name = new MiddleElidedLabel(QFileInfo(path).fileName(), bar);
  name->setObjectName(QStringLiteral("fileName"));
  name->setFont(shellFont(ShellFont::headline));
  auto* where = new MiddleElidedLabel(abbreviatedPath(path.toStdString()), bar);
  where->setObjectName(QStringLiteral("filePath"));
  where->setFont(shellFont(ShellFont::cardSubtitle));
  QPalette quiet = where->palette();
  quiet.setColor(QPalette::WindowText, secondaryColor(where->palette()));
  where->setPalette(quiet);
  names->addWidget(name);
  names->addWidget(where);
  row->addLayout(names, 1);
  closeButton_ = new QPushButton(bar);
  closeButton_->setObjectName(QStringLiteral("closePreview"));
  closeButton_->setFlat(true);
  closeButton_->setFixedSize(28, 28);
  closeButton_->setIcon(symbolIcon(QStringLiteral("xmark"), palette().color(QPalette::WindowText), 13));
  closeButton_->setAccessibleName(QStringLiteral("Close preview"));
  closeButton_->setToolTip(QStringLiteral("Close preview"));
  // Return closes the preview.
  closeButton_->setDefault(true);
  closeButton_->setAutoDefault(true);
  // reject() ends in done(), so the button takes the same path through tearDown() as the Escape
  // key.
  connect(closeButton_, &QPushButton::clicked, this, &QDialog::reject);
  row->addWidget(closeButton_);
  column->addWidget(bar);
  resize(960, 605);
}

// Covers a sheet destroyed without being closed; after done() it does nothing. It has to happen
// here, because the controller member is destroyed before the child widgets, and the player view
// would otherwise reach for a dead controller in its own destructor.
InputVideoPreviewSheet::~InputVideoPreviewSheet() { tearDown(); }

QWidget* InputVideoPreviewSheet::content() const { return stack_->currentWidget(); }

void InputVideoPreviewSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Show events can come again after a hide, and a second one must not restart the preview.
  if (!started_) {
    started_ = true;
    load();
  }
}

void InputVideoPreviewSheet::load() {
  if (gone_) return;
  // The default state is loading, so this also removes a sphere scene left from an earlier load.
  showState({});
  stopPlayback();
  // Only the newest inspection's answer is shown.
  const std::uint64_t inspection = ++inspections_;
  inspection_.cancel();
  inspection_ = seams_.inspect(preview_.url);
  delivery_ = viewers::whenInspected(inspection_, uiThread_,
                                     [this, inspection](const viewers::PanoInspectionResult& result) {
                                       // Cancelling may come too late for an answer already on its
                                       // way, so the number decides: if a second load raises
                                       // inspections_ to 2, an answer carrying 1 is dropped.
                                       if (!gone_ && inspection == inspections_) apply(result);
                                     });
}

void InputVideoPreviewSheet::apply(const viewers::PanoInspectionResult& result) {
  InputVideoPreviewLoadState state;
  // The asset is read only once the kind says pano; other kinds take the branch below without
  // looking at it.
  if (result.kind == viewers::PanoInspectionResult::Kind::pano && result.asset->isVideo()) {
    state.kind = InputVideoPreviewLoadState::Kind::pano;
    state.asset = result.asset;
  } else {
    // No panorama, a still picture or a failed inspection: the plain player tries the file and
    // shows black when it cannot play it.
    // The controller publishes what the controls show; the video's size is not known here and
    // only its sphere texture would need it.
    controller_ = std::make_unique<viewers::PanoVideoPlaybackController>(
        seams_.makePlayer(preview_.url), viewers::PanoSize{0, 0});
    playerView_->setController(controller_.get());
    // Playing starts after the view is connected, so the view hears the change and starts its hide
    // timer.
    controller_->play();
    state.kind = InputVideoPreviewLoadState::Kind::standard;
  }
  showState(std::move(state));
}

void InputVideoPreviewSheet::showState(InputVideoPreviewLoadState state) {
  // Stored first, since the scene below is built from the stored asset; a pano state must
  // therefore carry one.
  loadState_ = std::move(state);
  if (scene_) {
    // The old scene is told to stop at once but deleted later, from the event loop, so code of its
    // own still on the call stack can finish.
    scene_->handleDisappear();
    stack_->removeWidget(scene_);
    scene_->deleteLater();
    scene_ = nullptr;
  }
  switch (loadState_.kind) {
    case InputVideoPreviewLoadState::Kind::loading: stack_->setCurrentWidget(loading_); break;
    case InputVideoPreviewLoadState::Kind::standard: stack_->setCurrentWidget(playerView_); break;
    case InputVideoPreviewLoadState::Kind::pano:
      scene_ = new viewers::PanoSceneView(*loadState_.asset, seams_.scene, stack_->parentWidget());
      stack_->addWidget(scene_);
      stack_->setCurrentWidget(scene_);
      break;
  }
  // Emitted last, so listeners find the new state and the new page already in place.
  emit loadStateChanged();
}

void InputVideoPreviewSheet::stopPlayback() {
  if (!controller_) return;
  // The view goes first: it pauses through its borrowed pointer and deletes the controls that
  // refer to the controller.
  playerView_->setController(nullptr);
  // The controller pauses its player and empties it as it goes.
  controller_.reset();
}

void InputVideoPreviewSheet::tearDown() {
  if (gone_) return;
  // Set before anything is stopped, so a signal raised during the teardown cannot start a new load
  // or apply an answer.
  gone_ = true;
  // A running inspection stops at its next read or decode step; its answer has nowhere to land.
  inspection_.cancel();
  uiThread_->close();
  stopPlayback();
  // The scene is only stopped here; as a child of the viewing area it is freed with the sheet.
  if (scene_) scene_->handleDisappear();
}

void InputVideoPreviewSheet::done(int result) {
  // Runs before the base class hides the dialog and, with delete-on-close set, schedules its
  // deletion, so playback ends with the closing itself.
  tearDown();
  QDialog::done(result);
}

// The returned pointer is not the caller's to delete and dangles after the sheet closes, so keep
// it in a QPointer if it must outlive the call. The show event arrives inside show(), so the
// inspection has already been requested on return.
InputVideoPreviewSheet* showInputVideoPreview(QWidget* window, const QUrl& url,
                                              InputVideoPreviewSeams seams) {
  auto* sheet = new InputVideoPreviewSheet(InputVideoPreview{url}, std::move(seams), window);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowModality(Qt::WindowModal);
  sheet->show();
  return sheet;
}

}  // namespace nimbrel::shell
