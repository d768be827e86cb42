#include "app/shell/sections/step_section.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/shell/style/shell_style.h"

namespace nimbrel::shell {

StepSection::StepSection(QWidget* parent) : QFrame(parent), content_(new QVBoxLayout(this)) {
  content_->setContentsMargins(16, 16, 16, 16);
  content_->setSpacing(9);
  content_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  // No fixed minimum height: an explicit one would replace the content's own minimum in the
  // window's layout, which could then squash the card's rows over each other to fit a short
  // window instead of letting the window scroll. Empty content is the padding alone (32 points).
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
}

void StepSection::addContent(QWidget* widget) { content_->addWidget(widget, 0, Qt::AlignLeft); }

void StepSection::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half a pixel in, so the one-point border lies on whole pixels.
  const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(card, stepSectionCornerRadius, stepSectionCornerRadius);
  painter.fillPath(path, controlBackgroundColor(palette(), 0.6));
  QPen border(secondaryColor(palette(), 0.15 / 0.55), 1.0);
  border.setMiterLimit(10);
  painter.setPen(border);
  painter.drawPath(path);
}

}  // namespace nimbrel::shell
