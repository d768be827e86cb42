#include "app/shell/application/window_manager.h"

#include <algorithm>
#include <cstdlib>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QToolBar>

#include "app/rad-export/rad_view_optimization.h"
#include "app/shell/application/application_commands.h"
#include "app/shell/application/blocked_menu_bar.h"
#include "app/shell/application/desktop_close_request.h"
#include "app/shell/updater/app_update_controller.h"
#include "app/shell/main-window/start_screen.h"
#include "app/shell/style/symbols.h"
#include "app/shell/viewers/view_file_optimization_overlay.h"

namespace nimbrel::shell {

MainWindow::MainWindow(model::NimbrelStudioConfiguration configuration, ModelFactory makeModel,
                       AppUpdateController* updateController, DesktopURLOpener openURL)
    : view_(new NimbrelStudioView(std::move(configuration), std::move(makeModel), updateController,
                                  nullptr, std::move(openURL))) {
  setObjectName(QString::fromLatin1(mainWindowIdentifier));
  // The title is the product's own name, not the configuration's.
  setWindowTitle(QStringLiteral("Nimbrel Studio"));
  setWindowIcon(applicationIcon());
  setMinimumSize(820, 520);
  setCentralWidget(view_);

  applicationMenu_ = menuBar()->addMenu(QStringLiteral("Nimbrel Studio"));
  applicationMenu_->setObjectName(QStringLiteral("applicationMenu"));
  QAction* about = applicationMenu_->addAction(QStringLiteral("About Nimbrel Studio"));
  about->setMenuRole(QAction::NoRole);
  connect(about, &QAction::triggered, view_, &NimbrelStudioView::showAboutSheet);
  if (updateController) {
    applicationMenu_->addAction(updateController->makeCheckForUpdatesAction(applicationMenu_));
  }
  applicationMenu_->addSeparator();
  QAction* quit = applicationMenu_->addAction(QStringLiteral("Quit Nimbrel Studio"));
  quit->setShortcut(QKeySequence::Quit);
  quit->setMenuRole(QAction::NoRole);
  connect(quit, &QAction::triggered, this, &QWidget::close);
  // The app's commands are the app's, not this window's: their keys answer in every window of the
  // app, a viewer, sheet or alert in front included, each of which carries them.
  for (QAction* item : applicationMenu_->actions()) item->setShortcutContext(Qt::ApplicationShortcut);
  if (qApp) qApp->installEventFilter(new ApplicationCommandsFilter(applicationMenu_, this));
  // Its close button too answers while a sheet holds it.
  new DesktopCloseRequestFilter(this);
  // And its menu, Quit among its items.
  new BlockedMenuBarFilter(this);

  auto* toolbar = addToolBar(QStringLiteral("Toolbar"));
  toolbar->setObjectName(QStringLiteral("mainToolbar"));
  toolbar->setMovable(false);
  toolbar->setFloatable(false);
  auto* spacer = new QWidget(toolbar);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar->addWidget(spacer);
  toolbar->addWidget(view_->toolbarItems());
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (mayClose_) {
    event->accept();
    emit closeAccepted();
    return;
  }
  event->ignore();
  // A quit from the keys or the menu reaches this window past its open sheets: each is cancelled as
  // its own Cancel would, so the stop question, if any, and the end happen in plain sight.
  if (!view_->isQuitting()) cancelOpenSheets(*this);
  view_->requestQuit([this] {
    mayClose_ = true;
    // Not from inside this close event, which Qt would not run twice.
    QTimer::singleShot(0, this, &QWidget::close);
  });
}

void cancelOpenSheets(QWidget& window) {
  const QList<QDialog*> dialogs = window.findChildren<QDialog*>();
  // The latest opened last: a sheet opened over another goes first.
  for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
    QDialog* dialog = *it;
    // Alerts belong to the window's queue, which asks the stop question itself.
    if (dialog->isWindow() && dialog->isVisible() && !qobject_cast<QMessageBox*>(dialog)) dialog->reject();
  }
}

void saveMainWindowGeometry(const QWidget& window, QSettings& settings) {
  settings.setValue(QString::fromLatin1(mainWindowGeometryKey), window.saveGeometry());
}

bool restoreMainWindowGeometry(QWidget& window, const QSettings& settings) {
  const QVariant stored = settings.value(QString::fromLatin1(mainWindowGeometryKey));
  if (!stored.isValid()) return false;
  return window.restoreGeometry(stored.toByteArray());
}

QUrl standardizedFileURL(const QUrl& url) {
  if (!url.isLocalFile()) return url;
  return QUrl::fromLocalFile(QDir::cleanPath(QFileInfo(url.toLocalFile()).absoluteFilePath()));
}

WindowManager::WindowManager(model::NimbrelStudioConfiguration configuration,
                             ModelFactory makeModel, AppUpdateController* updateController,
                             DesktopURLOpener openURL, QObject* parent)
    : QObject(parent),
      configuration_(std::move(configuration)),
      makeModel_(std::move(makeModel)),
      updateController_(updateController),
      openURL_(std::move(openURL)),
      filePicker_(qtFilePicker()) {}

WindowManager::~WindowManager() {
  // Destroyed now rather than later, so each window's clean-up runs while this object exists.
  std::vector<QPointer<QWidget>> windows;
  for (const auto& [key, window] : viewers_) windows.push_back(window);
  for (const QPointer<QWidget>& window : windows) delete window.data();
  delete main_.data();
}

MainWindow* WindowManager::mainWindow() {
  if (!main_) {
    main_ = new MainWindow(configuration_, makeModel_, updateController_, openURL_);
    NimbrelStudioView* view = main_->studioView();
    view->setProperty("windowIdentifier", QString::fromLatin1(mainWindowIdentifier));
    installViewFileFlow(view);
    connect(main_, &MainWindow::closeAccepted, this, &WindowManager::closeViewerWindows);
  }
  return main_;
}

void WindowManager::installViewFileFlow(NimbrelStudioView* view) {
  const model::ModelServices& modelServices = view->appModel().services();
  ViewFileFlowServices services;
  services.openWindow = [this](const QString& identifier, const QUrl& url) {
    openWindow(identifier, url);
  };
  services.titleWindow = [this](const QString& identifier, const QUrl& url, const QString& title) {
    if (QWidget* window = viewerWindow(identifier, url)) window->setWindowTitle(title);
  };
  services.showError = [view](const QString& message) { view->showViewFileError(message); };
  services.optimize = [](const std::filesystem::path& source, const RADExportProgress& progress,
                         const tasks::CancelToken& cancel) {
    return optimizeSplatFileForViewing(source, progress, cancel);
  };
  services.runInBackground = modelServices.runInBackground;
  services.startTimer = modelServices.startTimer;
  viewFileFlow_ = new ViewFileFlow(std::move(services), view);
  new ViewFileOptimizationOverlay(viewFileFlow_, view);
  // The app waits for its workers before it ends: a conversion must not be one of them.
  connect(view, &NimbrelStudioView::quitStarted, viewFileFlow_, &ViewFileFlow::cancelViewFileOptimization);
  view->setViewFileHandler([flow = viewFileFlow_.data()](const QUrl& url) {
    flow->openFileForViewing(url);
  });
  // The panels go through the picker installed now or later, so tests can answer them.
  FilePicker picker = [this](QWidget* parent, const FilePickerRequest& request,
                             std::function<void(std::optional<QUrl>)> done) {
    filePicker_(parent, request, std::move(done));
  };
  view->setFilePicker(picker);
  view->setWindowOpener([this](const QString& identifier, const QUrl& url) { openWindow(identifier, url); });
  view->setStartScreen(new StartScreen(
      view->appModel(),
      [view] { view->requestProcessStopAction(PendingProcessStopAction::closeWorkspace); },
      [view](const QUrl& url) { view->viewFiles({url}); }, std::move(picker)));
}

void WindowManager::setFilePicker(FilePicker picker) { filePicker_ = std::move(picker); }

void WindowManager::setViewerFactory(const QString& identifier, ViewerFactory factory) {
  factories_[identifier] = std::move(factory);
}

QWidget* WindowManager::viewerWindow(const QString& identifier, const QUrl& url) const {
  auto found = viewers_.find({identifier, standardizedFileURL(url).toString()});
  return found == viewers_.end() ? nullptr : found->second.data();
}

bool WindowManager::openWindow(const QString& identifier, const QUrl& url) {
  if (identifier == QLatin1String(mainWindowIdentifier)) {
    MainWindow* window = mainWindow();
    window->show();
    window->raise();
    window->activateWindow();
    return true;
  }
  const bool splat = identifier == QLatin1String(splatViewerIdentifier);
  const bool pano = identifier == QLatin1String(panoViewerIdentifier);
  if ((!splat && !pano) || url.isEmpty()) return false;
  const QUrl standardized = standardizedFileURL(url);
  const std::pair<QString, QString> key{identifier, standardized.toString()};
  if (auto found = viewers_.find(key); found != viewers_.end() && found->second) {
    found->second->show();
    found->second->raise();
    found->second->activateWindow();
    return true;
  }
  auto factory = factories_.find(identifier);
  if (factory == factories_.end() || !factory->second) return false;
  QWidget* window = factory->second(standardized);
  if (!window) return false;
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setProperty("windowIdentifier", identifier);
  window->setProperty("windowURL", standardized);
  if (splat) {
    window->setMinimumSize(200, 100);
  } else {
    window->resize(1200, 800);
  }
  placeViewerWindow(window);
  viewers_[key] = window;
  connect(window, &QObject::destroyed, this, [this, key, splat, standardized] {
    viewers_.erase(key);
    // A temporary view-optimised file lives only as long as the window that shows it; any other
    // file is left alone.
    if (splat && standardized.isLocalFile())
      removeViewOptimizedFile(standardized.toLocalFile().toStdString());
  });
  window->show();
  return true;
}

QRect viewerWindowGeometry(const QRect& available, QSize size, QSize minimum, QMargins frame) {
  const int roomWidth = available.width() - frame.left() - frame.right();
  const int roomHeight = available.height() - frame.top() - frame.bottom();
  const int width = std::max(minimum.width(), std::min(size.width(), roomWidth));
  const int height = std::max(minimum.height(), std::min(size.height(), roomHeight));
  const int left = available.left() + frame.left() + std::max(0, (roomWidth - width) / 2);
  const int top = available.top() + frame.top() + std::max(0, (roomHeight - height) / 2);
  return {left, top, width, height};
}

QPoint cascadedViewerPosition(const QRect& placed, const std::vector<QPoint>& taken, const QRect& available,
                              QMargins frame, int step) {
  const int leftmost = available.left() + frame.left();
  const int topmost = available.top() + frame.top();
  const int rightmost = std::max(leftmost, available.right() + 1 - frame.right() - placed.width());
  const int lowest = std::max(topmost, available.bottom() + 1 - frame.bottom() - placed.height());
  const auto isFree = [&](QPoint corner) {
    return std::none_of(taken.begin(), taken.end(), [&](QPoint other) {
      return 2 * std::abs(corner.x() - other.x()) < step && 2 * std::abs(corner.y() - other.y()) < step;
    });
  };
  for (const QPoint start : {placed.topLeft(), QPoint(leftmost, topmost)}) {
    // One more place than there are open viewers: at least one of them is free, unless the edge
    // stops the cascade first.
    for (std::size_t k = 0; k <= taken.size(); ++k) {
      const int offset = static_cast<int>(k) * step;
      // The one before already sat on the bottom edge: further places would only slide along it.
      if (k > 0 && start.y() + offset - step >= lowest) break;
      const QPoint corner(std::clamp(start.x() + offset, leftmost, rightmost),
                          std::clamp(start.y() + offset, topmost, lowest));
      if (isFree(corner)) return corner;
    }
  }
  return placed.topLeft();
}

QRect viewerWindowPlacement(const QRect& available, QSize size, QSize minimum, QMargins knownFrame,
                            const std::vector<QPoint>& openViewers) {
  const QMargins frame = knownFrame.isNull() ? assumedViewerFrame : knownFrame;
  const QPoint inset(frame.left(), frame.top());
  std::vector<QPoint> taken;
  for (const QPoint position : openViewers) taken.push_back(position + inset);
  const auto isFree = [&](QPoint corner) {
    return std::none_of(taken.begin(), taken.end(), [&](QPoint other) {
      return 2 * std::abs(corner.x() - other.x()) < viewerCascadeStep &&
             2 * std::abs(corner.y() - other.y()) < viewerCascadeStep;
    });
  };
  // A screen too small for the cascade at the window's size: the window shrinks a step at a time,
  // never below its minimum, until a free place shows.
  QRect placed = viewerWindowGeometry(available, size, minimum, frame);
  QPoint corner = cascadedViewerPosition(placed, taken, available, frame);
  while (!isFree(corner) && (placed.width() > minimum.width() || placed.height() > minimum.height())) {
    size = placed.size() - QSize(viewerCascadeStep, viewerCascadeStep);
    placed = viewerWindowGeometry(available, size.expandedTo(minimum), minimum, frame);
    corner = cascadedViewerPosition(placed, taken, available, frame);
  }
  return {corner - inset, placed.size()};
}

void WindowManager::placeViewerWindow(QWidget* window) const {
  QScreen* screen = main_ && main_->isVisible() ? main_->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // The desktop's frame is known only for a window it has framed: the main window's is the best
  // guess for a new window of the same app.
  QMargins frame;
  if (main_ && main_->isVisible()) {
    const QRect outer = main_->frameGeometry();
    const QRect inner = main_->geometry();
    frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                     outer.bottom() - inner.bottom());
  }
  // Where the open viewers' frames are: the same place whether the desktop has framed them yet or not.
  std::vector<QPoint> open;
  for (const auto& [key, viewer] : viewers_) {
    if (viewer && viewer != window && viewer->isVisible() && !viewer->isMinimized()) open.push_back(viewer->pos());
  }
  const QRect placement =
      viewerWindowPlacement(screen->availableGeometry(), window->size(), window->minimumSize(), frame, open);
  window->resize(placement.size());
  window->move(placement.topLeft());
}

void WindowManager::closeViewerWindows() {
  std::vector<QPointer<QWidget>> windows;
  for (const auto& [key, window] : viewers_) windows.push_back(window);
  for (const QPointer<QWidget>& window : windows)
    if (window) window->close();
}

}  // namespace nimbrel::shell
