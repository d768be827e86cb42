#include "app/viewers/splat/loading_cover.h"

#include <QPainter>
#include <QPainterPath>

namespace nimbrel {

LoadingCover::LoadingCover(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  spin_.setStartValue(0.0);
  spin_.setEndValue(360.0);
  spin_.setDuration(850);
  spin_.setLoopCount(-1);
  connect(&spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    angle_ = value.toDouble();
    update();
  });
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
  painter.drawArc(ring, start, static_cast<int>(-0.64 * 360.0 * 16));
}

}  // namespace nimbrel
