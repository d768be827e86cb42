#include "app/shell/pickers/file_picker.h"

#include <system_error>

#include <QFileDialog>
#include <QFileInfo>

#include "app/base/user_folders.h"

namespace nimbrel::shell {

namespace {

// Qt's dialog picks files or folders, never either: in file mode "Open" on a selected folder
// enters it. This one takes the selected folder instead; a double click still enters a folder,
// so the user can reach a file inside it.
class FileOrFolderDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;
  const QString& chosen() const { return chosen_; }

  void accept() override {
    const QStringList selected = selectedFiles();
    if (selected.size() == 1 && QFileInfo(selected.front()).isDir()) {
      chosen_ = selected.front();
      QDialog::accept();
      return;
    }
    if (selected.size() == 1) chosen_ = selected.front();
    QFileDialog::accept();
  }

 private:
  QString chosen_;
};

}  // namespace

QString panelStartFolder(std::initializer_list<std::optional<std::filesystem::path>> candidates) {
  for (const std::optional<std::filesystem::path>& candidate : candidates) {
    std::error_code error;
    if (candidate && candidate->is_absolute() && std::filesystem::is_directory(*candidate, error))
      return QString::fromStdString(candidate->string());
  }
  const auto home = base::userHomeFolder();
  return home ? QString::fromStdString(home->string()) : QString();
}

FilePicker qtFilePicker() {
  return [](QWidget* parent, const FilePickerRequest& given,
            std::function<void(std::optional<QUrl>)> done) {
    FilePickerRequest request = given;
    if (request.startFolder.isEmpty()) request.startFolder = panelStartFolder();
    QFileDialog* dialog = nullptr;
    FileOrFolderDialog* either = nullptr;
    if (request.chooseFilesOrFolders) {
      either = new FileOrFolderDialog(parent, request.message, request.startFolder);
      dialog = either;
      // The override above works only in Qt's own dialog, not in a desktop's native one.
      dialog->setOption(QFileDialog::DontUseNativeDialog, true);
      dialog->setFileMode(QFileDialog::ExistingFile);
    } else {
      dialog = new QFileDialog(parent, request.message, request.startFolder);
      dialog->setFileMode(request.chooseFolders ? QFileDialog::Directory : QFileDialog::ExistingFile);
      dialog->setOption(QFileDialog::ShowDirsOnly, request.chooseFolders);
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setOption(QFileDialog::ReadOnly, true);  // no new folders
    if (!request.nameFilters.isEmpty()) {
      dialog->setNameFilters(request.nameFilters);
      // The filters list each extension in both cases; their names say enough.
      dialog->setOption(QFileDialog::HideNameFilterDetails, true);
    }
    if (!request.prompt.isEmpty()) dialog->setLabelText(QFileDialog::Accept, request.prompt);
    // Exactly one answer, whichever way the panel closes.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QFileDialog::finished, dialog,
                     [dialog, either, done, answered](int result) {
                       if (*answered) return;
                       *answered = true;
                       if (result != QDialog::Accepted) {
                         done(std::nullopt);
                         return;
                       }
                       if (either && !either->chosen().isEmpty()) {
                         done(QUrl::fromLocalFile(either->chosen()));
                         return;
                       }
                       const QList<QUrl> urls = dialog->selectedUrls();
                       if (urls.isEmpty()) {
                         done(std::nullopt);
                       } else {
                         done(urls.front());
                       }
                     });
    dialog->open();
  };
}

}  // namespace nimbrel::shell
