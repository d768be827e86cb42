#include "app/shell/main-window/transitions.h"

#include <QGraphicsOpacityEffect>
#include <QLayout>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include "app/shell/style/shell_style.h"

namespace nimbrel::shell {

namespace {

constexpr const char* runningProperty = "nimbrelTransition";
// How far a widget travels: a fifth of its size along the edge's axis, at most 40 points, so the
// slide reads as a hint and never crosses its neighbours.
constexpr int maximumTravel = 40;

QPoint travel(const QWidget* widget, TransitionEdge edge) {
  if (edge == TransitionEdge::top) return {0, -std::min(maximumTravel, widget->height() / 5 + 8)};
  return {std::min(maximumTravel, widget->width() / 5 + 8), 0};
}

// The layout that places the widget puts it back where it belongs.
void relayout(QWidget* widget) {
  QWidget* parent = widget->parentWidget();
  if (!parent || !parent->layout()) return;
  parent->layout()->invalidate();
  parent->layout()->activate();
}

}  // namespace

void setVisibleWithTransition(QWidget* widget, bool visible, TransitionEdge edge) {
  auto* running = widget->property(runningProperty).value<QObject*>();
  const int duration = springDurationMilliseconds();
  if (running) {
    delete running;  // the newer change wins; its widget state is settled below
    widget->setGraphicsEffect(nullptr);
    relayout(widget);
  } else if (widget->isVisibleTo(widget->parentWidget()) == visible) {
    return;
  }
  if (duration <= 0 || !widget->parentWidget() || !widget->parentWidget()->isVisible()) {
    widget->setVisible(visible);
    return;
  }
  widget->setVisible(true);
  relayout(widget);
  const QPoint home = widget->pos();
  const QPoint away = travel(widget, edge);
  auto* fade = new QGraphicsOpacityEffect(widget);
  widget->setGraphicsEffect(fade);
  auto* animation = new QVariantAnimation(widget);
  widget->setProperty(runningProperty, QVariant::fromValue<QObject*>(animation));
  animation->setDuration(duration);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  animation->setStartValue(visible ? 0.0 : 1.0);
  animation->setEndValue(visible ? 1.0 : 0.0);
  QPointer<QGraphicsOpacityEffect> effect(fade);
  QObject::connect(animation, &QVariantAnimation::valueChanged, widget,
                   [widget, effect, home, away](const QVariant& value) {
                     const double shown = value.toDouble();
                     if (effect) effect->setOpacity(shown);
                     widget->move(home + away * (1.0 - shown));
                   });
  QObject::connect(animation, &QVariantAnimation::finished, widget, [widget, visible] {
    widget->setProperty(runningProperty, QVariant());
    widget->setGraphicsEffect(nullptr);
    widget->setVisible(visible);
    relayout(widget);
  });
  QObject::connect(animation, &QObject::destroyed, widget, [widget] {
    widget->setProperty(runningProperty, QVariant());
  });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace nimbrel::shell
