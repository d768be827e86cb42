/*
 * Supplies the fonts, colours, animation timing and card painting that the window's views share.
 * Sizes are given in layout points and converted to Qt's points when a font is made. Colours are
 * derived from the palette passed in on each call, so nothing here has to be reset when the theme
 * changes. The state kept between calls is the animation switch and the family chosen for the log
 * font.
 */
#include "app/shell/style/shell_style.h"

#include <atomic>
#include <cmath>

#include <QFontDatabase>
#include <QFontInfo>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QWidget>

namespace nimbrel::shell {
namespace {

// Process-wide and atomic, so it can be read and switched from different threads without a lock.
std::atomic<bool> animationsOn{true};

struct FontSpec {
  double size;
  QFont::Weight weight;
  bool monospaced;
};

FontSpec specOf(ShellFont font) {
  switch (font) {
    case ShellFont::body: return {12.5, QFont::Normal, false};
    case ShellFont::caption: return {12, QFont::Normal, false};
    case ShellFont::footnote: return {11.5, QFont::Normal, false};
    case ShellFont::title: return {15, QFont::Medium, false};
    case ShellFont::headline: return {14, QFont::Medium, false};
    case ShellFont::sectionLabel: return {10.5, QFont::Medium, false};
    case ShellFont::cardTitle: return {17, QFont::Medium, false};
    case ShellFont::cardSubtitle: return {11.5, QFont::Normal, false};
    case ShellFont::cardIcon: return {20, QFont::Medium, false};
    case ShellFont::modeIcon: return {18, QFont::Medium, false};
    case ShellFont::icon: return {15, QFont::Medium, false};
    case ShellFont::emphasis: return {12.5, QFont::Medium, false};
    case ShellFont::log: return {11.5, QFont::Normal, true};
  }
  // A value outside the enum falls back to the body font.
  return {12.5, QFont::Normal, false};
}

// The family of the log font: the system's fixed font when it really is fixed-pitch. Some font
// sets put a family first for "monospace" that fontconfig does not mark monospaced (Noto Sans
// Mono, for a few wide glyphs); then DejaVu Sans Mono (the package list installs it), else the
// first fixed-pitch family the system has.
QString fixedPitchFamily() {
  const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  const QFontInfo info(system);
  if (info.fixedPitch()) return system.family();
  const QString preferred = QStringLiteral("DejaVu Sans Mono");
  if (QFontDatabase::isFixedPitch(preferred) && QFontDatabase::families().contains(preferred)) return preferred;
  for (const QString& family : QFontDatabase::families()) {
    if (QFontDatabase::isFixedPitch(family)) return family;
  }
  // No fixed-pitch family was found, so the log has to make do with the system's choice.
  return system.family();
}

}  // namespace

// 12.5 layout points become 12.5 * 72 / 96 = 9.375 Qt points. Apart from size and weight, the font
// stays as the desktop sets it.
QFont systemFont(double size, QFont::Weight weight) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  // Layout points are 96-dpi pixels; Qt's points are 1/72 inch.
  font.setPointSizeF(size * 72.0 / 96.0);
  font.setWeight(weight);
  return font;
}

QFont shellFont(ShellFont which) {
  const FontSpec spec = specOf(which);
  if (!spec.monospaced) return systemFont(spec.size, spec.weight);
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // Looked up on the first request for the log font and then kept, since the search may walk every
  // installed family. The font database needs the application object, so no log font may be asked
  // for before that exists.
  static const QString family = fixedPitchFamily();
  font.setFamily(family);
  font.setPointSizeF(spec.size * 72.0 / 96.0);
  font.setWeight(spec.weight);
  return font;
}

int springDurationMilliseconds(const SpringAnimation& spring) {
  if (!animationsEnabled()) return 0;
  // A damped spring settles (to within about 1%) after roughly response / damping seconds.
  const double seconds = spring.response / std::max(spring.dampingFraction, 0.05);
  return static_cast<int>(std::lround(seconds * 1000.0));
}

void setAnimationsEnabled(bool enabled) { animationsOn.store(enabled); }
bool animationsEnabled() { return animationsOn.load(); }

// Lightness runs from 0 to 255. The active group is read on purpose, so a window that loses the
// focus does not change its appearance.
bool isDarkAppearance(const QPalette& palette) {
  return palette.color(QPalette::Active, QPalette::Window).lightness() < 128;
}

QColor secondaryColor(const QPalette& palette, double opacity) {
  QColor color = palette.color(QPalette::Active, QPalette::WindowText);
  // `opacity` scales the base alpha of 0.55: 1.0 gives 0.55 and 0.5 gives 0.275.
  color.setAlphaF(static_cast<float>(0.55 * opacity));
  return color;
}

QColor controlBackgroundColor(const QPalette& palette, double opacity) {
  QColor color = palette.color(QPalette::Active, QPalette::Base);
  // Here `opacity` is the final alpha, unlike in `secondaryColor`.
  color.setAlphaF(static_cast<float>(opacity));
  return color;
}

// Labels draw with WindowText and buttons with ButtonText, so both are set, for the disabled state
// too. The other roles are kept. `setPalette` can send the widget a PaletteChange event, so a
// caller inside a palette handler must expect to be entered again.
void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::ButtonText, color);
  widget->setPalette(palette);
}

// Starting a running timer restarts it, which folds a burst into one timeout. The timer is already
// stopped when `refresh` runs, so a `start()` made from within it schedules another pass.
QTimer* refreshOnceAfterChanges(QObject* receiver, std::function<void()> refresh) {
  auto* pending = new QTimer(receiver);
  pending->setObjectName(QStringLiteral("pendingRefresh"));
  pending->setSingleShot(true);
  pending->setInterval(0);
  QObject::connect(pending, &QTimer::timeout, receiver, std::move(refresh));
  return pending;
}

void applyShellFont(QWidget* widget, ShellFont font) { widget->setFont(shellFont(font)); }

void paintRoundedCard(QWidget* widget, double radius, const QColor& fill, const QColor& outline,
                      double lineWidth) {
  QPainter painter(widget);
  painter.setRenderHint(QPainter::Antialiasing);
  // The outline is centred on the path, so half its width would fall outside the widget without
  // this inset: 0.5 for a width of 1, 1 for a width of 2.
  const double inset = lineWidth / 2.0;
  QPainterPath path;
  path.addRoundedRect(QRectF(widget->rect()).adjusted(inset, inset, -inset, -inset), radius, radius);
  // Filled before the outline is drawn, because the fill reaches the middle of the line and would
  // cover its inner half.
  painter.fillPath(path, fill);
  painter.setPen(QPen(outline, lineWidth));
  painter.drawPath(path);
}

}  // namespace nimbrel::shell
