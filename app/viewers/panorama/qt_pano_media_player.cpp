#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QTimer>
#include <QTransform>
#include <QVideoFrame>
#include <QVideoSink>
#include <cmath>

#include "app/platform/media/video_asset.h"
#include "app/viewers/panorama/pano_media_player.h"

namespace nimbrel::viewers {

void preferFfmpegMediaBackend() {
  if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) qputenv("QT_MEDIA_BACKEND", "ffmpeg");
}

namespace {

constexpr int kPeriodicObserverMilliseconds = 250;

// The track's display matrix as a picture transform; identity when the file has none or
// cannot be read here (the player then reports its own error).
QTransform trackTransform(const QUrl& url) {
  try {
    const media::VideoAsset asset = media::VideoAsset::open(url.toLocalFile().toStdString());
    if (asset.videoTracks().empty()) return {};
    const media::DisplayTransform& t = asset.videoTracks().front().preferredTransform;
    return QTransform(t.a, t.b, t.c, t.d, 0, 0);
  } catch (const std::exception&) {
    return {};
  }
}

class QtPanoMediaPlayer final : public PanoMediaPlayer {
 public:
  QtPanoMediaPlayer(const QUrl& url, PanoFrameConverter convert)
      : pipeline_(convert ? std::move(convert) : makePanoFrameConverter(trackTransform(url))) {
    player_.setVideoSink(&sink_);
    if (!QMediaDevices::audioOutputs().isEmpty()) {
      audio_ = new QAudioOutput(this);
      player_.setAudioOutput(audio_);
    }
    // Taken where the decoder hands it over, not queued onto the UI thread: there a frame would
    // wait behind every other event and every other event behind the frames.
    connect(&sink_, &QVideoSink::videoFrameChanged, &sink_,
            [intake = pipeline_.intake()](const QVideoFrame& frame) {
              if (frame.isValid()) intake(frame);
            },
            Qt::DirectConnection);
    connect(&pipeline_, &PanoFramePipeline::frameReady, this, &PanoMediaPlayer::frameReady);
    connect(&player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus s) {
      if (cleared_) return;
      if (s == QMediaPlayer::EndOfMedia) emit playedToEnd();
      if (s == QMediaPlayer::LoadedMedia && playWhenLoaded_) {
        playWhenLoaded_ = false;
        player_.play();
      }
    });
    connect(&player_, &QMediaPlayer::durationChanged, this, [this](qint64 ms) {
      if (!cleared_) emit durationLoaded(double(ms) / 1000.0);
    });
    // Observed only while playing: a stopped player reports its start as its position, which
    // must not overwrite the end time the controller shows.
    ticker_.setInterval(kPeriodicObserverMilliseconds);
    connect(&ticker_, &QTimer::timeout, this,
            [this] { emit timeObserved(double(player_.position()) / 1000.0); });
    connect(&player_, &QMediaPlayer::playbackStateChanged, this,
            [this](QMediaPlayer::PlaybackState state) {
              if (state == QMediaPlayer::PlayingState) {
                ticker_.start();
              } else {
                ticker_.stop();
              }
            });
    player_.setSource(url);
  }

  ~QtPanoMediaPlayer() override {
    pipeline_.stop();
    ticker_.stop();
    player_.stop();
    player_.setVideoSink(nullptr);
  }

  void play() override {
    if (cleared_) return;
    // The backend may drop a play asked for while the file is still opening: ask again once it
    // is open. Until then the player counts as waiting, which is playing.
    if (player_.mediaStatus() == QMediaPlayer::LoadingMedia) {
      playWhenLoaded_ = true;
      return;
    }
    player_.play();
  }
  void pause() override {
    playWhenLoaded_ = false;
    player_.pause();
  }
  bool isPaused() const override {
    return !playWhenLoaded_ && player_.playbackState() != QMediaPlayer::PlayingState;
  }
  bool isAtItemEnd() const override {
    return !cleared_ && !playWhenLoaded_ && player_.mediaStatus() == QMediaPlayer::EndOfMedia &&
           player_.playbackState() != QMediaPlayer::PlayingState;
  }
  bool isMuted() const override { return muted_; }
  void setMuted(bool muted) override {
    muted_ = muted;
    if (audio_) audio_->setMuted(muted);
  }
  double itemDurationSeconds() const override { return double(player_.duration()) / 1000.0; }
  void seek(double seconds, std::function<void()> completion) override {
    if (!cleared_) player_.setPosition(std::llround(seconds * 1000.0));
    // The player takes the position at once; its completion runs after this call, as a seek's
    // completion would.
    QTimer::singleShot(0, this, std::move(completion));
  }
  void clearItem() override {
    cleared_ = true;
    pipeline_.stop();
    playWhenLoaded_ = false;
    ticker_.stop();
    player_.stop();
    player_.setSource(QUrl());
  }
  PanoFrameCounts frameCounts() const override { return pipeline_.counts(); }

 private:
  PanoFramePipeline pipeline_;
  QMediaPlayer player_;
  QVideoSink sink_;
  QAudioOutput* audio_ = nullptr;
  QTimer ticker_;
  bool muted_ = false;
  bool cleared_ = false;
  bool playWhenLoaded_ = false;
};

}  // namespace

std::unique_ptr<PanoMediaPlayer> makeQtPanoMediaPlayer(const QUrl& url, PanoFrameConverter convert) {
  return std::make_unique<QtPanoMediaPlayer>(url, std::move(convert));
}

}  // namespace nimbrel::viewers
