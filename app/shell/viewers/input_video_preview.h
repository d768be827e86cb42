// The input video preview: a sheet over the main window that plays the workspace's input video so
// the user can check it before running anything. A 360 video (the panorama inspection says so)
// plays on the interactive sphere; any other video, and any file the inspection refuses, plays
// letterboxed in a plain player with floating controls (play/pause, the seek bar with its time,
// mute: the 360 viewer's bar). Closing the sheet stops playback; an inspection that answers after
// the sheet went away is dropped and makes no player.
//
// The input card opens it with `showInputVideoPreview` when the user clicks a card that holds a
// video.
#pragma once

#include <QDialog>
#include <QImage>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/viewers/panorama/pano_asset.h"
#include "app/viewers/panorama/pano_media_player.h"
#include "app/viewers/panorama/pano_scene_view.h"
#include "app/viewers/panorama/pano_single_shot.h"
#include "app/viewers/panorama/pano_video_playback_controller.h"

class QLabel;
class QPushButton;
class QStackedLayout;

namespace nimbrel::viewers {
class PanoVideoControlsOverlay;
}

namespace nimbrel::shell {

// The video to preview. Two addresses of one file (differing only in "." or ".." parts) are the
// same preview.
struct InputVideoPreview {
  QUrl url;
  // The standardized file's path, not percent-encoded.
  QString identity() const;
};

struct InputVideoPreviewLoadState {
  enum class Kind { loading, standard, pano };
  Kind kind = Kind::loading;
  std::optional<viewers::PanoAsset> asset;  // pano
};

// The plain player: the latest frame, whole and centred on black, under floating controls. The
// controls show while the video stands still, while the pointer moves over the picture and while
// they are used; 2.5 s after the last of these, during playback, they fade from view.
class InputVideoPlayerView : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::nanoseconds controlsAutoHideDelay{2'500'000'000};

  // `makeAutoHideTimer` makes the controls' timer (a Qt timer when empty).
  explicit InputVideoPlayerView(
      QWidget* parent = nullptr,
      std::function<std::unique_ptr<viewers::PanoSingleShot>()> makeAutoHideTimer = {});
  ~InputVideoPlayerView() override;  // pauses and lets go of the player

  viewers::PanoVideoPlaybackController* controller() const { return controller_; }
  viewers::PanoMediaPlayer* player() const {
    return controller_ ? &controller_->player() : nullptr;
  }
  // Shows `controller`'s video (not owned) with its controls; a different one, or none, replaces
  // the current one, which is paused.
  void setController(viewers::PanoVideoPlaybackController* controller);
  const QImage& frame() const { return frame_; }
  viewers::PanoVideoControlsOverlay* controls() const { return controls_; }
  bool areControlsVisible() const { return areControlsVisible_; }
  bool isControlsAutoHidePending() const { return autoHide_->isPending(); }

  void revealControls();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void setControlsVisible(bool visible);
  void placeControls();
  void scheduleControlsAutoHide();
  void setScrubbing(bool scrubbing);

  viewers::PanoVideoPlaybackController* controller_ = nullptr;
  std::vector<QMetaObject::Connection> connections_;
  viewers::PanoVideoControlsOverlay* controls_ = nullptr;
  std::unique_ptr<viewers::PanoSingleShot> autoHide_;
  QImage frame_;
  bool areControlsVisible_ = true;
  bool isScrubbing_ = false;
};

// What a sheet needs from outside; the defaults are the app's (the panorama inspection on the
// worker pool, Qt Multimedia's player), tests pass their own.
struct InputVideoPreviewSeams {
  std::function<QFuture<viewers::PanoInspectionResult>(const QUrl&)> inspect;
  std::function<std::unique_ptr<viewers::PanoMediaPlayer>(const QUrl&)> makePlayer;
  viewers::PanoSceneViewSeams scene;
};

class InputVideoPreviewSheet : public QDialog {
  Q_OBJECT

 public:
  explicit InputVideoPreviewSheet(InputVideoPreview preview, InputVideoPreviewSeams seams = {},
                                  QWidget* parent = nullptr);
  ~InputVideoPreviewSheet() override;

  const InputVideoPreview& preview() const { return preview_; }
  const InputVideoPreviewLoadState& loadState() const { return loadState_; }
  // The plain player and its controller while a standard video shows; none otherwise.
  viewers::PanoMediaPlayer* player() const { return controller_ ? &controller_->player() : nullptr; }
  viewers::PanoVideoPlaybackController* controller() const { return controller_.get(); }
  InputVideoPlayerView* playerView() const { return playerView_; }
  viewers::PanoSceneView* sceneView() const { return scene_; }
  QWidget* content() const;
  QPushButton* closeButton() const { return closeButton_; }

  // Inspects the video and shows it; runs when the sheet is first shown.
  void load();

  void done(int result) override;

 signals:
  void loadStateChanged();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void apply(const viewers::PanoInspectionResult& result);
  void showState(InputVideoPreviewLoadState state);
  void stopPlayback();
  void tearDown();

  InputVideoPreview preview_;
  InputVideoPreviewSeams seams_;
  InputVideoPreviewLoadState loadState_;
  std::unique_ptr<viewers::PanoVideoPlaybackController> controller_;
  std::uint64_t inspections_ = 0;  // inspections started; the last one's answer is shown
  // The newest inspection, cancelled when another starts and at the teardown.
  QFuture<viewers::PanoInspectionResult> inspection_;
  // Its hand-over to the UI thread, kept while `inspection_` may be cancelled.
  QFuture<void> delivery_;
  // Inspection answers reach the sheet here; closed when it goes.
  std::shared_ptr<uithread::Mailbox> uiThread_ = std::make_shared<uithread::Mailbox>();
  QStackedLayout* stack_ = nullptr;
  QWidget* loading_ = nullptr;
  InputVideoPlayerView* playerView_ = nullptr;
  viewers::PanoSceneView* scene_ = nullptr;
  QPushButton* closeButton_ = nullptr;
  bool started_ = false;
  bool gone_ = false;
};

// Opens the preview of `url` as a sheet over `window`; it deletes itself when closed.
InputVideoPreviewSheet* showInputVideoPreview(QWidget* window, const QUrl& url,
                                              InputVideoPreviewSeams seams = {});

}  // namespace nimbrel::shell
