/*
 * Builds the modal dialog that tells the user COLMAP is missing and finds and starts a terminal
 * program for its button. The constructor lays out the texts, a pill for each of the two commands
 * and the button, then wires the signals. A click on the button goes through openTerminal and
 * terminalProgram to the injected TerminalServices, and the boolean that comes back decides
 * whether the warning note is visible. Closing leads through the dialog's finished signal to the
 * caller's dismiss callback. Colours and icons are derived from the palette and are redone when it
 * changes.
 */
#include "app/shell/sheets/colmap_help_sheet.h"

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/shell/style/shell_style.h"
#include "app/shell/sections/step_state_style.h"
#include "app/shell/style/symbols.h"

namespace nimbrel::shell {

namespace {

QLabel* makeStepTitle(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = shellFont(ShellFont::caption);
  font.setWeight(QFont::Medium);
  label->setFont(font);
  return label;
}

}  // namespace

std::optional<QString> terminalProgram(const TerminalServices& services) {
  // Each empty service is replaced on its own, so a caller can override one and keep the real
  // behaviour of the others. An unset variable becomes nullopt, while one set to an empty string
  // comes back as an empty value.
  const auto environment = services.environment ? services.environment : [](const char* name) -> std::optional<QString> {
    if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
    return qEnvironmentVariable(name);
  };
  const auto locate = services.locate ? services.locate : [](const QString& program) -> std::optional<QString> {
    // A path names the program itself; a bare name is looked up on the PATH.
    if (program.contains(QLatin1Char('/'))) {
      // A directory can carry the execute bit too, so isFile() is tested as well. A relative path
      // such as "bin/term" is resolved against the current working directory and returned as
      // absolute.
      const QFileInfo file(program);
      if (file.isFile() && file.isExecutable()) return file.absoluteFilePath();
      return std::nullopt;
    }
    // findExecutable reports a miss as an empty string, which is turned into nullopt so that
    // callers have one way to test for failure.
    const QString found = QStandardPaths::findExecutable(program);
    if (found.isEmpty()) return std::nullopt;
    return found;
  };
  // `$TERMINAL` is a program, not a command line: it is never split or handed to a shell.
  if (const std::optional<QString> chosen = environment("TERMINAL"); chosen && !chosen->trimmed().isEmpty())
    if (std::optional<QString> found = locate(chosen->trimmed())) return found;
  // Reached when the variable is unset, blank after trimming, or names something that cannot be
  // found. A value such as "kitty --hold" is looked up whole as one program name, misses, and ends
  // up here.
  return locate(QStringLiteral("x-terminal-emulator"));
}

bool openTerminal(const TerminalServices& services) {
  const auto launch = services.launch ? services.launch : [](const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
  };
  const std::optional<QString> program = terminalProgram(services);
  // The && keeps launch from being called, and the optional from being dereferenced, when no
  // terminal was found. True means that the process started, not that a window appeared.
  return program && launch(*program, {});
}

ColmapInstallHelpSheet::ColmapInstallHelpSheet(InstallCommands commands, std::function<void()> dismiss,
                                               QWidget* parent, DelayedCall later, TerminalServices terminal)
    : QDialog(parent), dismiss_(std::move(dismiss)), terminalServices_(std::move(terminal)) {
  setObjectName(QStringLiteral("colmapInstallHelpSheet"));
  setWindowTitle(QStringLiteral("COLMAP Not Found"));
  setWindowModality(Qt::WindowModal);
  setFixedWidth(500);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(14);

  auto* header = new QHBoxLayout;
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  title_ = new QLabel(QStringLiteral("COLMAP Not Found"), this);
  title_->setFont(shellFont(ShellFont::title));
  // The app's fixed name, whatever the configuration says.
  message_ = new QLabel(QStringLiteral("Nimbrel Studio needs COLMAP for Structure-from-Motion. Update the package "
                                       "lists first, then install COLMAP."),
                        this);
  message_->setFont(shellFont(ShellFont::body));
  message_->setWordWrap(true);
  titles->addWidget(title_);
  titles->addWidget(message_);
  header->addLayout(titles, 1);
  close_ = new QToolButton(this);
  close_->setObjectName(QStringLiteral("closeColmapHelpButton"));
  close_->setAutoRaise(true);
  close_->setFixedSize(22, 22);
  close_->setToolTip(QStringLiteral("Close"));
  close_->setAccessibleName(QStringLiteral("Close"));
  header->addWidget(close_, 0, Qt::AlignTop);
  column->addLayout(header);

  // The label and pill parameters are references to member pointers, so each call fills in two
  // members. The later callback is copied rather than moved because both pills need it; if it is
  // empty, each pill falls back to its own timer.
  auto addStep = [&](const QString& title, const QString& command, QLabel*& label, CommandCopyPill*& pill) {
    auto* step = new QVBoxLayout;
    step->setSpacing(7);
    label = makeStepTitle(title, this);
    pill = new CommandCopyPill(command, this, later);
    step->addWidget(label);
    step->addWidget(pill);
    column->addLayout(step);
  };
  addStep(QStringLiteral("Update package lists"), commands.packageManagerCommand, refreshStep_, refreshPill_);
  addStep(QStringLiteral("Install COLMAP"), commands.colmapInstallCommand, installStep_, installPill_);

  auto* footer = new QHBoxLayout;
  footer_ = new QLabel(QStringLiteral("Once COLMAP is installed, restart Nimbrel Studio."), this);
  footer_->setFont(shellFont(ShellFont::caption));
  footer_->setWordWrap(true);
  footer->addWidget(footer_, 1, Qt::AlignBottom);
  terminal_ = new QPushButton(QStringLiteral("Open Terminal"), this);
  terminal_->setObjectName(QStringLiteral("openTerminalButton"));
  terminal_->setAttribute(Qt::WA_MacSmallSize);
  // Push buttons in a QDialog are auto-default unless told otherwise, so without this the Return
  // key could start a terminal.
  terminal_->setAutoDefault(false);
  footer->addWidget(terminal_, 0, Qt::AlignBottom);
  column->addLayout(footer);
  terminalNote_ = new QLabel(QStringLiteral("No terminal program was found to open. Copy the two commands "
                                            "above and run them in a terminal of your own, or from a text "
                                            "console."),
                             this);
  terminalNote_->setObjectName(QStringLiteral("terminalNote"));
  terminalNote_->setFont(shellFont(ShellFont::caption));
  terminalNote_->setWordWrap(true);
  // A hidden widget takes no room in the layout, so the sheet opens without a gap where the note
  // would be.
  terminalNote_->hide();
  column->addWidget(terminalNote_);

  connect(close_, &QToolButton::clicked, this, &QDialog::reject);
  // Hooked to finished rather than to the close button, so that dismissing with Escape, which also
  // rejects the dialog, reaches the callback too.
  connect(this, &QDialog::finished, this, [this] {
    if (dismiss_) dismiss_();
  });
  // A click that opens nothing must say so, and point at what still works: the copy buttons.
  connect(terminal_, &QPushButton::clicked, this, [this] {
    const bool opened = openTerminal(terminalServices_);
    terminalNote_->setVisible(!opened);
    // The note was left out of the height when the sheet was laid out, so the dialog has to grow
    // to fit it. The width stays at the fixed 500.
    if (!opened) adjustSize();
  });
  // Must come after all the widgets are created, because it dereferences five of the member
  // pointers.
  paintSymbols();
}

// The icons are drawn in a fixed colour and do not follow the palette by themselves, so this runs
// once at construction and again on each palette change. It can be repeated freely because it only
// overwrites colours and icons.
void ColmapInstallHelpSheet::paintSymbols() {
  setTextColor(message_, secondaryColor(palette()));
  setTextColor(footer_, secondaryColor(palette()));
  setTextColor(terminalNote_, systemOrange);
  const QColor text = palette().color(QPalette::ButtonText);
  close_->setIcon(symbolIcon(QStringLiteral("xmark"), text, 14));
  terminal_->setIcon(symbolIcon(QStringLiteral("terminal"), text, 14));
}

void ColmapInstallHelpSheet::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) paintSymbols();
}

// Returns at once instead of blocking, since open() starts no nested event loop. The sheet deletes
// itself when closed, so a caller that keeps the returned pointer beyond that moment should hold
// it in a QPointer.
ColmapInstallHelpSheet* showColmapHelpSheet(QWidget* window, const InstallCommands& commands,
                                            std::function<void()> dismiss, DelayedCall later,
                                            TerminalServices terminal) {
  auto* sheet = new ColmapInstallHelpSheet(commands, std::move(dismiss), window, std::move(later), std::move(terminal));
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->open();
  return sheet;
}

}  // namespace nimbrel::shell
