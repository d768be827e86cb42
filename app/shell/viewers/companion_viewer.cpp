/*
 * Finds the viewer program, starts it with one normalized path and opens a web page when that
 * fails. The installed check and the hand-over share one lookup, and nothing is cached, so each
 * call looks again.
 */
#include "app/shell/viewers/companion_viewer.h"

#include <QProcess>
#include <QStandardPaths>

#include "app/shell/sheets/about_sheet.h"
#include "app/shell/application/window_manager.h"
#include "app/web-sheet/link_address_dialog.h"

namespace nimbrel::shell {

namespace {

std::optional<QString> locate(const CompanionViewerServices& services) {
  // A supplied lookup has the last word, even when it answers none; the PATH search runs only
  // without one.
  if (services.locate) return services.locate();
  const QString found = QStandardPaths::findExecutable(QString::fromUtf8(companionViewerProgram));
  if (found.isEmpty()) return std::nullopt;
  return found;
}

}  // namespace

QUrl companionAppFallbackPageURL() { return AboutAddresses::configured().productHomePage; }

bool isCompanionViewerInstalled(const CompanionViewerServices& services) {
  return locate(services).has_value();
}

void openInCompanionViewer(const std::filesystem::path& file, const CompanionViewerServices& services,
                           QWidget* over) {
  const auto launch = services.launch ? services.launch : [](const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
  };
  const QString standardized =
      standardizedFileURL(QUrl::fromLocalFile(QString::fromStdString(file.string()))).toLocalFile();
  // The file goes as one argument of its own, never through a shell.
  if (const std::optional<QString> program = locate(services); program && launch(*program, {standardized})) return;
  // An engaged but empty URL is kept and opens nothing; only an absent one asks for the build's
  // page.
  const QUrl fallback = services.fallbackPage ? *services.fallbackPage : companionAppFallbackPageURL();
  if (!fallback.isEmpty()) websheet::openOrShowAddress(fallback, services.openURL, over);
}

}  // namespace nimbrel::shell
