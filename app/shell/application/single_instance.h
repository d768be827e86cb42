// One running app per user, as desktop apps on Linux do: the first launch holds the instance lock
// for its whole life and listens on a local socket in the user's runtime folder; a later launch
// (a file opened from the file manager, say) hands the running one its files and exits. Only the
// lock's holder may clear the temporary files the instances share, so a running instance's
// files are never removed by another launch. An instance that has begun to end says so in its
// lock file and takes no more files; a later launch then waits for it to let go of the lock
// (later_launch.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

class QLocalServer;

namespace nimbrel::shell {

// Where the lock and the socket are.
struct SingleInstancePlaces {
  QString lockFile;
  QString socketPath;
  // The lock beside the temporary view-optimised files it guards ($XDG_CACHE_HOME/NimbrelStudio);
  // the socket in the runtime folder, named after the lock, so that two cache folders never
  // share a socket.
  static SingleInstancePlaces forUser();
};

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Role { primary, secondary };

  explicit SingleInstance(SingleInstancePlaces places = SingleInstancePlaces::forUser(),
                          QObject* parent = nullptr);
  ~SingleInstance() override;  // stops listening, then lets go of the lock

  // Takes the lock (primary), or finds it held by a running instance (secondary). The lock is
  // the kernel's (flock), so a crashed instance never leaves it held.
  Role claim();
  // Primary: starts taking hand-overs. The app calls it once it is ready for them, so a socket
  // that is there means an app that has started.
  void listen();
  // Primary: the app has begun to end. It stops taking hand-overs (files given to it now would
  // go with its windows) and marks its lock file as closing until the lock goes with it.
  void beginClosing();
  bool isPrimary() const { return lockFd_ >= 0; }
  // Primary: stops listening and lets go of the lock now, as the destructor would; for an end
  // that will not run the destructor.
  void release();
  const SingleInstancePlaces& places() const { return places_; }

  // Secondary: gives `files` to the running instance; `done(true)` once it has taken them,
  // `done(false)` when it could not be reached within `patience`. Runs on the event loop. A
  // claim that takes the lock ends the attempts under way without calling `done`.
  void handOver(const QList<QUrl>& files, std::chrono::milliseconds patience,
                std::function<void(bool)> done);

  // Whether some instance, in another process or as another object here, holds the lock of
  // `places`.
  static bool isHeld(const SingleInstancePlaces& places = SingleInstancePlaces::forUser());
  // Whether the lock file of `places` says its holder has begun to end. Only meaningful while
  // the lock is held: the mark of an instance that has ended stays until the next one claims.
  static bool isClosing(const SingleInstancePlaces& places = SingleInstancePlaces::forUser());

 signals:
  // Primary: another launch's files, standardized local files in their order; empty when it
  // was launched without any (the running instance then just comes forward).
  void filesReceived(const QList<QUrl>& files);

 private:
  struct HandOver;
  void acceptConnections();

  SingleInstancePlaces places_;
  int lockFd_ = -1;
  bool claimed_ = false;
  bool closing_ = false;
  QLocalServer* server_ = nullptr;
  std::vector<std::weak_ptr<HandOver>> handOvers_;
};

}  // namespace nimbrel::shell
