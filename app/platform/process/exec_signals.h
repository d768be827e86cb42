// Between fork and exec: the program starts with the signal state a fresh process has, not the
// app's (its blocked signals and the handlers of termination_signals and Qt). Only
// async-signal-safe calls, since the forking process may have other threads.
#pragma once

#include <signal.h>

namespace nimbrel::process {

inline void restoreDefaultSignalsBeforeExec() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
    ::sigaction(signal, &defaultAction, nullptr);
  }
}

}  // namespace nimbrel::process
