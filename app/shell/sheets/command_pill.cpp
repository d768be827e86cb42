/*
 * Implements a capsule-shaped widget that shows a shell command and copies it to the clipboard.
 * The button and direct callers both go through copyCommand, which fills the clipboard, switches
 * the button to its confirmed look and schedules the way back through the later_ callback. Both
 * looks are set in setDidCopy, so the flag, icon, tooltip and accessible name stay in step. The
 * background is painted by hand, and the child widgets are made transparent to let it show.
 */
#include "app/shell/sheets/command_pill.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>

#include "app/shell/style/shell_style.h"
#include "app/shell/style/symbols.h"

namespace nimbrel::shell {

namespace {

// The style hint guides Qt's font matching towards a fixed-width face if the named family is not
// available.
QFont pillFont() {
  QFont font = systemFont(13, QFont::DemiBold);
  font.setStyleHint(QFont::Monospace);
  font.setFamily(QStringLiteral("monospace"));
  return font;
}

}  // namespace

CommandCopyPill::CommandCopyPill(QString command, QWidget* parent, DelayedCall later)
    : QFrame(parent), command_(std::move(command)), later_(std::move(later)) {
  // Passing this as the timer's context ties the call to the pill: if the pill is destroyed first,
  // Qt drops the timer.
  if (!later_) {
    later_ = [this](std::chrono::milliseconds delay, std::function<void()> action) {
      QTimer::singleShot(delay, this, std::move(action));
    };
  }
  setObjectName(QStringLiteral("commandCopyPill"));
  setFixedHeight(44);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 0, 16, 0);
  row->setSpacing(8);
  const QString white = QStringLiteral("color: white; background: transparent;");
  auto* prompt = new QLabel(QStringLiteral("$"), this);
  prompt->setFont(pillFont());
  prompt->setStyleSheet(white);
  row->addWidget(prompt);

  // Created without a parent because setWidget() below hands ownership to the scroll area.
  text_ = new QLabel(command_);
  text_->setFont(pillFont());
  text_->setStyleSheet(white);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // With a resizable widget the area would manage the label's size itself; switched off, the label
  // keeps the size given by adjustSize() and can be wider than the viewport.
  scroll_->setWidgetResizable(false);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  scroll_->viewport()->setAutoFillBackground(false);
  // The command keeps its full width on one line; the area scrolls sideways.
  text_->adjustSize();
  scroll_->setWidget(text_);
  // Exactly as tall as the text, so there is nothing to scroll vertically.
  scroll_->setFixedHeight(text_->sizeHint().height());
  scroll_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  row->addWidget(scroll_, 1);

  copy_ = new QToolButton(this);
  copy_->setObjectName(QStringLiteral("copyCommandButton"));
  copy_->setAutoRaise(true);
  copy_->setFixedSize(22, 22);
  copy_->setIconSize(QSize(15, 15));
  copy_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  row->addWidget(copy_);
  connect(copy_, &QToolButton::clicked, this, &CommandCopyPill::copyCommand);
  // Gives the button its first icon and tooltip, so copy_ must already exist.
  setDidCopy(false);
}

void CommandCopyPill::copyCommand() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(command_);
  // Set before the reset is scheduled, so that even a later_ that runs its action at once leaves
  // the pill unconfirmed.
  setDidCopy(true);
  // The pill may be gone by the time the reset is due.
  later_(commandCopyConfirmation, [self = QPointer<CommandCopyPill>(this)] {
    if (self) self->setDidCopy(false);
  });
}

void CommandCopyPill::setDidCopy(bool copied) {
  didCopy_ = copied;
  copy_->setIcon(symbolIcon(copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"), Qt::white, 15));
  copy_->setToolTip(copied ? QStringLiteral("Copied") : QStringLiteral("Copy command"));
  copy_->setAccessibleName(copy_->toolTip());
}

void CommandCopyPill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // A pen 1 pixel wide is centred on its path, so half a pixel is taken off each side to keep the
  // outline inside the widget. At the fixed height of 44 the capsule is 43 high and its radius
  // 21.5, which makes the ends half circles.
  const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const double radius = capsule.height() / 2.0;
  QPainterPath path;
  path.addRoundedRect(capsule, radius, radius);
  painter.fillPath(path, Qt::black);
  QColor stroke = Qt::white;
  stroke.setAlphaF(0.18f);
  painter.setPen(QPen(stroke, 1.0));
  painter.drawPath(path);
}

}  // namespace nimbrel::shell
