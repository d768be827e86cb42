// Keeps the display awake while the app works: an inhibition of the session's screen saver
// (`org.freedesktop.ScreenSaver`, which the desktops offer on the session bus), which stops both
// the screen saver and the display's power saving. logind's lock keeps only the machine awake.
#pragma once

#include <memory>
#include <string>

namespace nimbrel::sleep {

// Inhibits the screen saver with the reason `why`; the inhibition ends when the returned token
// goes. None when nothing was inhibited (no session bus, no screen saver service, refused).
std::shared_ptr<void> holdScreenSaverInhibition(const std::string& why);

}  // namespace nimbrel::sleep
