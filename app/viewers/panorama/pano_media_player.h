// The player a panorama video controller drives. The app's is Qt Multimedia's player on its
// FFmpeg backend (`QtPanoMediaPlayer`); tests drive the controller with a fake, so its rules
// (the end of the item, seeks, the periodic time) are checked without real playback.
#pragma once

#include <QImage>
#include <QObject>
#include <QUrl>
#include <functional>
#include <memory>

#include "app/viewers/panorama/pano_frame_pipeline.h"

namespace nimbrel::viewers {

class PanoMediaPlayer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  ~PanoMediaPlayer() override = default;

  virtual void play() = 0;
  virtual void pause() = 0;
  // Whether the player stands still (paused, stopped or ended); waiting for data counts as
  // playing.
  virtual bool isPaused() const = 0;
  virtual bool isMuted() const = 0;
  virtual void setMuted(bool muted) = 0;
  // Whether the player stands at the end of its item: it played to the end and has not been
  // moved or started since. A player that cannot tell says no.
  virtual bool isAtItemEnd() const { return false; }
  // The item's duration in seconds as the player knows it now; NaN or 0 while unknown.
  virtual double itemDurationSeconds() const = 0;
  // Moves to `seconds` exactly; `completion` runs on this object's thread once the move was
  // taken, whether or not it finished.
  virtual void seek(double seconds, std::function<void()> completion) = 0;
  // Drops the item: nothing plays or is decoded afterwards, and no frame is delivered.
  virtual void clearItem() = 0;
  // What became of the decoded frames so far (a player that converts none says nothing).
  virtual PanoFrameCounts frameCounts() const { return {}; }

 signals:
  // The playback position, a few times a second while playing (the periodic observer).
  void timeObserved(double seconds);
  // The item reached its end; the player has stopped.
  void playedToEnd();
  // The item's duration became known (seconds; not finite or <= 0 when it cannot be read). A
  // player may learn it while it is made, before anyone listens: `itemDurationSeconds` has it then.
  void durationLoaded(double seconds);
  // A new picture, already turned as the track asks to be shown; on the UI thread, the newest
  // one finished (frames the machine could not keep up with are skipped).
  void frameReady(const QImage& frame);
};

// Chooses Qt Multimedia's FFmpeg backend unless the user named one (QT_MEDIA_BACKEND): the
// default backend here cannot play H.264. It changes the environment, so a program calls it in
// main before any other thread starts (players are made much later, on the UI thread).
void preferFfmpegMediaBackend();

// Qt Multimedia's player for a local file: frames taken from a video sink on the decoder's own
// thread and converted off the UI thread by a frame pipeline (pano_frame_pipeline.h) with
// `convert`, by default the planes' conversion turned by the track's display matrix (the backend
// ignores it); sound only when the system has an audio output (the backend fails without one),
// with the muted state kept here either way.
std::unique_ptr<PanoMediaPlayer> makeQtPanoMediaPlayer(const QUrl& url, PanoFrameConverter convert = {});

}  // namespace nimbrel::viewers
