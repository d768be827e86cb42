/*
 * Wraps a panorama screen in a top-level window and registers a factory with the window manager
 * that builds one such window for the URL it is given.
 */
#include "app/shell/viewers/pano_viewer_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>

#include "app/shell/style/symbols.h"
#include "app/shell/application/window_manager.h"

namespace nimbrel::shell {

// The screen is made first because the body reads its title and minimum size; as a child of the
// window, it is deleted with it.
PanoViewerWindow::PanoViewerWindow(const QUrl& url, viewers::PanoViewerScreenSeams seams,
                                   QWidget* parent)
    : QWidget(parent, Qt::Window),
      // The screen has no close control of its own: the window's frame closes it.
      screen_(new viewers::PanoViewerScreen(url, [] {}, std::move(seams), this)) {
  setObjectName(QString::fromLatin1(panoViewerIdentifier));
  setWindowTitle(screen_->windowTitle());
  setWindowIcon(applicationIcon());
  setMinimumSize(screen_->minimumSize());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(screen_);
}

void PanoViewerWindow::closeEvent(QCloseEvent* event) {
  // Null when the screen has no sphere to end, so closing then goes straight to the base class.
  if (viewers::PanoSceneView* scene = screen_->sceneView()) scene->handleDisappear();
  QWidget::closeEvent(event);
}

void installPanoViewerFactory(WindowManager& windows, viewers::PanoViewerScreenSeams seams) {
  windows.setViewerFactory(QString::fromLatin1(panoViewerIdentifier),
                           [seams = std::move(seams)](const QUrl& url) -> QWidget* {
                             // The lambda is const, so the captured seams are copied for each
                             // window and stay intact for the next. No parent is passed, so the
                             // window has no Qt owner here.
                             return new PanoViewerWindow(url, seams);
                           });
}

}  // namespace nimbrel::shell
