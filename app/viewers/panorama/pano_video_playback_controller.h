// Plays one equirectangular video for the panorama sphere and publishes what its controls show:
// the position, the duration, whether it plays and whether it is muted. It plays once: at the end
// the video stops on its last picture, and play starts it over from the beginning.
#pragma once

#include <QImage>
#include <QObject>
#include <QSize>
#include <QUrl>
#include <memory>

#include "app/ui-thread/ui_thread.h"
#include "app/viewers/panorama/pano_asset.h"
#include "app/viewers/panorama/pano_media_player.h"

namespace nimbrel::viewers {

class PanoVideoPlaybackController : public QObject {
  Q_OBJECT

 public:
  // The app's controller: Qt Multimedia's player for the file.
  PanoVideoPlaybackController(const QUrl& url, PanoSize videoSize, QObject* parent = nullptr);
  // Over a given player (tests).
  PanoVideoPlaybackController(std::unique_ptr<PanoMediaPlayer> player, PanoSize videoSize,
                              QObject* parent = nullptr);
  ~PanoVideoPlaybackController() override;

  PanoMediaPlayer& player() { return *player_; }

  double currentTime() const { return currentTime_; }
  double duration() const { return duration_; }
  bool isPlaying() const { return isPlaying_; }
  bool isMuted() const { return isMuted_; }
  void setIsMuted(bool muted);

  // The sphere's texture: black at the video's size (at least 1 x 1) until the first picture,
  // then the latest picture.
  const QImage& materialContents() const { return materialContents_; }

  void play();
  void pause();
  void togglePlayback();
  void seek(double seconds);
  double clampedTime(double seconds) const;
  bool isAtPlaybackEnd() const;
  void refreshPlaybackState();
  // Stops and detaches the player; later play, pause and seek change nothing. Effective once.
  void releasePlaybackResources();
  bool didReleasePlaybackResources() const { return didReleasePlaybackResources_; }

 signals:
  void currentTimeChanged(double seconds);
  void durationChanged(double seconds);
  void isPlayingChanged(bool playing);
  void isMutedChanged(bool muted);
  void materialContentsChanged();

 private:
  void setCurrentTime(double seconds);
  void setDuration(double seconds);
  void setIsPlaying(bool playing);
  // The item's duration as the player knows it now, when it knows one.
  void takeItemDuration();
  void handleObservedTime(double seconds);
  void handlePlayedToEnd();

  std::unique_ptr<PanoMediaPlayer> player_;
  QImage materialContents_;
  double currentTime_ = 0;
  double duration_ = 0;
  bool isPlaying_ = false;
  bool isMuted_ = false;
  bool didReleasePlaybackResources_ = false;
  bool framesAttached_ = true;
  // The player's seek completions reach the controller here; closed when it goes.
  std::shared_ptr<uithread::Mailbox> uiThread_ = std::make_shared<uithread::Mailbox>();
};

}  // namespace nimbrel::viewers
