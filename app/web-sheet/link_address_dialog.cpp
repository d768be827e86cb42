#include "app/web-sheet/link_address_dialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbrel::websheet {

LinkAddressDialog::LinkAddressDialog(const QUrl& url, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("linkAddressDialog"));
  setWindowTitle(QStringLiteral("Open in Browser"));
  setAttribute(Qt::WA_DeleteOnClose);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(12);
  auto* message = new QLabel(
      QStringLiteral("No web browser opened this page. Copy its address to open it yourself."), this);
  message->setWordWrap(true);
  column->addWidget(message);
  address_ = new QLineEdit(url.toString(QUrl::FullyEncoded), this);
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
  address_->selectAll();
}

bool openOrShowAddress(const QUrl& url, const DesktopURLOpener& open, QWidget* parent) {
  if (!mayHandToDesktop(url)) return false;
  if (openExternally(url, open)) return true;
  auto* dialog = new LinkAddressDialog(url, parent ? parent->window() : nullptr);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->open();
  return false;
}

}  // namespace nimbrel::websheet
