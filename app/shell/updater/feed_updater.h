// The updater behind the controller: it reads the release feed the build names, on a worker
// thread, and brings each answer back to the UI thread through the UI-thread mailbox. A check
// the user asks for ("Check for Updates...", the toolbar's "Update") ends in the browser on the
// newer release's page, or in a note that the app is up to date or that the check failed; a
// check at start only tells the controller. One check at a time: while one runs, no other can
// start (the menu item and the button are disabled). The app quitting cancels a running check.
#pragma once

#include <functional>
#include <memory>

#include <QString>

#include "app/shell/updater/app_update_controller.h"
#include "app/update-feed/release_feed_check.h"
#include "app/web-sheet/web_link_policy.h"

namespace nimbrel::shell {

using websheet::DesktopURLOpener;

struct UpdateNotice {
  QString title;
  QString text;
  bool isError = false;
};

// What the updater shows the user. Empty members take the desktop's: the release's page in the
// default browser, a note in a message box over the active window. A release page that no browser
// took is shown in the web sheet's address dialog, as every address of the app is.
struct UpdateUserDriver {
  DesktopURLOpener openReleasePage;
  std::function<void(const UpdateNotice&)> showNotice;
};

// The updater of `settings.feedURL` for a build of `settings.appVersion`; the null updater when
// the address is empty.
std::unique_ptr<Updater> makeFeedUpdater(updatefeed::ReleaseFeedCheckSettings settings,
                                         UpdateUserDriver driver = {});

// The updater of this build: its feed address (NIMBREL_UPDATE_FEED_URL) and version.
std::unique_ptr<Updater> makeConfiguredUpdater(UpdateUserDriver driver = {});

}  // namespace nimbrel::shell
