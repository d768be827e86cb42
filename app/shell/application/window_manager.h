// The app's windows by identifier: "main", the one workspace window, and the viewer windows
// "splat-viewer" and "pano-viewer", one per file, keyed by the file's standardized path so opening
// the same file again raises its window. The viewers' contents come from factories that the viewer
// areas install; a viewer window going away (closed or destroyed, never hidden or minimised) ends
// its content, and a temporary view-optimised file it showed is deleted with it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <QMainWindow>
#include <QObject>
#include <QMargins>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QUrl>

#include "app/model/model_types.h"
#include "app/shell/pickers/file_picker.h"
#include "app/shell/main-window/nimbrel_studio_view.h"
#include "app/shell/viewers/view_file_flow.h"

class QAction;
class QMenu;
class QSettings;

namespace nimbrel::shell {

class AppUpdateController;

inline constexpr const char* mainWindowIdentifier = "main";
inline constexpr const char* splatViewerIdentifier = "splat-viewer";
inline constexpr const char* panoViewerIdentifier = "pano-viewer";

// The main window: closing it quits the app, after asking while a step runs.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  MainWindow(model::NimbrelStudioConfiguration configuration, ModelFactory makeModel,
             AppUpdateController* updateController, DesktopURLOpener openURL = {});
  NimbrelStudioView* studioView() const { return view_; }
  QMenu* applicationMenu() const { return applicationMenu_; }
  // Lets the next close through without asking: its steps were stopped another way.
  void allowClose() { mayClose_ = true; }

 signals:
  // The window has agreed to close: its steps are stopped and their processes have ended.
  void closeAccepted();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  NimbrelStudioView* view_;
  QMenu* applicationMenu_;
  bool mayClose_ = false;
};

// Cancels every sheet, preview and panel open over `window` (its visible dialogs other than alerts)
// as their Cancel would, the last opened first.
void cancelOpenSheets(QWidget& window);

// The main window's size, place and maximised state between launches, in the user's settings
// under this key (Qt's geometry bytes, which carry the normal size beside the maximised flag).
inline constexpr const char* mainWindowGeometryKey = "NimbrelStudio.mainWindowGeometry.v1";
void saveMainWindowGeometry(const QWidget& window, QSettings& settings);
// Gives `window`, before it shows, the stored size, place and state; whether one was stored and
// readable (a stored place off every screen is brought back onto one).
bool restoreMainWindowGeometry(QWidget& window, const QSettings& settings);

// The standardized form of a file address: absolute, with "." and ".." resolved; a URL that is
// not a local file stays as it is.
QUrl standardizedFileURL(const QUrl& url);

// Where a new viewer window goes: the inner rectangle of a window that wants `size` (at least
// `minimum`), framed by `frame` (the desktop's title bar and borders), on a screen whose free area
// is `available`. The window shrinks until its frame fits the free area, never below its minimum,
// and is centred in that area; a window whose minimum is larger than the area starts at the area's
// top left corner, so its title bar stays reachable.
QRect viewerWindowGeometry(const QRect& available, QSize size, QSize minimum, QMargins frame);

// How far each viewer opened while others are open steps down and to the right: about a title bar.
inline constexpr int viewerCascadeStep = 32;
// Where the inner top left corner of a viewer placed at `placed` (by `viewerWindowGeometry`) goes
// while viewers whose inner top left corners are `taken` are open: `placed` itself when no open
// viewer lies within half a step of it, else the first of the cascade that runs from it in steps of
// `step` down and to the right, kept with its frame inside `available`; once that runs into the
// area's edge, the cascade starts again from the area's top left corner. Viewers opened together
// thus each show their title bar and top left corner instead of hiding under the last one.
QPoint cascadedViewerPosition(const QRect& placed, const std::vector<QPoint>& taken, const QRect& available,
                              QMargins frame, int step = viewerCascadeStep);

// The desktop's frame assumed for a new window before the desktop has framed one of the app's (a
// window just shown reports no frame yet): a title bar. A desktop puts a window's frame where the
// window asked to be, so a window placed without it would run its bottom off the screen by the
// title bar's height.
inline constexpr QMargins assumedViewerFrame{0, 40, 0, 0};

// Where a new viewer window goes: its size, and the position of its frame (what `QWidget::move`
// takes) on a screen whose free area is `available`, framed by `knownFrame` as far as the desktop
// has shown it (none: `assumedViewerFrame`), while viewers whose frames are at `openViewers` (as
// `QWidget::pos` gives them) are open. The window and its frame stay inside the free area; where
// the area leaves no room to step clear of the open viewers, the window shrinks until it has.
QRect viewerWindowPlacement(const QRect& available, QSize size, QSize minimum, QMargins knownFrame,
                            const std::vector<QPoint>& openViewers);

class WindowManager : public QObject {
  Q_OBJECT

 public:
  using ViewerFactory = std::function<QWidget*(const QUrl& standardizedURL)>;

  WindowManager(model::NimbrelStudioConfiguration configuration, ModelFactory makeModel,
                AppUpdateController* updateController, DesktopURLOpener openURL = {},
                QObject* parent = nullptr);
  ~WindowManager() override;

  // The main window, made on first use.
  MainWindow* mainWindow();
  // Opens (or raises) the window `identifier`; viewer windows need a file URL. Answers whether a
  // window shows; a viewer without an installed factory, or without a URL, opens nothing.
  bool openWindow(const QString& identifier, const QUrl& url = {});
  void setViewerFactory(const QString& identifier, ViewerFactory factory);
  // The open viewer window of `identifier` for `url`, if any.
  QWidget* viewerWindow(const QString& identifier, const QUrl& url) const;
  std::size_t viewerWindowCount() const { return viewers_.size(); }
  // Closes every viewer window.
  void closeViewerWindows();
  // The main window's view-file flow (made with the main window).
  ViewFileFlow* viewFileFlow() const { return viewFileFlow_; }
  // The open panels of the main window's cards (Qt's own dialog unless replaced).
  void setFilePicker(FilePicker picker);

 private:
  void installViewFileFlow(NimbrelStudioView* view);
  // Puts a new viewer window inside the free area of the main window's screen, clear of the open
  // viewers' corners.
  void placeViewerWindow(QWidget* window) const;

  model::NimbrelStudioConfiguration configuration_;
  ModelFactory makeModel_;
  AppUpdateController* updateController_;
  DesktopURLOpener openURL_;
  QPointer<MainWindow> main_;
  QPointer<ViewFileFlow> viewFileFlow_;
  FilePicker filePicker_;
  std::map<QString, ViewerFactory> factories_;
  std::map<std::pair<QString, QString>, QPointer<QWidget>> viewers_;
};

}  // namespace nimbrel::shell
