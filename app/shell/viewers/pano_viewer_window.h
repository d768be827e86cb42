// The "pano-viewer" window: the panorama screen of one photo or video filling a window titled with
// the file name. Closing the window ends its scene (the video's player, the sphere's texture) at
// once rather than when Qt gets round to deleting it; minimising only hides it and keeps playing.
#pragma once

#include <QUrl>
#include <QWidget>

#include "app/viewers/panorama/pano_viewer_screen.h"

namespace nimbrel::shell {

class WindowManager;

class PanoViewerWindow : public QWidget {
  Q_OBJECT

 public:
  explicit PanoViewerWindow(const QUrl& url, viewers::PanoViewerScreenSeams seams = {},
                            QWidget* parent = nullptr);

  viewers::PanoViewerScreen* screen() const { return screen_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  viewers::PanoViewerScreen* screen_;
};

// Lets `windows` open "pano-viewer" windows; `seams` reach every screen it makes (tests).
void installPanoViewerFactory(WindowManager& windows, viewers::PanoViewerScreenSeams seams = {});

}  // namespace nimbrel::shell
