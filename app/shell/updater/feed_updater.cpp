#include "app/shell/updater/feed_updater.h"

#include <QApplication>
#include <QMessageBox>
#include <QUrl>

#include <optional>
#include <string>

#include "app/base/diagnostics.h"
#include "app/shell/update_feed_address.h"
#include "app/tasks/work_owner.h"
#include "app/ui-thread/ui_thread.h"
#include "app/update-feed/update_feed_error.h"
#include "app/web-sheet/link_address_dialog.h"

namespace nimbrel::shell {
namespace {

using updatefeed::Release;
using updatefeed::ReleaseFeedCheck;
using updatefeed::UpdateFeedError;

struct CheckOutcome {
  std::optional<Release> newerRelease;
  std::optional<std::string> failure;
};

// A release's page as the opener reads it: the check passes over a release whose page this
// would not hand to the browser, so an offered page always opens or is shown for copying.
QUrl releasePage(const std::string& pageURL) {
  return QUrl(QString::fromStdString(pageURL), QUrl::StrictMode);
}

void showNoticeInMessageBox(const UpdateNotice& notice) {
  auto* box = new QMessageBox(QApplication::activeWindow());
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(notice.isError ? QMessageBox::Warning : QMessageBox::Information);
  box->setWindowTitle(notice.title);
  box->setText(notice.title);
  box->setInformativeText(notice.text);
  // An address in the text is for copying.
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->setStandardButtons(QMessageBox::Ok);
  box->open();
}

class FeedUpdater final : public Updater {
 public:
  FeedUpdater(updatefeed::ReleaseFeedCheckSettings settings, UpdateUserDriver driver)
      : settings_(std::move(settings)),
        driver_(std::move(driver)),
        mailbox_(std::make_shared<uithread::Mailbox>()) {
    if (!driver_.showNotice) driver_.showNotice = showNoticeInMessageBox;
  }

  ~FeedUpdater() override {
    // Nothing the job posts runs after this, so its closure's `this` is never used late; the
    // cancel ends its transfer at once. The job holds only what it shares, so nothing waits for
    // it here: the app's end waits for it with the rest of its work, to the end's deadline.
    mailbox_->close();
    if (check_) check_->cancel();
  }

  void start(Delegate delegate) override { delegate_ = std::move(delegate); }
  bool isConfigured() const override { return true; }
  bool canCheckForUpdates() const override { return !checking_; }
  void observeCanCheckForUpdates(std::function<void(bool)> observer) override {
    observer_ = std::move(observer);
  }
  bool automaticallyChecksForUpdates() const override { return true; }
  void checkForUpdatesInBackground() override { begin(false); }
  void checkForUpdates() override { begin(true); }

 private:
  void begin(bool byUser) {
    if (checking_) return;
    setChecking(true);
    try {
      check_ = std::make_shared<ReleaseFeedCheck>(settings_);
    } catch (const UpdateFeedError& error) {
      // No transfer could answer; the answer still comes later, as every check's does.
      mailbox_->post([this, byUser, failure = std::string(error.what())] {
        finish(CheckOutcome{std::nullopt, failure}, byUser);
      });
      return;
    }
    // The app's end cancels it with its other work (the transfer ends at once) and waits for it.
    tasks::Job job{.name = "check for updates", .onCancel = [check = check_] { check->cancel(); }};
    job.work = [this, byUser, check = check_, mailbox = mailbox_] {
      CheckOutcome outcome;
      try {
        outcome.newerRelease = check->run();
      } catch (const std::exception& error) {
        outcome.failure = error.what();
      }
      mailbox->post([this, byUser, outcome] { finish(outcome, byUser); });
    };
    tasks::appWork().start(std::move(job));
  }

  void finish(const CheckOutcome& outcome, bool byUser) {
    check_.reset();
    setChecking(false);
    if (outcome.newerRelease) {
      if (delegate_.didFindValidUpdate) delegate_.didFindValidUpdate();
      if (byUser) openReleasePage(*outcome.newerRelease);
    } else if (outcome.failure) {
      if (delegate_.didNotFindUpdateWithError) delegate_.didNotFindUpdateWithError();
      if (byUser) {
        driver_.showNotice({QStringLiteral("Update Error"),
                            QStringLiteral("Nimbrel Studio could not check for updates. %1")
                                .arg(QString::fromStdString(*outcome.failure)),
                            true});
      } else {
        base::writeDiagnostic("Check for updates: " + *outcome.failure);
      }
    } else {
      if (delegate_.didNotFindUpdate) delegate_.didNotFindUpdate();
      if (byUser) {
        driver_.showNotice({QStringLiteral("You're up to date!"),
                            QStringLiteral("Nimbrel Studio %1 is currently the newest version available.")
                                .arg(QString::fromStdString(settings_.appVersion)),
                            false});
      }
    }
  }

  void openReleasePage(const Release& release) {
    // When no browser takes it, the address to open by hand, as every link of the app shows it.
    websheet::openOrShowAddress(
        releasePage(release.pageURL), driver_.openReleasePage, QApplication::activeWindow(),
        QStringLiteral("Nimbrel Studio %1 is available.").arg(QString::fromStdString(release.versionText)));
  }

  void setChecking(bool checking) {
    checking_ = checking;
    if (observer_) observer_(!checking);
  }

  const updatefeed::ReleaseFeedCheckSettings settings_;
  UpdateUserDriver driver_;
  std::shared_ptr<uithread::Mailbox> mailbox_;
  Delegate delegate_;
  std::function<void(bool)> observer_;
  bool checking_ = false;
  std::shared_ptr<ReleaseFeedCheck> check_;
};

}  // namespace

std::unique_ptr<Updater> makeFeedUpdater(updatefeed::ReleaseFeedCheckSettings settings,
                                         UpdateUserDriver driver) {
  if (settings.feedURL.empty()) return makeNullUpdater();
  settings.mayOfferPage = [](const std::string& pageURL) {
    return websheet::mayHandToDesktop(releasePage(pageURL));
  };
  return std::make_unique<FeedUpdater>(std::move(settings), std::move(driver));
}

std::unique_ptr<Updater> makeConfiguredUpdater(UpdateUserDriver driver) {
  updatefeed::ReleaseFeedCheckSettings settings;
  settings.feedURL = configured::updateFeed;
  settings.appVersion = NIMBREL_STUDIO_VERSION;
  return makeFeedUpdater(std::move(settings), std::move(driver));
}

}  // namespace nimbrel::shell
