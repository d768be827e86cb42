/*
 * Offers an address to the desktop and, when nothing takes it, puts it in a dialog for copying by
 * hand. The policy check comes first, then the opener, then a search of the top-level windows for
 * a dialog to reuse, and last a new one. No pointer to the shown dialog is kept, so the window
 * list is the only record of it.
 */
#include "app/web-sheet/link_address_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbrel::websheet {

LinkAddressDialog::LinkAddressDialog(const QUrl& url, const QString& note, QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("linkAddressDialog"));
  setWindowTitle(QStringLiteral("Open in Browser"));
  // openOrShowAddress() lets go of the dialog once it is open, so closing has to free it, with or
  // without a parent.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  note_ = new QLabel(this);
  note_->setObjectName(QStringLiteral("linkNote"));
  note_->setWordWrap(true);
  // The note can carry text from outside (a release's version): never read as markup.
  note_->setTextFormat(Qt::PlainText);
  column->addWidget(note_);
  auto* message = new QLabel(
      QStringLiteral("No web browser opened this page. Copy its address to open it yourself."), this);
  message->setWordWrap(true);
  column->addWidget(message);
  address_ = new QLineEdit(this);
  address_->setObjectName(QStringLiteral("linkAddress"));
  address_->setReadOnly(true);
  address_->setMinimumWidth(360);
  column->addWidget(address_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  copy_ = new QPushButton(QStringLiteral("Copy"), this);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  buttons->addWidget(copy_);
  buttons->addWidget(close);
  column->addLayout(buttons);
  connect(copy_, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(address_->text());
    address_->selectAll();
  });
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  copy_->setDefault(true);
  // Comes last because it writes to note_ and address_, which must exist by then.
  showAddress(url, note);
}

void LinkAddressDialog::showAddress(const QUrl& url, const QString& note) {
  note_->setText(note);
  // A reused dialog may still show an earlier note, so an empty one hides the label.
  note_->setVisible(!note.isEmpty());
  address_->setText(shownAddress(url));
  address_->setCursorPosition(0);
  address_->selectAll();
}

bool openOrShowAddress(const QUrl& url, const DesktopURLOpener& open, QWidget* parent,
                       const QString& note) {
  // The same false is returned here as after showing the dialog, so callers cannot tell the two
  // apart.
  if (!mayHandToDesktop(url)) return false;
  if (openExternally(url, open)) return true;
  // A second dialog would only stack on the first; the one shown takes the newest address.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* shown = qobject_cast<LinkAddressDialog*>(window);
    // A closed dialog can stay listed, hidden, until the event loop deletes it; an address put
    // there would never be seen.
    if (!shown || !shown->isVisible()) continue;
    shown->showAddress(url, note);
    shown->raise();
    shown->activateWindow();
    // The reused dialog keeps its first parent; `parent` is ignored here.
    return false;
  }
  // Owned by the top-level window, the dialog survives the deletion of a child widget passed as
  // `parent`.
  auto* dialog = new LinkAddressDialog(url, note, parent ? parent->window() : nullptr);
  dialog->setWindowModality(Qt::WindowModal);
  // Returns at once, unlike exec(), so a navigation decision waiting on this call is not held up.
  dialog->open();
  return false;
}

}  // namespace nimbrel::websheet
