// A launch that finds the instance lock held. While the holder runs, the launch hands it its files
// and ends; while the holder is ending (it stopped taking files when its quit began, and may
// still be stopping its steps), the launch shows a small window that says so and starts in its
// place once the lock is let go of. So a launch never waits unseen for an app that is going away.
#pragma once

#include <chrono>
#include <functional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "app/shell/application/single_instance.h"

class QDialog;

namespace nimbrel::shell {

struct LaterLaunchLimits {
  std::chrono::milliseconds patience{20000};
  // How often the lock is tried while waiting.
  std::chrono::milliseconds poll{100};
};

class LaterLaunch : public QObject {
  Q_OBJECT

 public:
  enum class Outcome {
    handedOver,   // the running instance took the files
    startHere,    // the earlier instance has ended: this launch holds the lock now
    cancelled,    // the user closed the window instead of waiting
    notAnswered,  // a running instance, not ending, did not answer within the patience
  };

  // `instance` must be a secondary; it is claimed for this launch once the holder has gone.
  LaterLaunch(SingleInstance& instance, QList<QUrl> files, LaterLaunchLimits limits = {},
              QObject* parent = nullptr);
  ~LaterLaunch() override;

  // Starts; `done` runs exactly once, on the event loop or before `start` returns.
  void start(std::function<void(Outcome)> done);

  // The window shown while the earlier instance ends; null when none is shown.
  QDialog* closingNote() const { return note_; }
  // Hand-overs tried so far: an ending instance answers none, and is tried again.
  int handOverAttempts() const { return attempts_; }

 private:
  void check();
  void handOver();
  void showNote(bool closing);
  void finish(Outcome outcome);

  SingleInstance& instance_;
  QList<QUrl> files_;
  LaterLaunchLimits limits_;
  std::function<void(Outcome)> done_;
  QTimer poll_;
  QPointer<QDialog> note_;
  int attempts_ = 0;
  bool finished_ = false;
};

}  // namespace nimbrel::shell
