/*
 * Builds a dialog that shows one web page below a title bar with a close button. The constructor
 * lays out the bar, the divider and the web view, which gets the page's address, its fallback, the
 * link opener and the time-out. A click on the button runs reject(), which ends in the overridden
 * done(), where the load is cancelled before the dialog closes. The button's icon is drawn from
 * the palette, so a palette change draws it again.
 */
#include "app/web-sheet/in_app_web_sheet.h"

#include <utility>

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/web-sheet/in_app_web_view.h"

namespace nimbrel::websheet {
namespace {

// Layout points are 96-dpi pixels; Qt's points are 1/72 inch.
QFont sheetFont(const QFont& base, double size, QFont::Weight weight) {
  QFont font = base;
  // A size of 15 becomes 11.25 Qt points.
  font.setPointSizeF(size * 72.0 / 96.0);
  font.setWeight(weight);
  return font;
}

// The close button's face: a cross of the secondary colour on a faint filled circle, 24 x 24.
QIcon closeIcon(const QPalette& palette, qreal ratio) {
  const int side = 24;
  // At a ratio of 2 this holds 48 x 48 device pixels. The ratio set on the pixmap before the
  // painter opens lets the drawing below keep to 24 x 24 units.
  QPixmap pixmap(QSize(side, side) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor text = palette.color(QPalette::WindowText);
  QColor circle = text;
  circle.setAlphaF(0.10);  // the quaternary fill
  painter.setPen(Qt::NoPen);
  painter.setBrush(circle);
  painter.drawEllipse(QRectF(0, 0, side, side));
  QColor cross = text;
  cross.setAlphaF(0.55);  // the secondary style
  QPen pen(cross, 1.6);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  // Measured from the centre at 12, so each stroke runs from 8.25 to 15.75 before its round caps.
  const qreal arm = 3.75;  // an 11-point cross
  const QPointF centre(side / 2.0, side / 2.0);
  painter.drawLine(centre + QPointF(-arm, -arm), centre + QPointF(arm, arm));
  painter.drawLine(centre + QPointF(-arm, arm), centre + QPointF(arm, -arm));
  return QIcon(pixmap);
}

}  // namespace

InAppWebSheet::InAppWebSheet(const InAppWebPage& page, QWidget* parent, DesktopURLOpener open,
                             std::chrono::milliseconds timeout)
    : QDialog(parent), page_(page) {
  setObjectName(QStringLiteral("inAppWebSheet"));
  setWindowTitle(page_.title);
  setWindowModality(Qt::WindowModal);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* titleBar = new QWidget(this);
  titleBar->setObjectName(QStringLiteral("webSheetTitleBar"));
  auto* row = new QHBoxLayout(titleBar);
  row->setContentsMargins(16, 12, 16, 12);
  auto* title = new QLabel(page_.title, titleBar);
  title->setObjectName(QStringLiteral("webSheetTitle"));
  title->setFont(sheetFont(font(), 15, QFont::DemiBold));
  row->addWidget(title);
  row->addStretch(1);
  close_ = new QToolButton(titleBar);
  close_->setObjectName(QStringLiteral("closeWebSheet"));
  close_->setAutoRaise(true);
  close_->setFixedSize(24, 24);
  close_->setIconSize(QSize(24, 24));
  close_->setCursor(Qt::PointingHandCursor);
  close_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
  close_->setAccessibleName(QStringLiteral("Close ") + page_.title);
  // reject() calls the virtual done(), so the button needs no cancelling of its own.
  connect(close_, &QToolButton::clicked, this, &QDialog::reject);
  row->addWidget(close_);
  column->addWidget(titleBar);

  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: rgba(128,128,128,60); border: none;"));
  column->addWidget(divider);

  view_ = new InAppWebView(page_.url, page_.fallbackURL, std::move(open), timeout, this);
  view_->setObjectName(QStringLiteral("inAppWebView"));
  view_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  view_->setMinimumSize(600, 500);
  // The stretch of 1 gives the view the spare height; the title bar and divider have none.
  column->addWidget(view_, 1);
  // Needs close_ to exist, so it cannot move above the button's creation.
  paintCloseButton();
}

void InAppWebSheet::done(int result) {
  // Cancelled first, because QDialog::done() hides the sheet and emits finished(): whoever hears
  // that signal finds the load already cancelled.
  view_->cancelLoad();
  QDialog::done(result);
}

void InAppWebSheet::paintCloseButton() { close_->setIcon(closeIcon(palette(), devicePixelRatioF())); }

void InAppWebSheet::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // The icon is a pixmap with its colours already mixed in, so it would keep the old theme's
  // colours without this.
  if (event->type() == QEvent::PaletteChange) paintCloseButton();
}

}  // namespace nimbrel::websheet
