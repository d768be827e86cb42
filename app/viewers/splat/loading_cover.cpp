/*
 * Runs two animations over a black widget: one drives the opacity effect, the other the angle at
 * which paintEvent draws the arc. fadeIn and fadeOut record the direction in leaving_ and hand
 * over to fadeTo, and the end of a leaving fade hides the widget. Showing and hiding start and
 * stop the spinner.
 */
#include "app/viewers/splat/loading_cover.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace nimbrel {

namespace {

// The usual ease-in-out curve: control points (0.42, 0) and (0.58, 1).
QEasingCurve easeInOut() {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
  return curve;
}

}  // namespace

LoadingCover::LoadingCover(QWidget* parent) : QWidget(parent), effect_(new QGraphicsOpacityEffect(this)) {
  effect_->setOpacity(1);
  setGraphicsEffect(effect_);
  fade_.setDuration(fadeMilliseconds);
  fade_.setEasingCurve(easeInOut());
  connect(&fade_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { effect_->setOpacity(value.toDouble()); });
  connect(&fade_, &QVariantAnimation::finished, this, [this] {
    // A fade to full opacity ends here too, so only a leaving one may hide the cover.
    if (leaving_) hide();
  });
  spin_.setStartValue(0.0);
  spin_.setEndValue(360.0);
  spin_.setDuration(850);
  spin_.setLoopCount(-1);
  connect(&spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    angle_ = value.toDouble();
    update();
  });
}

double LoadingCover::opacity() const { return effect_->opacity(); }

void LoadingCover::fadeIn() {
  // Already shown or fading in: a repeated call must not restart the fade.
  if (!leaving_ && !isHidden()) return;
  leaving_ = false;
  // Only a hidden cover starts from transparent. One caught while leaving keeps the opacity it
  // has, so it does not jump.
  if (isHidden()) effect_->setOpacity(0);
  show();
  fadeTo(1);
}

void LoadingCover::fadeOut() {
  if (leaving_ || isHidden()) return;
  leaving_ = true;
  fadeTo(0);
}

void LoadingCover::fadeTo(double target) {
  fade_.stop();
  // The whole fade takes its full time from either end; a reversal takes the part already made.
  const double from = effect_->opacity();
  fade_.setStartValue(from);
  fade_.setEndValue(target);
  // Turning back at opacity 0.4 towards 1 takes 350 * 0.6 = 210 ms. The 0.5 rounds to the nearest
  // millisecond, and the duration is at least 1.
  fade_.setDuration(std::max(1, static_cast<int>(fadeMilliseconds * std::abs(target - from) + 0.5)));
  fade_.start();
}

void LoadingCover::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  spin_.start();
}

void LoadingCover::hideEvent(QHideEvent* event) {
  spin_.stop();
  QWidget::hideEvent(event);
}

void LoadingCover::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF ring(width() / 2.0 - 15, height() / 2.0 - 15, 30, 30);  // 34 points less the line
  QPen pen(QColor(255, 255, 255, 46), 4, Qt::SolidLine, Qt::FlatCap);
  painter.setPen(pen);
  painter.drawEllipse(ring);
  pen.setColor(Qt::white);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  // Qt's angles run counter-clockwise in sixteenths of a degree; the arc covers 0.18 .. 0.82.
  const int start = static_cast<int>((-0.18 * 360.0 - angle_) * 16);
  // A negative span runs clockwise. At angle 0 the arc starts 64.8 degrees clockwise from three
  // o'clock and covers 230.4 degrees.
  painter.drawArc(ring, start, static_cast<int>(-0.64 * 360.0 * 16));
}

}  // namespace nimbrel
