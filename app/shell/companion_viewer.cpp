#include "app/shell/companion_viewer.h"

#include <QProcess>
#include <QStandardPaths>

#include "app/shell/about_sheet.h"
#include "app/shell/window_manager.h"

namespace nimbrel::shell {

QUrl companionAppFallbackPageURL() { return AboutAddresses::productHomePage(); }

void openInCompanionViewer(const std::filesystem::path& file, const CompanionViewerServices& services) {
  const auto locate = services.locate ? services.locate : []() -> std::optional<QString> {
    const QString found = QStandardPaths::findExecutable(QString::fromUtf8(companionViewerProgram));
    if (found.isEmpty()) return std::nullopt;
    return found;
  };
  const auto launch = services.launch ? services.launch : [](const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
  };
  const QString standardized =
      standardizedFileURL(QUrl::fromLocalFile(QString::fromStdString(file.string()))).toLocalFile();
  // The file goes as one argument of its own, never through a shell.
  if (const std::optional<QString> program = locate(); program && launch(*program, {standardized})) return;
  openExternally(companionAppFallbackPageURL(), services.openURL);
}

}  // namespace nimbrel::shell
