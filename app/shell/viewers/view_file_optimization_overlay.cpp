#include "app/shell/viewers/view_file_optimization_overlay.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/shell/style/shell_style.h"
#include "app/shell/viewers/view_file_flow.h"

namespace nimbrel::shell {

namespace {

class OverlayCard : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QColor fill = palette().color(QPalette::Window);
    fill.setAlphaF(0.94f);
    paintRoundedCard(this, 22, fill, secondaryColor(palette(), 0.28));
  }
};

}  // namespace

QString wholePercentText(double progress) {
  const QLocale locale;
  const int whole = static_cast<int>(std::lround(std::clamp(progress, 0.0, 1.0) * 100.0));
  return locale.toString(whole) + locale.percent();
}

ViewFileOptimizationOverlay::ViewFileOptimizationOverlay(ViewFileFlow* flow, QWidget* window)
    : QWidget(window), flow_(flow) {
  setObjectName(QStringLiteral("viewFileOptimizationOverlay"));
  auto* outer = new QVBoxLayout(this);
  outer->setAlignment(Qt::AlignCenter);
  card_ = new OverlayCard(this);
  auto* shadow = new QGraphicsDropShadowEffect(card_);
  shadow->setColor(QColor(0, 0, 0, 89));
  shadow->setBlurRadius(28);
  shadow->setOffset(0, 18);
  card_->setGraphicsEffect(shadow);
  auto* layout = new QVBoxLayout(card_);
  layout->setContentsMargins(56, 30, 56, 30);
  layout->setSpacing(22);
  layout->setAlignment(Qt::AlignHCenter);
  auto* title = new QLabel(QStringLiteral("Optimizing"), card_);
  title->setFont(systemFont(14, QFont::DemiBold));
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet(QStringLiteral("color: %1").arg(secondaryColor(palette()).name(QColor::HexArgb)));
  bar_ = new QProgressBar(card_);
  bar_->setObjectName(QStringLiteral("optimizationProgress"));
  bar_->setRange(0, 1000);
  bar_->setTextVisible(false);
  bar_->setFixedWidth(330);
  QPalette barPalette = bar_->palette();
  barPalette.setColor(QPalette::Highlight, QColor(0, 122, 255));
  bar_->setPalette(barPalette);
  percent_ = new QLabel(card_);
  percent_->setObjectName(QStringLiteral("optimizationPercent"));
  percent_->setFont(systemFont(13, QFont::DemiBold));
  percent_->setAlignment(Qt::AlignCenter);
  percent_->setStyleSheet(title->styleSheet());
  layout->addWidget(title);
  layout->addWidget(bar_);
  layout->addWidget(percent_);
  outer->addWidget(card_, 0, Qt::AlignCenter);

  window->installEventFilter(this);
  connect(flow_, &ViewFileFlow::progressChanged, this, &ViewFileOptimizationOverlay::sync);
  sync();
}

QString ViewFileOptimizationOverlay::percentText() const { return percent_->text(); }
int ViewFileOptimizationOverlay::barValue() const { return bar_->value(); }

void ViewFileOptimizationOverlay::sync() {
  const std::optional<double> progress = flow_->progress();
  if (!progress) {
    hide();
    return;
  }
  update(*progress);
  setGeometry(parentWidget()->rect());
  raise();
  show();
}

void ViewFileOptimizationOverlay::update(double progress) {
  const double clamped = std::clamp(progress, 0.0, 1.0);
  bar_->setValue(static_cast<int>(std::lround(clamped * 1000.0)));
  // A progress bar repaints itself only after a step of more than a few pixels since its last
  // paint, and the card's shadow paints the whole card, the bar included, whenever the
  // percentage beneath changes, yet puts on screen only the percentage's area: the bar counted
  // itself painted at every tick while the screen kept its old fill. Its area is put on screen
  // with each value.
  bar_->update();
  percent_->setText(wholePercentText(clamped));
}

void ViewFileOptimizationOverlay::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(0, 0, 0, static_cast<int>(std::lround(0.62 * 255))));
}

bool ViewFileOptimizationOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

// The window beneath takes no clicks while a file is being optimised.
void ViewFileOptimizationOverlay::mousePressEvent(QMouseEvent* event) { event->accept(); }
void ViewFileOptimizationOverlay::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void ViewFileOptimizationOverlay::wheelEvent(QWheelEvent* event) { event->accept(); }

}  // namespace nimbrel::shell
