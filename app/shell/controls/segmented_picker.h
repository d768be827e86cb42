// A segmented picker: a row of exclusive segments, each a title and a whole-number tag, over a
// fixed width. It shows the selection it is given (none when the value is not among the
// segments) and reports the tag of a segment the user picks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QWidget>

#include "app/shell/controls/value_binding.h"

class QAbstractButton;
class QButtonGroup;
class QHBoxLayout;

namespace nimbrel::shell {

struct Segment {
  QString title;
  std::int64_t tag = 0;
};

class SegmentedPicker : public QWidget {
  Q_OBJECT
 public:
  // `label` names the picker for accessibility; it is not drawn.
  SegmentedPicker(QString label, int width, QWidget* parent = nullptr);
  void setSegments(std::vector<Segment> segments);
  // Checks the segment with `tag`, or none.
  void setSelection(std::optional<std::int64_t> tag);
  std::optional<std::int64_t> selection() const;
  std::function<void(std::int64_t)> onSelect;

  const std::vector<Segment>& segments() const { return segments_; }
  QAbstractButton* segmentButton(std::size_t index) const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  std::vector<Segment> segments_;
  QButtonGroup* group_;
  QHBoxLayout* row_;
};

// Shows the bound value on `picker` and writes a picked segment back through the binding;
// `fromTag` gives the setting of a tag, or none.
template <class Setting, class FromTag>
void bindSegmentedPicker(SegmentedPicker& picker, const ValueBinding<Setting>& binding, FromTag fromTag) {
  picker.onSelect = [set = binding.set, fromTag](std::int64_t tag) {
    if (!set) return;
    if (std::optional<Setting> value = fromTag(tag)) set(*value);
  };
  if (binding.get)
    picker.setSelection(static_cast<std::int64_t>(binding.get()));
  else
    picker.setSelection(std::nullopt);
}

}  // namespace nimbrel::shell
