// The sheet shown when COLMAP cannot be found: what to install, the distribution's two package
// commands in pills that copy themselves, and a button that opens a terminal. The sheet checks
// nothing itself; the model looks for COLMAP again when the app becomes active.
#pragma once

#include <functional>
#include <optional>

#include <QDialog>
#include <QString>
#include <QStringList>

#include "app/shell/sheets/command_pill.h"
#include "app/shell/main-window/nimbrel_studio_view.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace nimbrel::shell {

// How a terminal is found and started; empty members take the desktop's own.
struct TerminalServices {
  // An environment variable's value, or none when it is unset.
  std::function<std::optional<QString>(const char* name)> environment;
  // A program's location on the PATH (or the path itself when it names a program), or none.
  std::function<std::optional<QString>(const QString& program)> locate;
  // Starts the program with the arguments, detached; answers whether it started.
  std::function<bool(const QString& program, const QStringList& arguments)> launch;
};

// The user's terminal: the program `$TERMINAL` names when it is found, else the desktop's
// "x-terminal-emulator"; none when neither is installed.
std::optional<QString> terminalProgram(const TerminalServices& services = {});
// Starts that terminal without arguments; whether one started (false without one).
bool openTerminal(const TerminalServices& services = {});

class ColmapInstallHelpSheet : public QDialog {
  Q_OBJECT

 public:
  ColmapInstallHelpSheet(InstallCommands commands, std::function<void()> dismiss, QWidget* parent = nullptr,
                         DelayedCall later = {}, TerminalServices terminal = {});

  QLabel* titleLabel() const { return title_; }
  QLabel* messageLabel() const { return message_; }
  QToolButton* closeButton() const { return close_; }
  QLabel* refreshStepLabel() const { return refreshStep_; }
  CommandCopyPill* refreshPill() const { return refreshPill_; }
  QLabel* installStepLabel() const { return installStep_; }
  CommandCopyPill* installPill() const { return installPill_; }
  QLabel* footerLabel() const { return footer_; }
  QPushButton* terminalButton() const { return terminal_; }
  // Shown when "Open Terminal" found no terminal or could not start it: what to do instead.
  QLabel* terminalNoteLabel() const { return terminalNote_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void paintSymbols();
  std::function<void()> dismiss_;
  TerminalServices terminalServices_;
  QLabel* title_;
  QLabel* message_;
  QToolButton* close_;
  QLabel* refreshStep_;
  CommandCopyPill* refreshPill_;
  QLabel* installStep_;
  CommandCopyPill* installPill_;
  QLabel* footer_;
  QPushButton* terminal_;
  QLabel* terminalNote_;
};

// Opens the sheet over `window` (with `open()`, so the window stays responsive to tests); closing
// it runs `dismiss`.
ColmapInstallHelpSheet* showColmapHelpSheet(QWidget* window, const InstallCommands& commands,
                                            std::function<void()> dismiss = {}, DelayedCall later = {},
                                            TerminalServices terminal = {});

}  // namespace nimbrel::shell
