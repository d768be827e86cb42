// The floating bar over a playing 360 video: play/pause, the playback scrubber and mute. It acts
// on the playback controller and tells the scene view about every touch and about scrubbing, so
// the scene can keep the bar on screen; showing and hiding the bar belong to the scene.
#pragma once

#include <QColor>
#include <QLabel>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <utility>

#include "app/viewers/panorama/pano_video_playback_controller.h"

namespace nimbrel::viewers {

// A track the user drags along: a pressed point sets the value under it, every move follows,
// and the release ends the edit.
class PanoPlaybackScrubber : public QWidget {
  Q_OBJECT

 public:
  struct Binding {
    std::function<double()> read;
    std::function<void(double)> write;
  };
  PanoPlaybackScrubber(Binding value, std::function<std::pair<double, double>()> range,
                       QColor progressColor, QColor trackColor,
                       std::function<void()> onInteraction,
                       std::function<void(bool)> onEditingChanged, QWidget* parent = nullptr);

  bool isDragging() const { return isDragging_; }
  // The value under a horizontal position (widget coordinates).
  double valueAt(double x) const;
  // The filled fraction of the track.
  double fraction() const;

  QSize sizeHint() const override { return {200, 20}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void dragChanged(double x);
  void dragEnded(double x);

  Binding value_;
  std::function<std::pair<double, double>()> range_;
  QColor progressColor_, trackColor_;
  std::function<void()> onInteraction_;
  std::function<void(bool)> onEditingChanged_;
  bool isDragging_ = false;
};

class PanoVideoControlsOverlay : public QWidget {
  Q_OBJECT

 public:
  PanoVideoControlsOverlay(PanoVideoPlaybackController& controller,
                           std::function<void()> onInteraction,
                           std::function<void(bool)> onScrubbingChanged, QWidget* parent = nullptr);

  double displayedTime() const;
  void handleScrubEditingChanged(bool editing);
  // Keeps the time row (the position and the length) on show outside scrubs too, as a plain
  // player's bar does; the sphere's bar shows it only while scrubbing.
  void setShowsTimeWhilePlaying(bool shows);

  bool isScrubbing() const { return isScrubbing_; }
  double scrubTime() const { return scrubTime_; }
  QToolButton* playPauseButton() const { return playPause_; }
  QToolButton* muteButton() const { return mute_; }
  PanoPlaybackScrubber* scrubber() const { return scrubber_; }
  QWidget* timeRow() const { return timeRow_; }

 signals:
  // The bar's height changes with the time row: its host places it again.
  void scrubbingChanged(bool scrubbing);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double cappedDuration() const;  // the duration, at least 0.1 s
  void refresh();

  PanoVideoPlaybackController& controller_;
  std::function<void()> onInteraction_;
  std::function<void(bool)> onScrubbingChanged_;
  bool isScrubbing_ = false;
  double scrubTime_ = 0;
  bool wasPlayingBeforeScrub_ = false;
  bool showsTimeWhilePlaying_ = false;
  QWidget* timeRow_ = nullptr;
  QLabel* elapsed_ = nullptr;
  QLabel* total_ = nullptr;
  QToolButton* playPause_ = nullptr;
  PanoPlaybackScrubber* scrubber_ = nullptr;
  QToolButton* mute_ = nullptr;
};

}  // namespace nimbrel::viewers
