/*
 * Gives step sections their two shared parts: a way to refresh a view whenever the model signals a
 * change, and the rounded card that holds a step's widgets. The card lays its content out from the
 * top left and paints its own background.
 */
#include "app/shell/step_section.h"

#include <QMetaMethod>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "app/model/nimbrel_studio_model.h"
#include "app/shell/shell_style.h"

namespace nimbrel::shell {

// `view` needs a slot named exactly `refresh()`, found by name at run time. Starting at
// `methodOffset` skips inherited signals, and signals with parameters are passed over. Calling
// this twice for one view connects it twice, so each change would refresh it twice.
void refreshOnEveryModelChange(const model::NimbrelStudioModel& appModel, QObject* view) {
  const QMetaMethod refreshSlot = view->metaObject()->method(view->metaObject()->indexOfSlot("refresh()"));
  const QMetaObject* modelMeta = appModel.metaObject();
  for (int index = modelMeta->methodOffset(); index < modelMeta->methodCount(); ++index) {
    const QMetaMethod method = modelMeta->method(index);
    if (method.methodType() == QMetaMethod::Signal && method.parameterCount() == 0)
      QObject::connect(&appModel, method, view, refreshSlot);
  }
}

StepSection::StepSection(QWidget* parent) : QFrame(parent), content_(new QVBoxLayout(this)) {
  content_->setContentsMargins(16, 16, 16, 16);
  content_->setSpacing(9);
  content_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
  // The top and bottom padding together, 16 + 16, so an empty section keeps this height.
  setMinimumHeight(32);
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
  // `secondaryColor` multiplies by 0.55, so dividing by it here makes the border's final alpha
  // 0.15.
  QPen border(secondaryColor(palette(), 0.15 / 0.55), 1.0);
  border.setMiterLimit(10);
  painter.setPen(border);
  painter.drawPath(path);
}

}  // namespace nimbrel::shell
