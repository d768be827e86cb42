/*
 * The first show event starts an inspection whose future answers through a mailbox on the UI
 * thread, where `apply` turns the result into a load state and `showState` swaps the visible page.
 * The loading page is built once and stays in the stack, while a scene or message page is made for
 * its outcome and deleted at the next change. `loadAsset` numbers the inspections and cancels the
 * previous one, so a late answer is ignored. `showState` updates `loadState_`, `scene_` and
 * `shown_` together before it signals.
 */
#include "app/viewers/panorama/pano_viewer_screen.h"

#include <QFileInfo>
#include <QProgressBar>
#include <QHBoxLayout>
#include <QPainter>
#include <QPolygonF>
#include <QVBoxLayout>

namespace nimbrel::viewers {

namespace {

// The message's symbol, drawn in white at 48 points: a crossed-out frame, or a warning triangle.
QPixmap symbolPixmap(const QString& systemImage) {
  QPixmap pixmap(48, 48);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor white(255, 255, 255, 230);  // opacity 0.9
  if (systemImage == QLatin1String("rectangle.slash")) {
    painter.setPen(QPen(white, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawRoundedRect(QRectF(5, 10, 38, 28), 5, 5);
    painter.drawLine(QPointF(8, 4), QPointF(40, 44));
  } else {
    painter.setPen(Qt::NoPen);
    // The triangle goes down first; the bar and dot are then painted black over it, so on the
    // black page they look cut out.
    painter.setBrush(white);
    painter.drawPolygon(QPolygonF({QPointF(24, 3), QPointF(46, 43), QPointF(2, 43)}));
    painter.setBrush(Qt::black);
    painter.drawRoundedRect(QRectF(21.5, 15, 5, 16), 2.5, 2.5);
    painter.drawEllipse(QPointF(24, 36.5), 3, 3);
  }
  // Locals are destroyed only after the return value is made, so the painter must let go of the
  // pixmap here.
  painter.end();
  return pixmap;
}

QLabel* whiteLabel(const QString& text, int pixelSize, bool bold, double opacity, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setPixelSize(pixelSize);
  if (bold) font.setWeight(QFont::DemiBold);
  label->setFont(font);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  // The style sheet takes alpha as a whole number up to 255, and the cast truncates: 0.78 * 255 =
  // 198.9 becomes 198.
  label->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, %1);").arg(int(opacity * 255)));
  return label;
}

QWidget* blackPanel(QWidget* parent) {
  auto* panel = new QWidget(parent);
  // Without this the palette's Window colour would not be painted behind the panel's children.
  panel->setAutoFillBackground(true);
  QPalette black = panel->palette();
  black.setColor(QPalette::Window, Qt::black);
  panel->setPalette(black);
  return panel;
}

}  // namespace

PanoMessageView::PanoMessageView(const QString& title, const QString& message,
                                 const QString& systemImage, QWidget* parent)
    : QWidget(parent), systemImage_(systemImage) {
  auto* outer = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  auto* box = new QWidget(this);
  box->setMaximumWidth(560);
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(32, 32, 32, 32);
  column->setSpacing(18);
  auto* symbol = new QLabel(box);
  symbol->setAlignment(Qt::AlignCenter);
  symbol->setPixmap(symbolPixmap(systemImage));
  symbol->setProperty("symbol", systemImage);
  title_ = whiteLabel(title, 34, true, 1.0, box);
  message_ = whiteLabel(message, 20, false, 0.78, box);
  column->addWidget(symbol);
  column->addWidget(title_);
  column->addWidget(message_);
  row->addStretch(1);
  // The factor of 1000 against 1 on each side gives the box nearly all the width until it reaches
  // its 560 maximum; in a wider window the two stretches share the rest and keep it centred.
  row->addWidget(box, 1000);
  row->addStretch(1);
  outer->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);
}

PanoViewerScreen::PanoViewerScreen(const QUrl& sourceURL, std::function<void()> onDismiss,
                                   QWidget* parent)
    : PanoViewerScreen(sourceURL, std::move(onDismiss), PanoViewerScreenSeams{}, parent) {}

PanoViewerScreen::PanoViewerScreen(const QUrl& sourceURL, std::function<void()> onDismiss,
                                   PanoViewerScreenSeams seams, QWidget* parent)
    : QWidget(parent), sourceURL_(sourceURL), onDismiss_(std::move(onDismiss)), seams_(std::move(seams)) {
  // An empty std::function throws when called, so a caller that sets only `scene` still gets the
  // app's inspection.
  if (!seams_.inspect) {
    seams_.inspect = [](const QUrl& url) { return inspectPanoAssetAsync(url); };
  }
  setWindowTitle(QFileInfo(sourceURL_.toLocalFile()).fileName());
  setAutoFillBackground(true);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  setMinimumSize(200, 150);
  resize(1200, 800);

  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  loading_ = blackPanel(this);
  auto* column = new QVBoxLayout(loading_);
  column->setSpacing(18);
  auto* spinner = new QProgressBar(loading_);
  spinner->setRange(0, 0);  // indeterminate
  spinner->setTextVisible(false);
  spinner->setFixedWidth(160);
  column->addStretch(1);
  column->addWidget(spinner, 0, Qt::AlignHCenter);
  column->addWidget(whiteLabel(QStringLiteral("Loading panorama\u2026"), 17, true, 1.0, loading_));
  column->addStretch(1);
  stack_->addWidget(loading_);
  // `showState` compares `shown_` with `loading_` and tears down anything else, so this must be
  // set before the first load.
  shown_ = loading_;
}

PanoViewerScreen::~PanoViewerScreen() {
  // A running inspection stops at its next read or decode step; its result has nowhere to land.
  inspection_.cancel();
  // The delivery callback holds a plain `this` and the mailbox is shared, so it is closed while
  // the screen's members still exist.
  uiThread_->close();
}

QWidget* PanoViewerScreen::content() const { return shown_; }

void PanoViewerScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Show events come again when a hidden or minimised window returns; the flag keeps the outcome
  // already on screen.
  if (!started_) {
    started_ = true;
    loadAsset();
  }
}

void PanoViewerScreen::loadAsset() {
  showState(PanoLoadState{});
  // Only the newest inspection's result is shown.
  const std::uint64_t inspection = ++inspections_;
  inspection_.cancel();
  inspection_ = seams_.inspect(sourceURL_);
  delivery_ = whenInspected(inspection_, uiThread_, [this, inspection](const PanoInspectionResult& result) {
    if (inspection == inspections_) apply(result);
  });
}

void PanoViewerScreen::apply(const PanoInspectionResult& result) {
  PanoLoadState state;
  switch (result.kind) {
    case PanoInspectionResult::Kind::pano:
      state.kind = PanoLoadState::Kind::pano;
      state.asset = result.asset;
      break;
    case PanoInspectionResult::Kind::notPano: state.kind = PanoLoadState::Kind::notPano; break;
    case PanoInspectionResult::Kind::failure:
      state.kind = PanoLoadState::Kind::failure;
      // A specific message wins over the general text for the failure kind. `failure` is
      // dereferenced only when the message is empty, so such a result must carry one.
      state.message = result.message.isEmpty() ? panoInspectionFailureDescription(*result.failure) : result.message;
      break;
  }
  showState(std::move(state));
}

void PanoViewerScreen::showState(PanoLoadState state) {
  loadState_ = std::move(state);
  QWidget* next = loading_;
  if (shown_ != loading_) {
    stack_->removeWidget(shown_);
    // Deletion waits for the event loop, so the scene is still alive for `handleDisappear` below,
    // and a page may itself have led to this call.
    shown_->deleteLater();
    if (scene_) scene_->handleDisappear();
    scene_ = nullptr;
  }
  switch (loadState_.kind) {
    case PanoLoadState::Kind::loading: break;
    case PanoLoadState::Kind::pano:
      // A pano state must hold an asset, as the optional is dereferenced unchecked.
      scene_ = new PanoSceneView(*loadState_.asset, seams_.scene, this);
      next = scene_;
      break;
    case PanoLoadState::Kind::notPano:
      next = new PanoMessageView(
          QStringLiteral("Not a pano"),
          QStringLiteral(
              "That file is not a supported 360 panorama photo or 2:1 equirectangular video."),
          QStringLiteral("rectangle.slash"), this);
      break;
    case PanoLoadState::Kind::failure:
      next = new PanoMessageView(QStringLiteral("Couldn't load media"), loadState_.message,
                                 QStringLiteral("exclamationmark.triangle.fill"), this);
      break;
  }
  // The loading page is already in the stack; a new page must be added before it can be made
  // current.
  if (next != loading_) stack_->addWidget(next);
  stack_->setCurrentWidget(next);
  shown_ = next;
  // Emitted last, so a slot sees the state, content and scene agree. A load signals twice: once
  // for loading, once for its outcome.
  emit loadStateChanged();
}

}  // namespace nimbrel::viewers
