#include "app/viewers/panorama/pano_video_playback_controller.h"

#include <cmath>

namespace nimbrel::viewers {

namespace {

// Seconds that are finite and positive, else 0 (invalid and indefinite times read as 0).
double positiveSeconds(double seconds) { return std::isfinite(seconds) && seconds > 0 ? seconds : 0; }

int sceneSide(double side) { return side <= 1 || !std::isfinite(side) ? 1 : int(std::lround(side)); }

}  // namespace

PanoVideoPlaybackController::PanoVideoPlaybackController(const QUrl& url, PanoSize videoSize,
                                                         QObject* parent)
    : PanoVideoPlaybackController(makeQtPanoMediaPlayer(url), videoSize, parent) {}

PanoVideoPlaybackController::PanoVideoPlaybackController(std::unique_ptr<PanoMediaPlayer> player,
                                                         PanoSize videoSize, QObject* parent)
    : QObject(parent), player_(std::move(player)) {
  // A picture of the video's size (a video that reports no size still gets 1 x 1), black until
  // the first frame arrives.
  materialContents_ = QImage(sceneSide(videoSize.width), sceneSide(videoSize.height),
                             QImage::Format_RGBA8888_Premultiplied);
  materialContents_.fill(Qt::black);
  isMuted_ = player_->isMuted();
  // A player may learn the duration while the file opens, before anything here listens (Qt's
  // FFmpeg backend reports it from inside setSource). Left to the periodic time, which comes only
  // while playing, a short clip on a busy machine could end before the first report and never
  // show a duration.
  takeItemDuration();
  // Reports from the player are queued, so they never interleave with an operation here.
  connect(player_.get(), &PanoMediaPlayer::timeObserved, this,
          &PanoVideoPlaybackController::handleObservedTime, Qt::QueuedConnection);
  connect(player_.get(), &PanoMediaPlayer::playedToEnd, this,
          &PanoVideoPlaybackController::handlePlayedToEnd, Qt::QueuedConnection);
  connect(player_.get(), &PanoMediaPlayer::durationLoaded, this,
          [this](double seconds) { setDuration(positiveSeconds(seconds)); }, Qt::QueuedConnection);
  connect(player_.get(), &PanoMediaPlayer::frameReady, this, [this](const QImage& frame) {
    if (!framesAttached_) return;
    materialContents_ = frame;
    emit materialContentsChanged();
  });
}

PanoVideoPlaybackController::~PanoVideoPlaybackController() {
  // A seek that ends later finds nothing to report to.
  uiThread_->close();
  player_->disconnect(this);
  player_->pause();
  player_->clearItem();
}

void PanoVideoPlaybackController::setIsMuted(bool muted) {
  if (isMuted_ == muted) return;
  isMuted_ = muted;
  emit isMutedChanged(muted);
}

void PanoVideoPlaybackController::setCurrentTime(double seconds) {
  if (currentTime_ == seconds) return;
  currentTime_ = seconds;
  emit currentTimeChanged(seconds);
}

void PanoVideoPlaybackController::setDuration(double seconds) {
  if (duration_ == seconds) return;
  duration_ = seconds;
  emit durationChanged(seconds);
}

void PanoVideoPlaybackController::setIsPlaying(bool playing) {
  if (isPlaying_ == playing) return;
  isPlaying_ = playing;
  emit isPlayingChanged(playing);
}

void PanoVideoPlaybackController::handleObservedTime(double seconds) {
  if (didReleasePlaybackResources_) return;
  // A player at the end of its item reports the time of the last picture it showed, short of the
  // duration by a frame, or by many when a busy machine dropped them. Such a report may come
  // before or after the end of the item itself; either way the end shows the duration.
  if (player_->isAtItemEnd()) {
    refreshPlaybackState();
    setCurrentTime(duration_ > 0 ? duration_ : clampedTime(positiveSeconds(seconds)));
    return;
  }
  setCurrentTime(clampedTime(positiveSeconds(seconds)));
  refreshPlaybackState();
}

void PanoVideoPlaybackController::handlePlayedToEnd() {
  if (didReleasePlaybackResources_) return;
  player_->pause();
  // A player that played to its end knows its duration even when it never reported it.
  takeItemDuration();
  setCurrentTime(duration_);
  setIsPlaying(false);
}

void PanoVideoPlaybackController::takeItemDuration() {
  const double itemDuration = player_->itemDurationSeconds();
  if (std::isfinite(itemDuration) && itemDuration > 0) setDuration(itemDuration);
}

void PanoVideoPlaybackController::refreshPlaybackState() {
  setIsPlaying(!player_->isPaused());
  setIsMuted(player_->isMuted());
  takeItemDuration();
}

double PanoVideoPlaybackController::clampedTime(double seconds) const {
  const double t = seconds > 0 ? seconds : 0;
  return duration_ > 0 ? std::min(t, duration_) : t;
}

bool PanoVideoPlaybackController::isAtPlaybackEnd() const {
  return duration_ > 0 && currentTime_ >= duration_ - 0.05;
}

void PanoVideoPlaybackController::play() {
  if (didReleasePlaybackResources_) return;
  if (isAtPlaybackEnd()) {
    // The player may report the seek from its own thread, or at once from inside seek().
    player_->seek(0, [uiThread = uiThread_, this] {
      uiThread->post([this] {
        if (didReleasePlaybackResources_) return;
        setCurrentTime(0);
        player_->play();
        setIsPlaying(true);
      });
    });
    return;
  }
  player_->play();
  setIsPlaying(true);
}

void PanoVideoPlaybackController::pause() {
  if (!didReleasePlaybackResources_) player_->pause();
  setIsPlaying(false);
}

void PanoVideoPlaybackController::togglePlayback() {
  if (isPlaying_) {
    pause();
  } else {
    play();
  }
}

void PanoVideoPlaybackController::seek(double seconds) {
  if (didReleasePlaybackResources_) return;
  const double target = clampedTime(seconds);
  setCurrentTime(target);
  player_->seek(target, [uiThread = uiThread_, this] {
    uiThread->post([this] {
      if (!didReleasePlaybackResources_) refreshPlaybackState();
    });
  });
}

void PanoVideoPlaybackController::releasePlaybackResources() {
  if (didReleasePlaybackResources_) return;
  didReleasePlaybackResources_ = true;
  player_->pause();
  setIsPlaying(false);
  player_->disconnect(this);
  framesAttached_ = false;
  player_->clearItem();
}

}  // namespace nimbrel::viewers
