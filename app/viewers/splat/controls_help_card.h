// The help card of the splat viewer: the mouse, trackpad and keyboard bindings, with a close
// button. Its parent places it; it hides itself when closed.
#pragma once

#include <QFrame>

#include <utility>
#include <vector>

class QToolButton;

namespace nimbrel {

struct HelpRow {
  const char* action;
  const char* binding;
};

// The rows of the two groups, in order. Ctrl stands for the command key of the bindings.
const std::vector<HelpRow>& mouseHelpRows();
const std::vector<HelpRow>& keyboardHelpRows();

class ControlsHelpCard : public QFrame {
 public:
  explicit ControlsHelpCard(QWidget* parent = nullptr);
  QToolButton* closeButton() const { return close_; }

 private:
  QToolButton* close_ = nullptr;
};

}  // namespace nimbrel
