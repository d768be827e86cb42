// What an address that leaves the app does when no browser takes it: the settings sheet's chat row,
// the links of the in-app web sheet, the updater's release page and the companion viewer's fallback
// page all go through openOrShowAddress(), so a machine without a browser shows the address to copy,
// in one form and one dialog, instead of dropping it in silence.
#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>

#include "app/web-sheet/web_link_policy.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace nimbrel::websheet {

// Shown when no browser took an address: the address as selectable text (shownAddress) and a
// button that copies it, so the page can still be reached by hand; above them an optional note
// that says what the page is. Deletes itself when closed.
class LinkAddressDialog : public QDialog {
  Q_OBJECT

 public:
  explicit LinkAddressDialog(const QUrl& url, const QString& note = {}, QWidget* parent = nullptr);
  // Shows `url` and `note` in place of what the dialog showed so far.
  void showAddress(const QUrl& url, const QString& note = {});
  QLabel* noteLabel() const { return note_; }
  QLineEdit* addressField() const { return address_; }
  QPushButton* copyButton() const { return copy_; }

 private:
  QLabel* note_;
  QLineEdit* address_;
  QPushButton* copy_;
};

// Hands `url` to the desktop through `open` (openExternally). When the desktop may have the address
// but nothing took it, a LinkAddressDialog with it and `note` opens over `parent`'s window, or, while
// one is already shown anywhere in the app, that one shows it instead: one such dialog at a time. An
// address the desktop may not have is neither handed on nor offered. Answers whether the desktop
// took it.
bool openOrShowAddress(const QUrl& url, const DesktopURLOpener& open, QWidget* parent,
                       const QString& note = {});

}  // namespace nimbrel::websheet
