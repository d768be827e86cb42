/*
 * Carries signals to the Qt event loop through a pipe: the handler writes the signal's number as
 * one byte, and a notifier on the read end passes it to the callback. The returned token owns the
 * pipe and the previous handlers.
 */
#include "app/shell/application/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include <QSocketNotifier>

namespace nimbrel::shell {
namespace {

constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};
std::atomic<int> writeEnd{-1};

// Only async-signal-safe work here: one byte into the pipe.
void onSignal(int signal) {
  const int fd = writeEnd.load();
  if (fd < 0) return;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
}

struct Installed {
  int pipe[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier;
  struct sigaction previous[3] = {};

  ~Installed() {
    // The old handlers come back first, so no later signal writes to a closing pipe; the notifier
    // goes before its descriptor.
    for (std::size_t i = 0; i < 3; ++i) ::sigaction(handledSignals[i], &previous[i], nullptr);
    writeEnd.store(-1);
    notifier.reset();
    for (int fd : pipe)
      if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::shared_ptr<void> handleTerminationSignals(std::function<void(int)> callback) {
  auto installed = std::make_shared<Installed>();
  if (::pipe2(installed->pipe, O_CLOEXEC | O_NONBLOCK) != 0) return {};
  installed->notifier =
      std::make_unique<QSocketNotifier>(installed->pipe[0], QSocketNotifier::Read);
  const int readEnd = installed->pipe[0];
  QObject::connect(installed->notifier.get(), &QSocketNotifier::activated, installed->notifier.get(),
                   [readEnd, callback] {
                     // SIGTERM then SIGHUP leave bytes 15 and 1, delivered in that order;
                     // O_NONBLOCK makes the read on the emptied pipe fail instead of hanging the
                     // loop.
                     unsigned char byte = 0;
                     while (::read(readEnd, &byte, 1) == 1) callback(byte);
                   });
  // Set before the handlers are installed, or an early signal would find -1 and be lost.
  writeEnd.store(installed->pipe[1]);
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < 3; ++i)
    ::sigaction(handledSignals[i], &action, &installed->previous[i]);
  return installed;
}

}  // namespace nimbrel::shell
