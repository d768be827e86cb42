/*
 * The bar keeps no playback state of its own beyond the scrub: refresh rebuilds the symbols, times
 * and layout from the controller whenever one of its signals arrives. The scrubber knows nothing
 * of video; it maps pointer positions to values in a range and passes them through the callbacks
 * it was given. A drag pauses the controller, moves only a local time, and seeks once at release,
 * then resumes if the video was playing. This depends on the scrubber announcing the start of
 * editing before its first write and the end after its last.
 */
#include "app/viewers/panorama/pano_video_controls.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QIcon>
#include <QPixmap>
#include <QPolygonF>
#include <QVBoxLayout>
#include <algorithm>

#include "app/viewers/panorama/pano_playback_time.h"

namespace nimbrel::viewers {

namespace {

// Keeps the scrubber's range from being empty while the duration is 0, and serves as the limit
// above which scrubbing is enabled.
constexpr double kMinimumShownDuration = 0.1;
constexpr int kMaximumBarWidth = 560;

// The bar's symbols, drawn in white for the dark bar (the style's own media icons are dark).
QIcon symbolIcon(const QString& symbol) {
  // Shapes are laid out on a 40 x 40 grid, twice the 20 x 20 icon size the buttons use.
  QPixmap pixmap(40, 40);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  if (symbol == QLatin1String("play.fill")) {
    painter.drawPolygon(QPolygonF({QPointF(11, 6), QPointF(33, 20), QPointF(11, 34)}));
  } else if (symbol == QLatin1String("pause.fill")) {
    painter.drawRoundedRect(QRectF(9, 6, 8, 28), 2, 2);
    painter.drawRoundedRect(QRectF(23, 6, 8, 28), 2, 2);
  } else {
    // Any name other than the play and pause ones gets the speaker body, then either a cross or
    // two sound waves.
    painter.drawPolygon(QPolygonF({QPointF(4, 15), QPointF(11, 15), QPointF(20, 7), QPointF(20, 33),
                                   QPointF(11, 25), QPointF(4, 25)}));
    QPen pen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    if (symbol == QLatin1String("speaker.slash.fill")) {
      painter.drawLine(QPointF(25, 13), QPointF(37, 27));
      painter.drawLine(QPointF(37, 13), QPointF(25, 27));
    } else {
      // Qt measures arcs in sixteenths of a degree, counter-clockwise from three o'clock: starting
      // at -60 and spanning 120 degrees leaves the wave bulging to the right.
      painter.drawArc(QRectF(14, 12, 12, 16), -60 * 16, 120 * 16);
      painter.drawArc(QRectF(12, 6, 22, 28), -60 * 16, 120 * 16);
    }
  }
  painter.end();
  return QIcon(pixmap);
}

// The symbol a button shows is kept as a property ("symbol") beside its icon, so the state can be
// read without comparing pictures.
void showSymbol(QToolButton* button, const char* symbol, const char* label) {
  // Refreshes come with every time change, so the icon is redrawn only when its symbol differs.
  if (button->property("symbol").toString() != QLatin1String(symbol)) {
    button->setProperty("symbol", QString::fromLatin1(symbol));
    button->setIcon(symbolIcon(QString::fromLatin1(symbol)));
  }
  button->setAccessibleName(QString::fromLatin1(label));
  button->setToolTip(QString::fromLatin1(label));
}

QToolButton* plainButton(QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setAutoRaise(true);
  button->setFixedSize(28, 28);
  button->setIconSize(QSize(20, 20));
  // Clicking a button leaves keyboard focus where it was.
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

}  // namespace

PanoPlaybackScrubber::PanoPlaybackScrubber(Binding value,
                                           std::function<std::pair<double, double>()> range,
                                           QColor progressColor, QColor trackColor,
                                           std::function<void()> onInteraction,
                                           std::function<void(bool)> onEditingChanged,
                                           QWidget* parent)
    : QWidget(parent),
      value_(std::move(value)),
      range_(std::move(range)),
      progressColor_(progressColor),
      trackColor_(trackColor),
      onInteraction_(std::move(onInteraction)),
      onEditingChanged_(std::move(onEditingChanged)) {
  setFixedHeight(20);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAccessibleName(QStringLiteral("Playback position"));
}

// Maps a pointer position to a value, holding it inside the range. With a width of 400 and a range
// of 0 to 60, x = 100 gives 15, while x = -20 gives 0 and x = 450 gives 60; a drag can report such
// positions once it leaves the widget.
double PanoPlaybackScrubber::valueAt(double x) const {
  const auto [lower, upper] = range_();
  const double w = std::max(1, width());
  if (!(w > 0) || !(lower < upper)) return lower;
  return lower + std::clamp(x / w, 0.0, 1.0) * (upper - lower);
}

double PanoPlaybackScrubber::fraction() const {
  const auto [lower, upper] = range_();
  // An empty or reversed range draws no progress and avoids a division by zero.
  if (!(lower < upper)) return 0;
  return (std::clamp(value_.read(), lower, upper) - lower) / (upper - lower);
}

void PanoPlaybackScrubber::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const double w = std::max(1, width());
  const QRectF track(0, (height() - 8) / 2.0, w, 8);
  painter.setBrush(trackColor_);
  painter.drawRoundedRect(track, 4, 4);
  const QRectF progress(0, track.y(), fraction() * w, 8);
  painter.setBrush(progressColor_);
  painter.drawRoundedRect(progress, 4, 4);
}

void PanoPlaybackScrubber::dragChanged(double x) {
  if (onInteraction_) onInteraction_();
  // The first movement of a drag announces editing before writing. The overlay's start handler
  // sets its scrub time to the current playback time, so a write made earlier would be
  // overwritten.
  if (!isDragging_) {
    isDragging_ = true;
    if (onEditingChanged_) onEditingChanged_(true);
  }
  value_.write(valueAt(x));
  update();
}

void PanoPlaybackScrubber::dragEnded(double x) {
  // The last position is written before editing ends, because the overlay seeks to the stored time
  // as soon as it hears of the end.
  value_.write(valueAt(x));
  if (isDragging_) {
    isDragging_ = false;
    if (onEditingChanged_) onEditingChanged_(false);
  }
  update();
}

void PanoPlaybackScrubber::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragChanged(event->position().x());
}

void PanoPlaybackScrubber::mouseMoveEvent(QMouseEvent* event) {
  // Move events carry no single button, so the set of held buttons is tested here, unlike in press
  // and release.
  if (event->buttons() & Qt::LeftButton) dragChanged(event->position().x());
}

void PanoPlaybackScrubber::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragEnded(event->position().x());
}

PanoVideoControlsOverlay::PanoVideoControlsOverlay(PanoVideoPlaybackController& controller,
                                                   std::function<void()> onInteraction,
                                                   std::function<void(bool)> onScrubbingChanged,
                                                   QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      onInteraction_(std::move(onInteraction)),
      onScrubbingChanged_(std::move(onScrubbingChanged)) {
  setMaximumWidth(kMaximumBarWidth);
  // Leaves the area outside the rounded corners see-through; paintEvent fills only the rounded
  // shape.
  setAttribute(Qt::WA_TranslucentBackground);
  QPalette colours = palette();
  colours.setColor(QPalette::WindowText, Qt::white);
  colours.setColor(QPalette::ButtonText, Qt::white);
  setPalette(colours);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 8, 18, 8);
  column->setSpacing(0);

  timeRow_ = new QWidget(this);
  auto* timeLayout = new QHBoxLayout(timeRow_);
  timeLayout->setContentsMargins(0, 0, 0, 0);
  elapsed_ = new QLabel(timeRow_);
  total_ = new QLabel(timeRow_);
  QFont timeFont = font();
  timeFont.setPixelSize(14);
  timeFont.setWeight(QFont::DemiBold);
  timeFont.setStyleHint(QFont::Monospace);  // digits of equal width
  timeFont.setFamily(QStringLiteral("monospace"));
  elapsed_->setFont(timeFont);
  total_->setFont(timeFont);
  total_->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 150);"));
  timeLayout->addWidget(elapsed_);
  timeLayout->addStretch(1);
  timeLayout->addWidget(total_);
  timeRow_->hide();
  column->addWidget(timeRow_);

  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  playPause_ = plainButton(this);
  mute_ = plainButton(this);
  const QColor primary(255, 255, 255);
  QColor progress = primary, track = primary;
  progress.setAlphaF(0.38f);
  track.setAlphaF(0.1f);
  // Reading gives the time to show and writing only stores the scrub time, so dragging across the
  // bar does not seek at each move. The range is asked for afresh at every use and follows a
  // duration that arrives late.
  scrubber_ = new PanoPlaybackScrubber(
      {[this] { return displayedTime(); },
       [this](double value) {
         scrubTime_ = std::clamp(value, 0.0, cappedDuration());
         if (isScrubbing_) refresh();
       }},
      [this] { return std::pair<double, double>(0.0, cappedDuration()); }, progress, track,
      [this] {
        if (onInteraction_) onInteraction_();
      },
      [this](bool editing) { handleScrubEditingChanged(editing); }, this);
  row->addWidget(playPause_);
  row->addWidget(scrubber_, 1);
  row->addWidget(mute_);
  column->addLayout(row);

  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setColor(QColor(0, 0, 0, 84));  // opacity 0.33
  shadow->setBlurRadius(36);
  shadow->setOffset(0, 8);
  setGraphicsEffect(shadow);

  connect(playPause_, &QToolButton::clicked, this, [this] {
    if (onInteraction_) onInteraction_();
    controller_.togglePlayback();
  });
  connect(mute_, &QToolButton::clicked, this, [this] {
    if (onInteraction_) onInteraction_();
    PanoMediaPlayer& player = controller_.player();
    // The controller is given what the player reports after the change, so the mute symbol follows
    // the player's actual state.
    player.setMuted(!player.isMuted());
    controller_.setIsMuted(player.isMuted());
  });
  connect(&controller_, &PanoVideoPlaybackController::currentTimeChanged, this, [this] { refresh(); });
  connect(&controller_, &PanoVideoPlaybackController::durationChanged, this, [this] { refresh(); });
  connect(&controller_, &PanoVideoPlaybackController::isPlayingChanged, this, [this] { refresh(); });
  connect(&controller_, &PanoVideoPlaybackController::isMutedChanged, this, [this] { refresh(); });
  // Sets the first symbols and times, once all the child widgets it touches exist.
  refresh();
}

void PanoVideoControlsOverlay::setShowsTimeWhilePlaying(bool shows) {
  showsTimeWhilePlaying_ = shows;
  refresh();
}

// Raises short durations rather than limiting long ones: 0 becomes 0.1, while 12.5 stays 12.5.
double PanoVideoControlsOverlay::cappedDuration() const {
  return std::max(controller_.duration(), kMinimumShownDuration);
}

// During a scrub the dragged time wins over the player's. Otherwise a position slightly past the
// end is held there: 12.52 in a 12.5 second video shows as 12.5.
double PanoVideoControlsOverlay::displayedTime() const {
  if (isScrubbing_) return scrubTime_;
  return std::min(controller_.currentTime(), cappedDuration());
}

void PanoVideoControlsOverlay::handleScrubEditingChanged(bool editing) {
  if (onInteraction_) onInteraction_();
  if (onScrubbingChanged_) onScrubbingChanged_(editing);
  if (editing) {
    // Read before pausing, as afterwards it would be false and playback would not resume at
    // release.
    wasPlayingBeforeScrub_ = controller_.isPlaying();
    scrubTime_ = std::min(controller_.currentTime(), cappedDuration());
    // Set before the pause, so a refresh triggered by it already shows the scrub time.
    isScrubbing_ = true;
    if (wasPlayingBeforeScrub_) controller_.pause();
  } else {
    const double target = scrubTime_;
    isScrubbing_ = false;
    // Seeks before playing, so playback resumes at the chosen time. A video that was paused before
    // the drag stays paused there.
    controller_.seek(target);
    if (wasPlayingBeforeScrub_) controller_.play();
  }
  refresh();
  // Emitted last, so listeners find the bar already updated, whereas the callback above runs
  // before any state changes.
  emit scrubbingChanged(editing);
}

// Can be called at any time and in any order of signals, since it works out everything again from
// the current state.
void PanoVideoControlsOverlay::refresh() {
  if (controller_.isPlaying()) {
    showSymbol(playPause_, "pause.fill", "Pause video");
  } else {
    showSymbol(playPause_, "play.fill", "Play video");
  }
  if (controller_.isMuted()) {
    showSymbol(mute_, "speaker.slash.fill", "Unmute video");
  } else {
    showSymbol(mute_, "speaker.wave.2.fill", "Mute video");
  }
  // No scrub can start before the duration is known.
  scrubber_->setEnabled(controller_.duration() > kMinimumShownDuration);
  const bool showsTime = isScrubbing_ || showsTimeWhilePlaying_;
  timeRow_->setVisible(showsTime);
  if (showsTime) {
    // To the hundredth under the finger; whole seconds while the video just plays.
    elapsed_->setText(QString::fromStdString(formatPanoPlaybackTime(displayedTime(), isScrubbing_)));
    // Uses the controller's own duration, not the raised one, so an unknown length is not
    // presented as a tenth of a second.
    total_->setText(QString::fromStdString(formatPanoPlaybackTime(controller_.duration(), false)));
  }
  // The cast holds because the constructor installs a QVBoxLayout on this widget. The bar gets
  // roomier while the times are visible: 12 pixels above and below instead of 8, with 8 between
  // the rows.
  auto* column = static_cast<QVBoxLayout*>(layout());
  column->setSpacing(showsTime ? 8 : 0);
  column->setContentsMargins(18, showsTime ? 12 : 8, 18, showsTime ? 12 : 8);
  // The scrubber keeps no copy of the position and reads it while painting, so a new time appears
  // only after a repaint.
  scrubber_->update();
}

void PanoVideoControlsOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(40, 40, 44, 200));  // a translucent dark material
  painter.drawRoundedRect(QRectF(rect()), 28, 28);
}

}  // namespace nimbrel::viewers
