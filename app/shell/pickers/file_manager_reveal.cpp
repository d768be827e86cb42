/*
 * Shows an item by trying three ways in turn: the file manager on the session bus, the desktop's
 * folder opener, then a message that gives the path. A later way runs only when the earlier one
 * reported failure. The first answer can arrive from the event loop, so the rest of the chain sits
 * in a callback that owns what it needs.
 */
#include "app/shell/pickers/file_manager_reveal.h"

#include <memory>
#include <utility>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QMessageBox>
#include <QStringList>

#include "app/shell/pickers/picker_card.h"

namespace nimbrel::shell {

namespace fs = std::filesystem;

FileManagerSeams systemFileManager() {
  FileManagerSeams seams;
  seams.selectItem = [](const QUrl& item, std::function<void(bool)> done) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Here the answer is given before selectItem returns, so a caller must be ready for its
    // callback to run inside the call.
    if (!bus.isConnected()) {
      done(false);
      return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{item.toString()} << QString();
    // Asked without waiting, so a slow or missing file manager never holds the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                       // Deleted later because this runs inside the watcher's own signal.
                       finished->deleteLater();
                       // An error reply, such as no such service or a timeout, counts as not shown
                       // and leads on to the folder.
                       done(!finished->isError());
                     });
  };
  seams.openFolder = [](const QUrl& folder) { return QDesktopServices::openUrl(folder); };
  seams.tellUser = [](const QString& title, const QString& message) {
    auto* box = new QMessageBox(QMessageBox::Information, title, title, QMessageBox::Ok,
                                QApplication::activeWindow());
    box->setInformativeText(message);
    // open() returns at once, so the box lives on the heap and frees itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
  };
  return seams;
}

QString noFileManagerMessage(const fs::path& path) {
  return QStringLiteral("No file manager answered, so it could not be shown. It is at %1.")
      .arg(abbreviatedPath(path));
}

void revealInFileManagerThrough(const fs::path& path, FileManagerSeams seams) {
  const QUrl item = QUrl::fromLocalFile(QString::fromStdString(path.string()));
  // Normalised by text alone, without reading the disk: /a/b/../c becomes /a/c, and the folder is
  // /a.
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(path.lexically_normal().parent_path().string()));
  // Shared with the callback, so the functions are still there when the answer comes after this
  // call has returned.
  auto shared = std::make_shared<FileManagerSeams>(std::move(seams));
  shared->selectItem(item, [shared, folder, path](bool shown) {
    if (shown || shared->openFolder(folder)) return;
    shared->tellUser(QString::fromLatin1(noFileManagerTitle), noFileManagerMessage(path));
  });
}

void revealInFileManager(const fs::path& path) { revealInFileManagerThrough(path, systemFileManager()); }

}  // namespace nimbrel::shell
