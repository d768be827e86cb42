// The super-user cap on how many seconds of the input video are used: a whole-seconds text field
// that the arrow keys step, two chevrons that step by one second, and the unit "secs". A cap not
// above 0 means "no cap": the control then shows and steps from the maximum, the video's
// duration, which is why its help says the cap defaults to the video's length.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QLineEdit>
#include <QString>
#include <QWidget>

#include "app/shell/controls/value_binding.h"

class QLabel;
class QToolButton;

namespace nimbrel::shell {

// What the control shows and steps from: without a maximum the value (0 when negative); with a
// maximum M, M for a value not above 0, else the smaller of the value and M.
std::int64_t effectiveSeconds(std::int64_t value, std::optional<std::int64_t> maximumSeconds);
// A whole number of seconds: surrounding white space ignored, an optional sign, decimal digits and
// nothing else ("4.5" and "45s" are refused); none when empty or out of range.
std::optional<std::int64_t> parseSeconds(const QString& text);

// A text field that reports the up and down arrow keys as steps of +1 and -1 (consumed even when
// nobody listens) unless Control, Alt or Meta is held, and Return as the end of editing. It also
// tells when it stops being the focus of its window: a switch to another window or a popup menu
// leaves it focused there, so that is not an end of editing.
class ArrowSteppingTextField : public QLineEdit {
  Q_OBJECT
 public:
  explicit ArrowSteppingTextField(QWidget* parent = nullptr);
  std::function<void(int)> onStep;
  std::function<void()> onReturn;

 signals:
  void editingEnded();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

// Edits a whole number of seconds through a binding, never below 1 by stepping and never above the
// optional maximum. While the user is typing the text is theirs: model updates do not overwrite
// it, though every parsable change is written through at once; ending the edit (Return, focus
// leaving the field) writes the typed value, or the bound one when the text does not parse, and
// shows it.
class KeyboardSteppingSecondsField : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    ValueBinding<std::int64_t> seconds;
    std::optional<std::int64_t> maximumSeconds;
  };
  explicit KeyboardSteppingSecondsField(QWidget* parent = nullptr);
  // The latest description; the text follows it unless the user is editing.
  void setInputs(Inputs inputs);
  // One step (+1 or -1) from the text when it parses, else from the bound value.
  void step(int by);
  bool isEditing() const { return isEditing_; }
  ArrowSteppingTextField* textField() const { return field_; }

 private:
  std::int64_t boundSeconds() const;
  void showText(std::int64_t seconds);
  void textEdited(const QString& text);
  void endEditing();
  void endEditingInWindow();

  Inputs inputs_;
  bool isEditing_ = false;
  ArrowSteppingTextField* field_;
};

// The "Max Cap" row of the preparation options.
class SuperUserDurationLimitControl : public QWidget {
  Q_OBJECT
 public:
  using Inputs = KeyboardSteppingSecondsField::Inputs;
  static QString labelText();
  explicit SuperUserDurationLimitControl(QWidget* parent = nullptr);
  void setInputs(Inputs inputs);
  // The chevrons' step, on the bound value (never from the text being typed).
  void step(int by);

  KeyboardSteppingSecondsField* field() const { return field_; }
  QToolButton* upButton() const { return up_; }
  QToolButton* downButton() const { return down_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void paintSymbols();
  Inputs inputs_;
  KeyboardSteppingSecondsField* field_;
  QToolButton* up_;
  QToolButton* down_;
  QLabel* unit_;
};

}  // namespace nimbrel::shell
