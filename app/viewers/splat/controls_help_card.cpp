/*
 * Lays out the bindings card from two fixed tables: each becomes a titled box with the action at
 * the left and its binding at the right, under a heading line with the close button. The tables
 * are display text only and no input is wired here, so a change to the viewer's input handling
 * needs a matching change in the rows.
 */
#include "app/viewers/splat/controls_help_card.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace nimbrel {

// Built on the first call and kept for the process, so the returned reference stays valid.
const std::vector<HelpRow>& mouseHelpRows() {
  static const std::vector<HelpRow> rows{
      {"Rotate", "Drag"},
      {"Translate", "Ctrl + Drag  \u2022  Right-click Drag"},
      // Most mice here have a wheel and no trackpad; both zoom.
      {"Zoom", "Mouse Wheel  \u2022  Pinch"},
      {"Reset View", "Long-press"},
  };
  return rows;
}

const std::vector<HelpRow>& keyboardHelpRows() {
  static const std::vector<HelpRow> rows{
      {"Move", "W / A / S / D or Arrow Keys"},
      {"Up / Down", "E / Q"},
      {"Fast", "Hold \u21e7 (Shift)"},
      {"Fly", "Hold \u21e7 (Shift) and Alt"},
      {"Fly Faster", "Hold \u21e7 (Shift) and \u2303 (Control)"},
  };
  return rows;
}

namespace {

// The box is made without a parent; the card's layout takes it over when the caller adds it, as
// the grid does here for the labels.
QGroupBox* group(const char* title, const std::vector<HelpRow>& rows) {
  auto* box = new QGroupBox(QString::fromUtf8(title));
  auto* grid = new QGridLayout(box);
  grid->setVerticalSpacing(8);
  grid->setHorizontalSpacing(12);
  int row = 0;
  for (const HelpRow& r : rows) {
    auto* action = new QLabel(QString::fromUtf8(r.action));
    auto* binding = new QLabel(QString::fromUtf8(r.binding));
    binding->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(action, row, 0);
    grid->addWidget(binding, row, 1);
    ++row;
  }
  // The binding column takes all the spare width, which with its right alignment puts the bindings
  // at the box's edge.
  grid->setColumnStretch(1, 1);
  return box;
}

}  // namespace

ControlsHelpCard::ControlsHelpCard(QWidget* parent) : QFrame(parent) {
  // The style sheet's selectors start from this name, so the two must change together.
  setObjectName("controlsHelpCard");
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(
      "#controlsHelpCard { background: rgba(40, 40, 44, 225); border-radius: 12px; }"
      "#controlsHelpCard QLabel, #controlsHelpCard QGroupBox { color: white; }"
      "#controlsHelpCard QGroupBox { border: 1px solid rgba(255, 255, 255, 40); border-radius: 6px;"
      " margin-top: 14px; padding-top: 6px; }"
      "#controlsHelpCard QGroupBox::title { subcontrol-origin: margin; left: 8px; }");
  setMinimumWidth(420);
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(16);
  auto* title = new QHBoxLayout;
  auto* heading = new QLabel("Controls");
  QFont font = heading->font();
  font.setBold(true);
  // A 10 pt default gives a 16 pt heading.
  font.setPointSizeF(font.pointSizeF() * 1.6);
  heading->setFont(font);
  close_ = new QToolButton;
  close_->setText(QString::fromUtf8("\u2715"));
  close_->setAccessibleName("Close");
  close_->setAutoRaise(true);
  close_->setStyleSheet("QToolButton { color: #bbbbbb; font-weight: bold; padding: 8px; border-radius: 14px;"
                        " background: rgba(255, 255, 255, 30); }");
  // Hidden, not deleted, so the same card can be shown again.
  connect(close_, &QToolButton::clicked, this, &QWidget::hide);
  title->addWidget(heading);
  title->addStretch(1);
  title->addWidget(close_);
  layout->addLayout(title);
  layout->addWidget(group("Mouse / Trackpad", mouseHelpRows()));
  layout->addWidget(group("Keyboard", keyboardHelpRows()));
}

}  // namespace nimbrel
