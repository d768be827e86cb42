// The open panels behind one seam, so tests answer them without a dialog ever blocking: the
// production picker is Qt's own file dialog, shown with open() and answered in its callback.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>

#include <QString>
#include <QStringList>
#include <QUrl>

class QWidget;

namespace nimbrel::shell {

struct FilePickerRequest {
  bool chooseFolders = false;         // folders only; otherwise files only
  bool chooseFilesOrFolders = false;  // one file or one folder from the same panel (wins over the above)
  QString prompt;                     // the default button's text
  QString message;                    // the panel's title line
  QString startFolder;                // empty: the user's home folder
  QStringList nameFilters;            // the files offered ("Movies (*.mov *.mp4)"); empty: every file
};

// Shows the panel over `parent` and answers once: the chosen item, or none when cancelled.
using FilePicker = std::function<void(QWidget* parent, const FilePickerRequest& request,
                                      std::function<void(std::optional<QUrl>)> done)>;

FilePicker qtFilePicker();

// Where a panel opens: the first of `candidates` that is an existing folder, else the user's
// home folder (never the process's working folder, which is wherever the app was started from);
// empty only when no home folder can be found.
QString panelStartFolder(std::initializer_list<std::optional<std::filesystem::path>> candidates = {});

}  // namespace nimbrel::shell
