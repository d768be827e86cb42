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

}  // namespace nimbrel::shell
