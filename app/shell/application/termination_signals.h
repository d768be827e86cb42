// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C in a terminal, a closed terminal) reach the app as
// a call on the UI thread, so it can stop its steps and quit the way closing the window does
// instead of dying with COLMAP or the trainer still running.
#pragma once

#include <functional>
#include <memory>

namespace nimbrel::shell {

// While the returned token lives, each of the three signals calls `onSignal` on the thread that
// runs the Qt event loop; when it goes, the signals' default handling is back. One at a time.
std::shared_ptr<void> handleTerminationSignals(std::function<void(int signal)> onSignal);

}  // namespace nimbrel::shell
