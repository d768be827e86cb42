/*
 * Draws the parts that picker cards are stacked from: an info layer, a click layer above it and a
 * small button that reveals a path. The info layer stores the content it was given and fits its
 * labels to the current width from that copy, so a resize needs nothing from the caller. Colours
 * worked out from the palette are put into labels and icons, which is why palette changes rerun
 * that colouring. The info layer and the click layer fix themselves to the same computed height,
 * so they cover each other when placed in one cell.
 */
#include "app/shell/pickers/picker_card.h"

#include <algorithm>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/shell/style/shell_style.h"
#include "app/shell/style/symbols.h"

namespace nimbrel::shell {

namespace fs = std::filesystem;

namespace {

// A relative path is resolved against the current directory, then "." and ".." are removed by text
// alone, so symbolic links stay as written. cleanPath also drops a trailing slash:
// "/home/user/docs/" becomes "/home/user/docs", which lets the home folder compare equal with or
// without one.
QString standardizedPathText(const fs::path& path) {
  QString text = QDir::cleanPath(QString::fromStdString(fs::absolute(path).lexically_normal().string()));
  return text;
}

// From the card's own palette, which keeps the desktop's text colour, so a switch to the dark
// appearance is followed.
void setSecondary(QLabel* label, const QPalette& card) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, secondaryColor(card));
  label->setPalette(palette);
}

}  // namespace

// With font heights adding up to 30 the sum is 102, so the minimum of 104 wins; with 40 it is 112
// and the card grows.
int pickerCardContentHeight() {
  const int texts = QFontMetrics(shellFont(ShellFont::sectionLabel)).height() + QFontMetrics(shellFont(ShellFont::cardTitle)).height() +
                    QFontMetrics(shellFont(ShellFont::cardSubtitle)).height();
  // Insets of 16, the 24-point icon, and the column's spacing of 4 between its five items.
  return std::max(pickerCardHeight, 16 + 24 + 4 * 4 + texts + 16);
}

QString abbreviatedPath(const fs::path& path) {
  const QString text = standardizedPathText(path);
  QString home = QDir::cleanPath(QDir::homePath());
  if (text == home) return QStringLiteral("~");
  // The prefix must end in a slash so that only whole folder names match. With home "/home/user/",
  // "/home/user/a" keeps "a" and becomes "~/a". A home of "/" already ends in one and gets no
  // second.
  if (!home.endsWith(QLatin1Char('/'))) home += QLatin1Char('/');
  if (text.startsWith(home)) return QStringLiteral("~/") + text.mid(home.size());
  return text;
}

// The opacity applies to the fill alone; the outline keeps its own 0.12. Both colours are read
// from the widget's palette at each paint, so nothing has to be refreshed for them.
void paintPickerCardBackground(QWidget* widget, double fillOpacity) {
  paintRoundedCard(widget, pickerCardCornerRadius, controlBackgroundColor(widget->palette(), fillOpacity),
                   secondaryColor(widget->palette(), 0.12));
}

PickerInfoCardContent::PickerInfoCardContent(QWidget* parent) : QWidget(parent) {
  setFixedHeight(pickerCardContentHeight());
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // No layout manages the column itself. placeStatus() sets its geometry by hand, so that it can
  // give up width on the right to the status text.
  column_ = new QWidget(this);
  auto* layout = new QVBoxLayout(column_);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(4);
  icon_ = new QLabel(column_);
  icon_->setFixedSize(24, 24);
  icon_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  layout->addWidget(icon_);
  // The stretch takes the spare height, which holds the icon at the top and the texts at the
  // bottom of the card.
  layout->addStretch(1);
  eyebrow_ = new QLabel(column_);
  eyebrow_->setObjectName(QStringLiteral("pickerEyebrow"));
  QFont eyebrowFont = shellFont(ShellFont::sectionLabel);
  eyebrowFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
  eyebrow_->setFont(eyebrowFont);
  setSecondary(eyebrow_, palette());
  layout->addWidget(eyebrow_);
  title_ = new QLabel(column_);
  title_->setObjectName(QStringLiteral("pickerTitle"));
  title_->setFont(shellFont(ShellFont::cardTitle));
  layout->addWidget(title_);
  subtitle_ = new QLabel(column_);
  subtitle_->setObjectName(QStringLiteral("pickerSubtitle"));
  subtitle_->setFont(shellFont(ShellFont::cardSubtitle));
  setSecondary(subtitle_, palette());
  layout->addWidget(subtitle_);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("pickerStatus"));
  status_->setFont(shellFont(ShellFont::caption));
  status_->setAlignment(Qt::AlignRight | Qt::AlignBottom);
  status_->hide();
}

void PickerInfoCardContent::setContent(const Content& content) {
  // Stored first, because paintIcon() and placeStatus() below read content_ and not the argument.
  content_ = content;
  eyebrow_->setText(content.eyebrow);
  eyebrow_->setVisible(!content.eyebrow.isEmpty());
  paintIcon();
  status_->setVisible(content.statusLabel.has_value());
  QPalette palette = status_->palette();
  palette.setColor(QPalette::WindowText, content.statusColor);
  status_->setPalette(palette);
  placeStatus();
}

void PickerInfoCardContent::paintIcon() {
  // An accent colour that was left unset is an invalid QColor and falls back to the secondary
  // colour.
  const QColor color = content_.accentColor.isValid() ? content_.accentColor : secondaryColor(palette());
  icon_->setPixmap(symbolPixmap(content_.systemImage, 20, color, devicePixelRatioF()));
}

// Lays out the column (kept clear of the status text) and elides the texts to their room: the
// title in the middle, the subtitle at the end, the status text shrunk to 0.8 of its size first.
void PickerInfoCardContent::placeStatus() {
  // The status takes what it needs, from 170 up to half the card, so it never runs over the
  // title and path.
  int inset = 0;
  if (content_.statusLabel) {
    const int natural = QFontMetrics(shellFont(ShellFont::caption)).horizontalAdvance(*content_.statusLabel);
    // In a card 600 wide, a text of 100 asks for 140 and gets 170, one of 200 gets 240, and one of
    // 400 is held to 300. The inner max keeps the upper bound from dropping below 170 in cards
    // narrower than 340, where std::clamp would have undefined behaviour.
    inset = std::clamp(natural + 40, 170, std::max(170, width() / 2));
  }
  column_->setGeometry(0, 0, std::max(0, width() - inset), height());
  // The 32 is the column's left and right margins of 16. Both widths stop at 0, since a card can
  // be narrower than the inset.
  const int textWidth = std::max(0, width() - inset - 32);
  // Cut from the stored title, not from the label's text, so a card that widens again gets its
  // full title back. The tooltip holds the uncut text.
  title_->setText(title_->fontMetrics().elidedText(content_.title, Qt::ElideMiddle, textWidth));
  title_->setToolTip(content_.title);
  subtitle_->setText(subtitle_->fontMetrics().elidedText(content_.subtitle, Qt::ElideRight, textWidth));
  if (content_.statusLabel) {
    // Of the 24, 16 is the margin at the card's right edge and 8 the gap to the column. At width
    // 600 and inset 170 the column ends at 430 and the text starts at 438.
    const int room = std::max(0, inset - 24);
    QFont font = shellFont(ShellFont::caption);
    const QString text = *content_.statusLabel;
    const int natural = QFontMetrics(font).horizontalAdvance(text);
    // Shrinking is needed only where the half-card limit cut the inset. A text of 400 in a card
    // 600 wide has room for 276, a ratio of 0.69, so the font stops at 0.8 and the elision below
    // cuts what still does not fit.
    if (natural > room && natural > 0) {
      font.setPointSizeF(font.pointSizeF() * std::max(0.8, double(room) / natural));
    }
    status_->setFont(font);
    status_->setText(QFontMetrics(font).elidedText(text, Qt::ElideRight, room));
    status_->setToolTip(text);
    status_->setGeometry(width() - 16 - room, 16, room, height() - 32);
  }
}

void PickerInfoCardContent::paintEvent(QPaintEvent*) { paintPickerCardBackground(this); }

void PickerInfoCardContent::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeStatus();
}

void PickerInfoCardContent::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) {
    // The status colour is left alone, as it comes from the content and not from the palette.
    setSecondary(eyebrow_, palette());
    setSecondary(subtitle_, palette());
    paintIcon();
  }
}

// The row is a transparent button that fills the width beside an empty strip, so the button ends
// where the reserved strip begins. Without a help text the tooltip repeats the accessible label.
PickerCardTapLayer::PickerCardTapLayer(QString accessibilityLabel, std::optional<QString> helpText,
                                       std::function<void()> action, QWidget* parent)
    : QWidget(parent) {
  setFixedHeight(pickerCardContentHeight());
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  target_ = new QPushButton(this);
  target_->setObjectName(QStringLiteral("pickerTapTarget"));
  target_->setFlat(true);
  target_->setCursor(Qt::PointingHandCursor);
  target_->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
  target_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  target_->setAccessibleName(accessibilityLabel);
  target_->setToolTip(helpText.value_or(accessibilityLabel));
  connect(target_, &QPushButton::clicked, this, [action = std::move(action)] {
    // An empty action is allowed and makes the click do nothing.
    if (action) action();
  });
  row->addWidget(target_, 1);
  auto* strip = new QWidget(this);
  strip->setObjectName(QStringLiteral("pickerReservedStrip"));
  strip->setFixedWidth(pickerCardReservedStrip);
  strip->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(strip);
}

FinderArrowButton::FinderArrowButton(QWidget* parent, FileRevealer reveal)
    : QToolButton(parent), reveal_(std::move(reveal)) {
  setObjectName(QStringLiteral("finderArrowButton"));
  setAutoRaise(true);
  setFixedSize(28, 28);
  setIconSize(QSize(15, 15));
  setAccessibleName(QStringLiteral("Show in File Manager"));
  connect(this, &QToolButton::clicked, this, [this] {
    if (path_ && reveal_) reveal_(*path_);
  });
  // Starts without a path through the same setter, so that the disabled state, the tooltip and the
  // faded symbol agree from the beginning.
  setPath(std::nullopt);
}

// The path must be stored before paintSymbol(), which picks full or 0.35 opacity from it. Passing
// no value disables the button.
void FinderArrowButton::setPath(std::optional<fs::path> path) {
  path_ = std::move(path);
  setEnabled(path_.has_value());
  setToolTip(path_ ? QStringLiteral("Show in File Manager") : QStringLiteral("Choose a path first"));
  paintSymbol();
}

void FinderArrowButton::paintSymbol() {
  setIcon(symbolIcon(QStringLiteral("arrow.up.right"), secondaryColor(palette(), path_ ? 1.0 : 0.35), 15));
}

void FinderArrowButton::changeEvent(QEvent* event) {
  QToolButton::changeEvent(event);
  // The colour is drawn into the icon, so the icon has to be made again for a new palette.
  if (event->type() == QEvent::PaletteChange) paintSymbol();
}

}  // namespace nimbrel::shell
