// Keeps the machine from sleeping while the app works: a "sleep:idle" inhibitor lock of systemd's
// logind, held as a file descriptor that logind watches. Behind the workspace model's
// SleepInhibitor function, so the model itself links no D-Bus.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace nimbrel::sleep {

// Takes a lock with the reason `why`; the lock ends when the returned token goes. None when no
// lock could be taken (no system bus, no logind, refused).
std::shared_ptr<void> holdLogindInhibitor(const std::string& why);

// The inhibitor the model is given: logind's lock for the machine and the screen saver's
// inhibition for the display, each where its bus is reachable now, held and released together
// by one token; none when neither could be taken. Without either bus (containers and CI) it
// never holds anything.
std::function<std::shared_ptr<void>(const std::string&)> systemSleepInhibitor();

}  // namespace nimbrel::sleep
