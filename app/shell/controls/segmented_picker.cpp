/*
 * Turns a list of segments into checkable buttons and translates between button and tag. The
 * button group's ids are the indexes into `segments_`, so buttons, ids and vector are replaced
 * together in setSegments. A click goes from id to segment to `onSelect`, while setSelection goes
 * from tag to button and reports nothing back. Colours are written into style sheets, so restyle
 * runs again for new segments and for a changed palette.
 */
#include "app/shell/controls/segmented_picker.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QToolButton>

#include "app/shell/style/shell_style.h"

namespace nimbrel::shell {

SegmentedPicker::SegmentedPicker(QString label, int width, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)), row_(new QHBoxLayout(this)) {
  setAccessibleName(label);
  setFixedWidth(width);
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(0);
  group_->setExclusive(true);
  connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
    if (id < 0 || static_cast<std::size_t>(id) >= segments_.size()) return;
    // An empty std::function would throw when called. A click on the segment already checked
    // reports its tag again.
    if (onSelect) onSelect(segments_[static_cast<std::size_t>(id)].tag);
  });
}

// The new buttons start unchecked, so the caller sets the selection again afterwards.
void SegmentedPicker::setSegments(std::vector<Segment> segments) {
  // buttons() returns its own list, so removing from the group does not disturb the loop.
  for (QAbstractButton* button : group_->buttons()) {
    group_->removeButton(button);
    delete button;
  }
  segments_ = std::move(segments);
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    auto* button = new QToolButton(this);
    button->setText(segments_[i].title);
    button->setCheckable(true);
    button->setFont(systemFont(12));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Without an explicit id the group would hand out negative ones, and the click handler would
    // drop them.
    group_->addButton(button, static_cast<int>(i));
    row_->addWidget(button);
  }
  restyle();
}

void SegmentedPicker::setSelection(std::optional<std::int64_t> tag) {
  QAbstractButton* wanted = nullptr;
  // The loop runs on after a match, so among duplicate tags the last segment is checked.
  for (std::size_t i = 0; i < segments_.size(); ++i)
    if (tag && segments_[i].tag == *tag) wanted = group_->button(static_cast<int>(i));
  if (wanted) {
    wanted->setChecked(true);
    return;
  }
  // An exclusive group keeps one segment checked; a value outside the segments shows none.
  group_->setExclusive(false);
  for (QAbstractButton* button : group_->buttons()) button->setChecked(false);
  group_->setExclusive(true);
}

std::optional<std::int64_t> SegmentedPicker::selection() const {
  const int id = group_->checkedId();
  // The group reports -1 when nothing is checked.
  if (id < 0) return std::nullopt;
  return segments_[static_cast<std::size_t>(id)].tag;
}

// Null when no segment has this index.
QAbstractButton* SegmentedPicker::segmentButton(std::size_t index) const {
  return group_->button(static_cast<int>(index));
}

void SegmentedPicker::restyle() {
  const QPalette& colors = palette();
  const QString border = secondaryColor(colors, 0.45).name(QColor::HexArgb);
  const QString fill = controlBackgroundColor(colors).name(QColor::HexArgb);
  const QString selected = colors.color(QPalette::Highlight).name(QColor::HexArgb);
  const QString selectedText = colors.color(QPalette::HighlightedText).name(QColor::HexArgb);
  const int count = static_cast<int>(segments_.size());
  for (int i = 0; i < count; ++i) {
    // Only the outer ends are rounded: of three segments, the first gets 5px left, the middle
    // none, the last 5px right. A single segment gets both.
    const QString left = i == 0 ? QStringLiteral("5px") : QStringLiteral("0px");
    const QString right = i == count - 1 ? QStringLiteral("5px") : QStringLiteral("0px");
    group_->button(i)->setStyleSheet(
        QStringLiteral("QToolButton { border: 1px solid %1; %2 background: %3; padding: 1px 4px;"
                       " border-top-left-radius: %4; border-bottom-left-radius: %4;"
                       " border-top-right-radius: %5; border-bottom-right-radius: %5; }"
                       " QToolButton:checked { background: %6; color: %7; }"
                       " QToolButton:disabled { color: %8; }")
            .arg(border, i == 0 ? QString() : QStringLiteral("border-left: none;"), fill, left, right, selected,
                 selectedText, secondaryColor(colors, 0.5).name(QColor::HexArgb)));
  }
}

void SegmentedPicker::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) restyle();
}

}  // namespace nimbrel::shell
