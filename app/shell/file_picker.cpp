/*
 * Makes a picker that opens a Qt file dialog and later hands the chosen URL, or nullopt, to
 * `done`.
 */
#include "app/shell/file_picker.h"

#include <QFileDialog>

namespace nimbrel::shell {

FilePicker qtFilePicker() {
  return [](QWidget* parent, const FilePickerRequest& request,
            std::function<void(std::optional<QUrl>)> done) {
    auto* dialog = new QFileDialog(parent, request.message, request.startFolder);
    // The dialog deletes itself once closed, so nobody has to keep the pointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(request.chooseFolders ? QFileDialog::Directory : QFileDialog::ExistingFile);
    dialog->setOption(QFileDialog::ShowDirsOnly, request.chooseFolders);
    dialog->setOption(QFileDialog::ReadOnly, true);  // no new folders
    dialog->setLabelText(QFileDialog::Accept, request.prompt);
    // Exactly one answer, whichever way the panel closes.
    auto answered = std::make_shared<bool>(false);
    // The lambda outlives this call, so it holds `done` and the shared flag by copy.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done, answered](int result) {
      if (*answered) return;
      *answered = true;
      const QList<QUrl> urls = dialog->selectedUrls();
      // Accepting without any URL counts as cancelling.
      if (result == QDialog::Accepted && !urls.isEmpty()) {
        done(urls.front());
      } else {
        done(std::nullopt);
      }
    });
    // Returns at once; the answer comes through `finished`.
    dialog->open();
  };
}

}  // namespace nimbrel::shell
