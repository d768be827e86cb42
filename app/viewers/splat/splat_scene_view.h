// The whole content of a "splat-viewer" window: the view host, a black cover with a turning
// spinner until the scene may be seen, the controls overlay in the bottom-right corner once it
// may, the load alerts, and the teardown when the window goes away (never on a minimise). A window
// opened before the device check has answered, or before the viewers' programs are built, waits
// behind its cover; the view is made (or the "Incompatible Device" view shown) when both have come.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "app/viewers/splat/device_compatibility.h"
#include "app/viewers/splat/renderer_bridge.h"
#include "app/viewers/splat/splat_scene_loader.h"
#include "app/viewers/splat/viewer_programs.h"
#include "app/ui-thread/ui_thread.h"

class QLabel;
class QMessageBox;

namespace nimbrel {

class ControlsOverlay;
class LoadingCover;
class SplatViewHost;

struct SplatSceneViewOptions {
  std::string modelPath;
  float initialSceneScale = 1.0f;
  bool shouldFlipCoordinates = false;
  // Changes the renderer's environment before the view makes it (tests: the memory figures).
  RendererEnvironmentAdjustment adjustRenderer;
  std::function<void(SplatViewHost&)> onViewCreated;
  std::function<void()> onModelLoaded;  // at most once, for the first load with splats
  // Answered before the view is made: without an OpenGL 4.3 core context or an OpenCL device the
  // screen shows "Incompatible Device" instead. None: this machine's (systemDeviceCheck()); a
  // check given here outlives the screen.
  DeviceCheck* deviceCheck = nullptr;
  // The compile of the viewers' programs, whose end a view with a renderer waits for (behind its
  // cover, never on the UI thread). None: the process's (systemViewerPrograms()); a build given
  // here outlives the screen.
  ViewerProgramsBuild* programs = nullptr;
};

class SplatSceneView : public QWidget {
 public:
  // The viewer's screen: its view drives a SplatRenderer, which loads the file.
  explicit SplatSceneView(SplatSceneViewOptions options, QWidget* parent = nullptr);
  // A screen whose scene comes from `loader` and is ordered on the CPU.
  SplatSceneView(SplatSceneViewOptions options, SplatSceneLoader loader, QWidget* parent = nullptr);
  ~SplatSceneView() override;

  // Pauses the view, shuts the renderer down once and detaches its input; the view stays empty.
  void tearDownRenderer();

  // None until the device check has said yes.
  SplatViewHost* host() const { return host_; }
  ControlsOverlay* overlay() const { return overlay_; }  // none while loading
  bool isLoadingFile() const { return isLoadingFile_; }
  // The cover is up and not on its way out.
  bool isCoverShown() const;
  LoadingCover* cover() const { return cover_; }
  bool isDefinitelyIncompatible() const { return incompatible_ != nullptr; }
  // The open load alert, if any. Closing a failed load's alert closes the window when no scene
  // shows.
  QMessageBox* alert() const { return alert_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // `needsPrograms`: the view drives a renderer, so it is made only once the programs are built.
  void start(std::function<SplatViewHost*()> makeHost, bool needsPrograms);
  void deviceAnswered(bool compatible, const std::function<SplatViewHost*()>& makeHost);
  ControlsOverlay* makeOverlay();
  void makeHelpCard();  // of the overlay there is, shown or ready
  void setLoading(bool loading);
  void loadingFinished();
  void showAlert(const QString& title, const QString& text, bool critical);
  void placeChildren();

  SplatSceneViewOptions options_;
  SplatViewHost* host_ = nullptr;
  LoadingCover* cover_ = nullptr;
  ControlsOverlay* overlay_ = nullptr;
  // Made hidden while the scene loads, shown as overlay_ when the load ends.
  ControlsOverlay* readyOverlay_ = nullptr;
  QWidget* incompatible_ = nullptr;
  QMessageBox* alert_ = nullptr;
  bool isLoadingFile_ = true;
  bool didNotifyModelLoaded_ = false;
  // The frame pacing holds the picture below the chosen level: the overlay says so.
  bool heldBelowLevel_ = false;
  // The device check's answer, the programs' build end and the overlay's making reach the screen
  // here; closed when it goes.
  std::shared_ptr<uithread::Mailbox> uiThread_ = std::make_shared<uithread::Mailbox>();
};

}  // namespace nimbrel
