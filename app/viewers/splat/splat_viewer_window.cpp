#include "app/viewers/splat/splat_viewer_window.h"

#include <QFileInfo>

#include "app/viewers/splat/splat_scene_view.h"

namespace nimbrel {

QWidget* makeSplatViewerWindow(const QUrl& fileURL) {
  const QString path = fileURL.toLocalFile();
  SplatSceneViewOptions options;
  options.modelPath = path.toStdString();
  auto* window = new SplatSceneView(std::move(options));
  window->setWindowTitle(QFileInfo(path).fileName());
  // A first size to fly around in; the person may make it smaller.
  window->resize(1200, 800);
  return window;
}

}  // namespace nimbrel
