// The input video preview: a sheet over the main window that plays the workspace's input video so
// the user can check it before running anything. A 360 video (the panorama inspection says so)
// plays on the interactive sphere; any other video, and any file the inspection refuses, plays
// letterboxed in a plain player. Closing the sheet stops playback; an inspection that answers
// after the sheet went away is dropped and makes no player.
//
// The input card opens it with `showInputVideoPreview` when the user clicks a card that holds a
// video.
#pragma once

#include <QDialog>
#include <QFutureWatcher>
#include <QImage>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "app/viewers/panorama/pano_asset.h"
#include "app/viewers/panorama/pano_media_player.h"
#include "app/viewers/panorama/pano_scene_view.h"

class QLabel;
class QPushButton;
class QStackedLayout;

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

// The plain player's picture: the latest frame, whole and centred on black.
class InputVideoPlayerView : public QWidget {
  Q_OBJECT

 public:
  explicit InputVideoPlayerView(QWidget* parent = nullptr);
  ~InputVideoPlayerView() override;  // pauses and lets go of the player

  viewers::PanoMediaPlayer* player() const { return player_; }
  // Shows `player`'s frames (not owned); a different player replaces the current one.
  void setPlayer(viewers::PanoMediaPlayer* player);
  const QImage& frame() const { return frame_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  viewers::PanoMediaPlayer* player_ = nullptr;
  QMetaObject::Connection frames_;
  QImage frame_;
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
  // The plain player while a standard video shows; none otherwise.
  viewers::PanoMediaPlayer* player() const { return player_.get(); }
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
  std::unique_ptr<viewers::PanoMediaPlayer> player_;
  std::unique_ptr<QFutureWatcher<viewers::PanoInspectionResult>> watcher_;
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
