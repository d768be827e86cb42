// The workspace window's shared look: the fonts, the spring used for its animated changes, the
// corner radius of its cards and the reading of the dark appearance. Every view of the window takes
// these by name instead of repeating their values.
#pragma once

#include <functional>

#include <QColor>
#include <QFont>
#include <QPalette>

class QTimer;
class QWidget;

namespace nimbrel::shell {

// The window's fonts: the system font at a fixed size, given in points of a 96-dpi screen (so a
// 12.5-point font is 12.5 pixels high there, as the window's layout figures assume).
enum class ShellFont {
  body,          // 12.5
  caption,       // 12
  footnote,      // 11.5
  title,         // 15 medium
  headline,      // 14 medium
  sectionLabel,  // 10.5 medium
  cardTitle,     // 17 medium
  cardSubtitle,  // 11.5
  cardIcon,      // 20 medium
  modeIcon,      // 18 medium
  icon,          // 15 medium
  emphasis,      // 12.5 medium
  log,           // 11.5 monospaced
};
QFont shellFont(ShellFont font);
// The system font at `size` layout points and `weight`.
QFont systemFont(double size, QFont::Weight weight = QFont::Normal);

// The spring of the window's animated changes; its settling time is what a Qt animation uses.
struct SpringAnimation {
  double response = 0.42;
  double dampingFraction = 0.82;
  double blendDuration = 0.0;
};
inline constexpr SpringAnimation standardSpring{};
// Milliseconds for a Qt animation that follows the spring; 0 while animations are off.
int springDurationMilliseconds(const SpringAnimation& spring = standardSpring);
// Tests switch animations off so every change lands at once.
void setAnimationsEnabled(bool enabled);
bool animationsEnabled();

// Every rounded card, panel and badge of the window uses this corner radius family; a section's
// card is 18.
inline constexpr double stepSectionCornerRadius = 18.0;

// Dark appearance: the palette's window colour is darker than mid-grey. Views read it when they
// paint and when a palette change arrives, so a switch of the desktop's theme is followed.
bool isDarkAppearance(const QPalette& palette);
// The secondary text colour of the palette (for borders and quiet labels) at `opacity`.
QColor secondaryColor(const QPalette& palette, double opacity = 1.0);
// The controls' background colour at `opacity`.
QColor controlBackgroundColor(const QPalette& palette, double opacity = 1.0);
// Draws the widget's text (labels and buttons alike) in `color`.
void setTextColor(QWidget* widget, const QColor& color);
// A redraw that runs once for a run of changes, when control is back in the event loop: creating
// or opening a workspace publishes several changes in a row, and a redraw on each held the window
// while the create sheet stood on screen taking the user's clicks. Connect the changes to the
// returned timer's start(); the timer belongs to `receiver`, so a redraw never outlives it.
QTimer* refreshOnceAfterChanges(QObject* receiver, std::function<void()> refresh);
// Sets the font of a widget and of everything inside it that keeps the default.
void applyShellFont(QWidget* widget, ShellFont font);

// Paints the whole of `widget` as a rounded card: `fill` inside, a `lineWidth` outline in
// `outline` (from a paint event).
void paintRoundedCard(QWidget* widget, double radius, const QColor& fill, const QColor& outline,
                      double lineWidth = 1.0);

}  // namespace nimbrel::shell
