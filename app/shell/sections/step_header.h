// The chrome of the step sections: the numbered step header, the collapsible header of a long
// step, the sub-step rows of structure-from-motion, the settings gear and the help buttons. They
// hold no model: the section that places them computes every label, colour, flag and action and
// hands them in; the only state they own is whether a help popover is open.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QColor>
#include <QFrame>
#include <QString>
#include <QStringList>
#include <QToolButton>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace nimbrel::shell {

class FinderArrowButton;

// A two-way reference to a flag the section owns.
struct BoolBinding {
  std::function<bool()> get;
  std::function<void(bool)> set;
};

// The steps' thin progress bar (thousandths, no text) and its fraction, clamped to 0 ... 1 with
// NaN as no progress.
QProgressBar* makeStepProgressBar(QWidget* parent);
void setStepProgress(QProgressBar* bar, double fraction);

// Builds a popover's content inside the popover each time it opens.
using PopoverContent = std::function<QWidget*(QWidget* parent)>;

// A popover hanging below its anchor; closing it (a click outside included) runs `onClosed`.
class AnchoredPopover : public QFrame {
  Q_OBJECT
 public:
  explicit AnchoredPopover(QWidget* anchor);
  void setOnClosed(std::function<void()> onClosed) { onClosed_ = std::move(onClosed); }
  // Replaces the content and shows the popover below the anchor.
  void present(QWidget* content);

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* anchor_;
  QWidget* content_ = nullptr;
  std::function<void()> onClosed_;
};

// A filled circle in the step's state colour; its tooltip names the state.
class StateDot : public QWidget {
  Q_OBJECT
 public:
  StateDot(int diameter, QWidget* parent = nullptr);
  void setState(const QString& label, const QColor& color);
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

class SettingsGearButton : public QToolButton {
  Q_OBJECT
 public:
  struct Inputs {
    std::function<void()> action;
    QString help;
    std::optional<BoolBinding> isPresented;
    PopoverContent popoverContent;
  };
  explicit SettingsGearButton(QWidget* parent = nullptr);
  void setInputs(Inputs inputs);
  // Opens or closes the popover to match the flag; a gear without a flag or content has none.
  void syncPopover();
  bool hasPopover() const { return inputs_.isPresented.has_value() && bool(inputs_.popoverContent); }
  AnchoredPopover* popover() const { return popover_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void paintSymbol();
  Inputs inputs_;
  AnchoredPopover* popover_ = nullptr;
};

// A question-mark button that toggles a fixed-width popover of help text.
class HelpPopoverButton : public QToolButton {
  Q_OBJECT
 public:
  HelpPopoverButton(QString toolTip, int popoverWidth, bool secondaryTint, QWidget* parent = nullptr);
  void setParagraphs(QStringList paragraphs);
  const QStringList& paragraphs() const { return paragraphs_; }
  bool isShowingHelp() const { return isShowingHelp_; }
  void setShowingHelp(bool showing);
  AnchoredPopover* popover() const { return popover_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void paintSymbol();
  QStringList paragraphs_;
  int popoverWidth_;
  bool secondaryTint_;
  bool isShowingHelp_ = false;
  AnchoredPopover* popover_;
};

class StepHeaderHelpButton : public HelpPopoverButton {
  Q_OBJECT
 public:
  explicit StepHeaderHelpButton(QString message, QWidget* parent = nullptr);
};

// The paragraphs of the mask help, in order, for the toggles the section shows.
QStringList maskHelpParagraphs(bool showsBackground, bool showsBottom);

class MaskHelpButton : public HelpPopoverButton {
  Q_OBJECT
 public:
  explicit MaskHelpButton(QWidget* parent = nullptr);
  void setShown(bool showsBackground, bool showsBottom);
};

class StepHeader : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    int number = 1;
    QString title;
    std::optional<QString> titleHelpText;
    QString stateLabel;
    QColor color;
    std::optional<std::filesystem::path> finderPath;
    std::function<void()> runAction;  // empty: no run button
    bool isRunEnabled = false;
    std::function<void()> settingsAction;  // empty: no gear
    std::optional<BoolBinding> isShowingSettings;
    QString settingsHelp;
    PopoverContent settingsPopover;
  };
  explicit StepHeader(QWidget* parent = nullptr);
  void setInputs(Inputs inputs);

  QLabel* titleLabel() const { return title_; }
  StepHeaderHelpButton* helpButton() const { return help_; }  // null without help text
  QToolButton* runButton() const { return run_; }
  SettingsGearButton* gearButton() const { return gear_; }
  FinderArrowButton* finderButton() const { return finder_; }
  StateDot* stateDot() const { return dot_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void paintRunSymbol();
  Inputs inputs_;
  QLabel* title_;
  StepHeaderHelpButton* help_ = nullptr;
  QToolButton* run_;
  SettingsGearButton* gear_;
  FinderArrowButton* finder_;
  StateDot* dot_;
};

class CollapsibleWorkflowHeader : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    QString title;
    std::optional<QString> metadataLabel;
    std::optional<QString> warningLabel;
    std::function<void()> warningAction;  // empty: the badge shows but is disabled
    QString stateLabel;
    QColor color;
    bool isExpanded = false;
    std::function<void()> toggleAction;
    std::function<void()> runAction;
    std::function<void()> cancelAction;
    bool isRunEnabled = false;
    bool isRunning = false;
    QString runHelp;
    std::function<void()> settingsAction;  // empty: no gear
    std::optional<BoolBinding> isShowingSettings;
    QString settingsHelp;
    PopoverContent settingsPopover;
    // While collapsed: what runs and how far it is (a sub-step's title and its fraction), beside
    // the state dot; a running section would otherwise show only the dot. Empty: nothing shown.
    std::optional<QString> collapsedStatus;
    double collapsedProgress = 0.0;
    // How far, in the run's own units, in place of the percentage: a long training run moves a
    // whole percent only every hundredth of its steps.
    std::optional<QString> collapsedMeasure;
  };
  explicit CollapsibleWorkflowHeader(QWidget* parent = nullptr);
  void setInputs(Inputs inputs);

  QToolButton* chevronButton() const { return chevron_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* metadataBadge() const { return metadata_; }
  QPushButton* warningBadge() const { return warning_; }
  // Run while idle, cancel while running: one button whose role follows `isRunning`.
  QToolButton* runOrCancelButton() const { return runOrCancel_; }
  SettingsGearButton* gearButton() const { return gear_; }
  StateDot* stateDot() const { return dot_; }
  QLabel* collapsedStatusLabel() const { return collapsedStatus_; }
  QProgressBar* collapsedProgressBar() const { return collapsedProgress_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // Runs `action` after showing the details when they are hidden.
  void expandThen(const std::function<void()>& action) const;
  void paintSymbols();
  Inputs inputs_;
  bool pressedOnFreeArea_ = false;
  QToolButton* chevron_;
  QLabel* title_;
  QLabel* metadata_;
  QPushButton* warning_;
  QLabel* collapsedStatus_;
  QProgressBar* collapsedProgress_;
  QToolButton* runOrCancel_;
  SettingsGearButton* gear_;
  StateDot* dot_;
};

class SfMStepRow : public QWidget {
  Q_OBJECT
 public:
  struct Inputs {
    QString title;
    QString stateLabel;
    QColor color;
    std::optional<QString> elapsedText;
    double progress = 0.0;
    bool isRunning = false;
    QString actionTitle;
    QString actionSystemImage;
    bool isRunEnabled = false;
    std::function<void()> runAction;
    std::function<void()> cancelAction;
    // What the step is doing while it runs (its phase), or a note its result calls for (the
    // incremental mapper made the sparse model); hidden when none.
    std::optional<QString> statusText{};
  };
  explicit SfMStepRow(QWidget* parent = nullptr);
  void setInputs(Inputs inputs);

  QLabel* titleLabel() const { return title_; }
  QPushButton* actionButton() const { return action_; }
  QLabel* elapsedLabel() const { return elapsed_; }
  QLabel* statusLabel() const { return status_; }
  QProgressBar* progressBar() const { return progress_; }
  StateDot* stateDot() const { return dot_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The rows stand side by side, whose layout does not ask a wrapped label for its height at
  // the width it gets: the status line asks for it itself.
  void fitStatusHeight();

  Inputs inputs_;
  StateDot* dot_;
  QLabel* title_;
  QPushButton* action_;
  QLabel* elapsed_;
  QLabel* status_;
  QProgressBar* progress_;
};

}  // namespace nimbrel::shell
