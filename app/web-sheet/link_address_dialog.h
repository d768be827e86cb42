// What an address that leaves the app does when no browser takes it: the settings sheet's chat row
// and the links of the in-app web sheet both go through openOrShowAddress(), so a machine without a
// browser shows the address to copy instead of dropping it in silence.
#pragma once

#include <QDialog>
#include <QUrl>

#include "app/web-sheet/web_link_policy.h"

class QLineEdit;
class QPushButton;

namespace nimbrel::websheet {

// Shown when no browser took an address: the address as selectable text and a button that copies
// it, so the page can still be reached by hand. Deletes itself when closed.
class LinkAddressDialog : public QDialog {
  Q_OBJECT

 public:
  explicit LinkAddressDialog(const QUrl& url, QWidget* parent = nullptr);
  QLineEdit* addressField() const { return address_; }
  QPushButton* copyButton() const { return copy_; }

 private:
  QLineEdit* address_;
  QPushButton* copy_;
};

// Hands `url` to the desktop through `open` (openExternally). When the desktop may have the address
// but nothing took it, a LinkAddressDialog with it opens over `parent`'s window; an address the
// desktop may not have is neither handed on nor offered. Answers whether the desktop took it.
bool openOrShowAddress(const QUrl& url, const DesktopURLOpener& open, QWidget* parent);

}  // namespace nimbrel::websheet
