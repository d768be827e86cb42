/*
 * Builds the card once and refills it through setContent(), which stores the content that painting
 * and clicks read later. The texts sit inside a flat button that fills the card, with the logo
 * button beside it. Child colours are set by paintContent(), while paintEvent() draws the fill and
 * outline behind the children. Both buttons look their action up in the stored content at the
 * moment of the click.
 */
#include "app/shell/sections/reconstruction_mode_card.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/shell/style/shell_style.h"
#include "app/shell/sections/step_state_style.h"
#include "app/shell/style/symbols.h"

namespace nimbrel::shell {

namespace {

// One fixed height keeps neighbouring cards level, whatever their texts or logo.
constexpr int cardHeight = 94;
constexpr double cornerRadius = 16.0;

QLabel* passiveLabel(QWidget* parent, ShellFont font) {
  auto* label = new QLabel(parent);
  label->setFont(shellFont(font));
  // Clicks on the texts belong to the card's body.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

// Runs a copy: the click may rebuild the card's content, and with it the action.
void call(const std::function<void()>& action) {
  const std::function<void()> run = action;
  // An empty action makes the click do nothing.
  if (run) run();
}

}  // namespace

QColor reconstructionModeTint(records::ReconstructionMode mode) {
  return mode == records::ReconstructionMode::local ? systemGreen : systemBlue;
}

ReconstructionModeCard::ReconstructionModeCard(QWidget* parent) : QWidget(parent) {
  setFixedHeight(cardHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  body_ = new QPushButton(this);
  body_->setFlat(true);
  body_->setCursor(Qt::PointingHandCursor);
  body_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Transparent and without a border, so the background drawn by paintEvent() shows through the
  // button.
  body_->setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; text-align: left; }"));
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(6);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(10);
  icon_ = passiveLabel(body_, ShellFont::modeIcon);
  title_ = passiveLabel(body_, ShellFont::cardTitle);
  titleRow->addWidget(icon_);
  titleRow->addWidget(title_);
  titleRow->addStretch(1);
  column->addLayout(titleRow);
  subtitle_ = passiveLabel(body_, ShellFont::body);
  detail_ = passiveLabel(body_, ShellFont::footnote);
  column->addWidget(subtitle_);
  column->addWidget(detail_);
  column->addStretch(1);
  // The action is read at click time, so new content needs no new connection.
  connect(body_, &QPushButton::clicked, this, [this] { call(content_.action); });
  row->addWidget(body_, 1);

  logo_ = new QToolButton(this);
  logo_->setAutoRaise(true);
  logo_->setFixedSize(52, 52);
  logo_->setIconSize(QSize(48, 48));
  logo_->setToolTip(QStringLiteral("Nimbrel cloud action"));
  logo_->setAccessibleName(QStringLiteral("Nimbrel cloud action"));
  logo_->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 12px; }"));
  connect(logo_, &QToolButton::clicked, this, [this] { call(content_.trailingLogoAction); });
  row->addWidget(logo_, 0, Qt::AlignVCenter);
  row->addSpacing(14);

  // Must be installed before the first setContent(), which casts graphicsEffect() without testing
  // it for null. The widget owns the effect.
  setGraphicsEffect(new QGraphicsOpacityEffect(this));
  // Starts from empty content: no texts, no icon, and a hidden logo because its action is empty.
  setContent({});
}

void ReconstructionModeCard::setContent(ReconstructionModeCardContent content) {
  // Stored first, since the parameter is empty after the move and everything below reads content_.
  content_ = std::move(content);
  title_->setText(content_.title);
  subtitle_->setText(content_.subtitle);
  detail_->setText(content_.detail);
  body_->setEnabled(content_.isEnabled);
  body_->setAccessibleName(content_.mode == records::ReconstructionMode::local
                               ? QStringLiteral("Local reconstruction")
                               : QStringLiteral("Cloud reconstruction"));
  logo_->setVisible(bool(content_.trailingLogoAction));
  // The logo has its own flag, so it can stay usable while the card's body is disabled.
  logo_->setEnabled(content_.isLogoEnabled);
  // The effect covers the whole widget, so a disabled card dims its logo as well, even when that
  // button still works.
  static_cast<QGraphicsOpacityEffect*>(graphicsEffect())->setOpacity(content_.isEnabled ? 1.0 : 0.7);
  paintContent();
  // Selection and mode also change the fill and outline, which only a repaint brings up to date.
  update();
}

double ReconstructionModeCard::cardOpacity() const {
  return static_cast<QGraphicsOpacityEffect*>(graphicsEffect())->opacity();
}

// These colours are baked into a pixmap and style sheets, so they do not follow the palette by
// themselves and have to be made again after each change.
void ReconstructionModeCard::paintContent() {
  const QPalette& colors = palette();
  const QColor iconColor = content_.isSelected ? reconstructionModeTint(content_.mode) : secondaryColor(colors);
  icon_->setPixmap(content_.systemImage.isEmpty()
                       ? QPixmap()
                       : symbolPixmap(content_.systemImage, 20, iconColor, devicePixelRatioF()));
  // HexArgb keeps the alpha of the secondary colour, which the plain hex name would drop.
  const QString secondary = QStringLiteral("color: %1;").arg(secondaryColor(colors).name(QColor::HexArgb));
  subtitle_->setStyleSheet(secondary);
  detail_->setStyleSheet(secondary);
  logo_->setIcon(applicationIcon());
}

void ReconstructionModeCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor tint = reconstructionModeTint(content_.mode);
  QColor fill = tint;
  fill.setAlphaF(0.18f);
  // A selected card's 1.2 line moves each edge in by 0.6, so the shape is 92.8 high in the 94 high
  // widget and the line is not clipped.
  const double lineWidth = content_.isSelected ? 1.2 : 1.0;
  // The line is centred on the outline, so the shape sits half a line inside the widget.
  const QRectF shape = QRectF(rect()).adjusted(lineWidth / 2, lineWidth / 2, -lineWidth / 2, -lineWidth / 2);
  QPainterPath path;
  path.addRoundedRect(shape, cornerRadius, cornerRadius);
  painter.fillPath(path, content_.isSelected ? fill : controlBackgroundColor(palette()));
  painter.setPen(QPen(content_.isSelected ? tint : secondaryColor(palette(), 0.12), lineWidth));
  painter.drawPath(path);
}

// Only the baked colours need this; paintEvent() reads the palette anew each time.
void ReconstructionModeCard::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) paintContent();
}

}  // namespace nimbrel::shell
