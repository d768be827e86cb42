/*
 * Runs the feed updater end to end: an HTTP server on the loopback address serves the feed, the
 * check reads it on a worker thread, and the answer returns to the UI thread, where the controls
 * and the recorded pages and notices are examined. Each controller starts a quiet check when it is
 * created, so a test waits for the menu item to be enabled again before it triggers a check of its
 * own. The waits process events; without that, no answer would arrive. The last test uses a server
 * that never answers, to examine cancelling.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <QWidget>

#include "app/model/model_test_support.h"
#include "app/shell/updater/app_update_controller.h"
#include "app/shell/updater/feed_updater.h"
#include "app/shell/application/nimbrel_studio_app.h"
#include "app/shell/shell_test_support.h"
#include "app/shell/application/window_manager.h"
#include "app/tasks/work_owner.h"
#include "app/web-sheet/link_address_dialog.h"

namespace nimbrel::shell {
namespace {

// A bound for waits on the worker's answer, far beyond a healthy run; a hang fails the test
// instead of holding it.
constexpr int kAnswerBoundMs = 30000;

// A release feed on 127.0.0.1 whose newest release each test sets.
class FeedServer {
 public:
  FeedServer() {
    // Runs on one of the server's threads while the test changes the answer from its own, hence
    // the lock around the shared fields.
    server_.Get("/feed.json", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      ++requests_;
      response.status = status_;
      // A body set by serveFeed wins; otherwise a feed of one release is put together from the
      // version, which also ends the page's address: 1.10.0 gives the page /releases/1.10.0.
      response.set_content(
          !body_.empty() ? body_
                         : R"({"releases": [{"version": ")" + version_ +
                               R"(", "url": "https://example.test/releases/)" + version_ + R"("}]})",
          "application/json");
    });
    // Bound before the thread starts, so the port is known to url() as soon as the constructor
    // ends.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the loop runs would be lost and the join would wait for ever.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FeedServer() {
    server_.stop();
    // The loop uses the other members, and destroying a thread that is still joinable would end
    // the program.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed.json"; }
  // Takes effect from the next request. The status applies to a body set by serveFeed too, but the
  // version does not.
  void serve(const std::string& version, int status = 200) {
    std::lock_guard lock(mutex_);
    version_ = version;
    status_ = status;
  }
  // The whole feed, in place of one release.
  void serveFeed(const std::string& body) {
    std::lock_guard lock(mutex_);
    body_ = body;
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::mutex mutex_;
  std::string version_ = "0.0.1";
  std::string body_;
  int status_ = 200;
  int requests_ = 0;
  int port_ = 0;
  std::thread thread_;
};

// What the updater showed the user.
struct UserSide {
  std::vector<QUrl> opened;
  std::vector<UpdateNotice> notices;
  bool browserOpens = true;  // what the desktop answers

  // Both callbacks keep a pointer to this object, so it must stay in place and outlive the
  // updater. In each test it is declared before the controller, which is therefore destroyed
  // first.
  UpdateUserDriver driver() {
    return {[this](const QUrl& url) {
              // Recorded whatever the answer, so a test can see that the browser was asked even
              // when it refuses.
              opened.push_back(url);
              return browserOpens;
            },
            [this](const UpdateNotice& notice) { notices.push_back(notice); }};
  }
};

// The running version is 1.4.0. A release 1.10.0 counts as newer because its parts are compared as
// numbers; as text it would sort before 1.4.0.
std::unique_ptr<Updater> updaterFor(const std::string& feedURL, UserSide& user) {
  updatefeed::ReleaseFeedCheckSettings settings;
  settings.feedURL = feedURL;
  settings.appVersion = "1.4.0";
  return makeFeedUpdater(settings, user.driver());
}

// The window is declared first, because the initialisers of the other two use it as their parent.
// It owns both controls and deletes them with itself.
struct Controls {
  QWidget window;
  QAction* item;
  QToolButton* update;
  explicit Controls(AppUpdateController& controller)
      : item(controller.makeCheckForUpdatesAction(&window)), update(controller.makeUpdateButton(&window)) {
    window.show();
  }
};

TEST(FeedUpdater, WithoutAFeedAddressTheMenuItemIsHiddenAndNothingIsChecked) {
  UserSide user;
  AppUpdateController controller(updaterFor("", user));
  Controls controls(controller);
  EXPECT_FALSE(controls.item->isVisible());
  EXPECT_FALSE(controls.item->isEnabled());
  EXPECT_FALSE(controls.update->isVisible());
  // Goes past the hidden item straight to the updater, which must do nothing even then.
  controller.checkForUpdates();
  testing::settle();
  EXPECT_TRUE(user.notices.empty());
  EXPECT_TRUE(user.opened.empty());

  // The main window's menu holds the item, hidden.
  model::testing::FakeWorld world;
  // The app gets its model from a factory that refers to the fake world, so the world is declared
  // first and outlives it.
  NimbrelStudioApp app(
      [&world](const model::NimbrelStudioConfiguration& configuration) {
        return std::make_unique<model::NimbrelStudioModel>(configuration, world.services());
      },
      updaterFor("", user));
  app.launch();
  int items = 0;
  for (QAction* action : app.windows().mainWindow()->applicationMenu()->actions()) {
    if (action->text() != "Check for Updates...") continue;
    ++items;
    EXPECT_FALSE(action->isVisible());
  }
  // Without this count the loop would also pass if the menu had no such item.
  EXPECT_EQ(items, 1);
}

TEST(FeedUpdater, ANewerReleaseShowsUpdateWhichOpensItsPage) {
  FeedServer feed;
  feed.serve("1.10.0");
  UserSide user;
  AppUpdateController controller(updaterFor(feed.url(), user));
  Controls controls(controller);
  // The check at creation: quiet, only the button tells.
  EXPECT_TRUE(controls.item->isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return controls.update->isVisible(); }, kAnswerBoundMs));
  EXPECT_TRUE(controls.update->isEnabled());
  EXPECT_TRUE(controls.item->isEnabled());
  EXPECT_TRUE(user.opened.empty());
  EXPECT_TRUE(user.notices.empty());
  // One request so far: making the controls and reading them starts no check.
  EXPECT_EQ(feed.requests(), 1);

  // "Update" checks again and opens the newest release's page; no second check starts meanwhile.
  controls.update->click();
  // Needs no wait: the click marks the check as running, and the observer disables both controls,
  // before click() returns.
  EXPECT_FALSE(controls.update->isEnabled());
  EXPECT_FALSE(controls.item->isEnabled());
  // A disabled action ignores the trigger; the request count of 2 below shows that no third check
  // was made.
  controls.item->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !user.opened.empty(); }, kAnswerBoundMs));
  EXPECT_EQ(user.opened, std::vector<QUrl>{QUrl("https://example.test/releases/1.10.0")});
  // The updater marks the check as finished before it opens the page, so the item is enabled again
  // by the time the page is recorded.
  EXPECT_TRUE(controls.item->isEnabled());
  EXPECT_EQ(feed.requests(), 2);
}

// The check offers only a release whose page the opener hands to the browser: one whose page it
// would refuse is passed over for the next newest, so no check ends in a page that cannot open
// or a note that shows an address of any length.
TEST(FeedUpdater, OnlyAReleaseWhosePageCanBeOpenedIsOffered) {
  // Builds a host of an exact length from labels of nine letters, far below the limit for one
  // label, so that only the total length matters. A cut that ends on a dot gets an x instead:
  // 70,000 is a multiple of ten and ends in "abcdefghix", while 253 ends in "abc".
  const auto dottedHost = [](std::size_t length) {
    std::string host;
    while (host.size() < length) host += "abcdefghi.";
    host.resize(length);
    if (host.back() == '.') host.back() = 'x';
    return host;
  };
  // The start is 21 characters long, so a length of 2048 adds 2027 letters.
  const auto ofLength = [](std::size_t length) {
    const std::string start = "https://example.test/";
    return start + std::string(length - start.size(), 'p');
  };
  std::string idnHost;  // 209 characters, 419 in ASCII
  // Thirty labels of 6 characters and 29 dots make 209; in ASCII each label becomes the 13
  // characters of "xn--bcher-kva", which makes 419 and passes the limit of 253. The literal is
  // split because the c after the escape is a hex digit and would be read as part of it.
  for (int i = 0; i < 30; ++i) idnHost += (i ? "." : "") + std::string("b\xc3\xbc" "cher");
  struct Case {
    const char* what;
    std::string page;
    bool offered;
  };
  // The limits are tested from both sides: 253 and 254 characters for a host, 2048 and 2049 for a
  // whole address. A label may have at most 63 characters, so 64 is one too many.
  const std::vector<Case> cases = {
      {"a plain page", "https://example.test/releases/2.0.0", true},
      {"a host of 253 characters", "https://" + dottedHost(253) + "/2.0.0", true},
      {"a host of 254 characters", "https://" + dottedHost(254) + "/2.0.0", false},
      {"a host of 70,000 characters", "https://" + dottedHost(70000) + "/2.0.0", false},
      {"a host too long in ASCII", "https://" + idnHost + "/2.0.0", false},
      {"a label of 64 characters", "https://" + std::string(64, 'a') + ".test/2.0.0", false},
      {"an address of 2,048 characters", ofLength(2048), true},
      {"an address of 2,049 characters", ofLength(2049), false},
      {"an escape in the host", "https://exa%41mple.test/2.0.0", false},
  };
  FeedServer feed;
  UserSide user;
  AppUpdateController controller(updaterFor(feed.url(), user));
  Controls controls(controller);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both releases are newer than 1.4.0. When the page of 2.0.0 is refused, 1.9.0 is the next
    // newest, so each case ends in an opened page and the address tells which release was chosen.
    feed.serveFeed(R"({"releases": [{"version": "2.0.0", "url": ")" + c.page +
                   R"("}, {"version": "1.9.0", "url": "https://example.test/releases/1.9.0"}]})");
    // The check at creation, or the one of the case before, must be over, since a trigger on the
    // disabled item would be lost.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controls.item->isEnabled(); }, kAnswerBoundMs));
    // Emptied before the trigger, so the wait below cannot be satisfied by the page of the case
    // before.
    user.opened.clear();
    controls.item->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !user.opened.empty(); }, kAnswerBoundMs));
    // The expected page goes through QUrl as well, so any change of spelling that QUrl makes is
    // the same on both sides.
    EXPECT_EQ(user.opened.front().toString().toStdString(),
              c.offered ? QUrl(QString::fromStdString(c.page)).toString().toStdString()
                        : "https://example.test/releases/1.9.0");
    EXPECT_TRUE(user.notices.empty());
  }
}

std::vector<websheet::LinkAddressDialog*> shownAddressDialogs() {
  std::vector<websheet::LinkAddressDialog*> shown;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<websheet::LinkAddressDialog*>(window);
    // A dialog that was closed can stay among the top-level widgets until it is deleted, so only
    // visible ones count.
    if (dialog && dialog->isVisible()) shown.push_back(dialog);
  }
  return shown;
}

// A release page that no browser took is shown as every address of the app is: encoded, in the
// address dialog, never as the feed wrote it.
TEST(FeedUpdater, WithoutABrowserTheReleasePageIsShownEncodedInTheAddressDialog) {
  struct Case {
    const char* what;
    std::string page;  // as the feed holds it
    const char* shown;
  };
  // The bytes E2 80 AE are the right-to-left override, U+202E, in UTF-8, and must appear
  // percent-encoded. In the third case everything before the @ is user information and the real
  // host is other.test. The host in another script must appear in its ASCII form.
  const std::vector<Case> cases = {
      {"a plain page", "https://example.test/releases/2.0.0", "https://example.test/releases/2.0.0"},
      // Shown as the feed wrote it, the override would turn "exe.0.0.2" round.
      {"a right-to-left override", "https://example.test/releases/\xe2\x80\xae" "exe.0.0.2",
       "https://example.test/releases/%E2%80%AEexe.0.0.2"},
      {"user information that reads as a host", "https://example.test\xe2\x80\xae@other.test/2.0.0",
       "https://example.test%E2%80%AE@other.test/2.0.0"},
      {"a host in another script", "https://b\xc3\xbc" "cher.test/2.0.0", "https://xn--bcher-kva.test/2.0.0"},
  };
  FeedServer feed;
  UserSide user;
  // The opener still records each page but reports that no browser took it, which leads to the
  // dialog.
  user.browserOpens = false;
  AppUpdateController controller(updaterFor(feed.url(), user));
  Controls controls(controller);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    feed.serveFeed(R"({"releases": [{"version": "2.0.0", "url": ")" + c.page + R"("}]})");
    ASSERT_TRUE(QTest::qWaitFor([&] { return controls.item->isEnabled(); }, kAnswerBoundMs));
    user.opened.clear();
    controls.item->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !user.opened.empty(); }, kAnswerBoundMs));
    // The browser was asked just once, and its refusal is not reported as a failed check.
    ASSERT_EQ(user.opened.size(), 1u);
    EXPECT_TRUE(user.notices.empty());
    // Read without another wait: the dialog is expected to be up as soon as the opener has
    // refused.
    const std::vector<websheet::LinkAddressDialog*> shown = shownAddressDialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->addressField()->text().toStdString(), c.shown);
    EXPECT_EQ(shown[0]->noteLabel()->text(), QStringLiteral("Nimbrel Studio 2.0.0 is available."));
    // The loop variable refers to the element itself, so its address picks out the override case
    // for the one screenshot.
    if (&c == &cases[1]) testing::saveScreenshot(shown[0], "update-page-without-browser");
    shown[0]->close();
    // The next case counts the visible dialogs again and expects one, so this one must be gone
    // first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownAddressDialogs().empty(); }, kAnswerBoundMs));
  }
}

TEST(FeedUpdater, AUserCheckSaysWhenTheAppIsUpToDateOrTheCheckFailed) {
  FeedServer feed;
  feed.serve("1.4.0");
  UserSide user;
  AppUpdateController controller(updaterFor(feed.url(), user));
  Controls controls(controller);
  // The check at creation found 1.4.0, the app's own version, so the item is enabled again while
  // the button stays hidden.
  ASSERT_TRUE(QTest::qWaitFor([&] { return controls.item->isEnabled(); }, kAnswerBoundMs));
  EXPECT_FALSE(controls.update->isVisible());
  EXPECT_TRUE(user.notices.empty()) << "the check at start says nothing";

  struct Case {
    const char* version;
    int status;
    const char* title;
    bool isError;
  };
  // An older and an equal version both count as up to date. 1.5.0 would be newer, but its status
  // of 500 makes the check fail, so no update is offered.
  for (const Case& c : std::initializer_list<Case>{{"1.3.0", 200, "You're up to date!", false},
                                                   {"1.4.0", 200, "You're up to date!", false},
                                                   {"1.5.0", 500, "Update Error", true}}) {
    feed.serve(c.version, c.status);
    user.notices.clear();
    controls.item->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !user.notices.empty(); }, kAnswerBoundMs)) << c.version;
    EXPECT_EQ(user.notices.front().title, c.title) << c.version;
    EXPECT_EQ(user.notices.front().isError, c.isError) << c.version;
    EXPECT_FALSE(controls.update->isVisible());
  }
  // Has to come before the next check, which finds a newer release at the user's request and so
  // opens its page.
  EXPECT_TRUE(user.opened.empty());

  // A newer release found, then a check that fails: the button goes again.
  feed.serve("2.0.0");
  controls.item->trigger();
  ASSERT_TRUE(QTest::qWaitFor([&] { return controls.update->isVisible(); }, kAnswerBoundMs));
  feed.serve("2.0.0", 404);
  // The button that the last answer showed starts the check that hides it: a 404 is reported as an
  // error, and that clears the available flag.
  controls.update->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !controls.update->isVisible(); }, kAnswerBoundMs));
}

TEST(FeedUpdater, TheMainWindowShowsUpdateForANewerRelease) {
  FeedServer feed;
  feed.serve("1.10.0");
  UserSide user;
  model::testing::FakeWorld world;
  NimbrelStudioApp app(
      [&world](const model::NimbrelStudioConfiguration& configuration) {
        return std::make_unique<model::NimbrelStudioModel>(configuration, world.services());
      },
      updaterFor(feed.url(), user));
  app.launch();
  MainWindow* main = app.windows().mainWindow();
  // Found by the object name that the controller gives the button, as the main window makes it
  // itself.
  auto* update = main->findChild<QToolButton*>(QStringLiteral("updateButton"));
  ASSERT_NE(update, nullptr);
  // Shown by the automatic check alone; nothing has been clicked yet.
  ASSERT_TRUE(QTest::qWaitFor([&] { return update->isVisible(); }, kAnswerBoundMs));
  testing::saveScreenshot(main, "main-window-update-available");
  update->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !user.opened.empty(); }, kAnswerBoundMs));
  EXPECT_EQ(user.opened.front(), QUrl("https://example.test/releases/1.10.0"));
}

// A feed that never answers: the check is a job of the app's work, which ends at once, showing
// nothing, when the updater goes and when the app's end cancels the app's work.
TEST(FeedUpdater, QuittingDuringACheckEndsItAtOnce) {
  httplib::Server silent;
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  int asked = 0;
  // Holds the request without an answer until the test is over. The notification tells the test
  // that the request has come in; the wait then gives up the mutex, so the test can read the count
  // and the second round's request can get in.
  silent.Get("/feed.json", [&](const httplib::Request&, httplib::Response&) {
    std::unique_lock lock(mutex);
    ++asked;
    released.notify_all();
    released.wait(lock, [&] { return done; });
  });
  const int port = silent.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { silent.listen_after_bind(); });
  while (!silent.is_running()) std::this_thread::yield();
  // Two ways to end a running check: the updater's destructor cancels its own check, or the app's
  // work cancels all its jobs while the updater still lives.
  const struct {
    const char* road;
    bool cancelAll;
  } roads[] = {{"the updater goes", false}, {"the app's work is cancelled", true}};
  for (const auto& road : roads) {
    UserSide user;
    {
      // Lives in a block of its own, so that its destruction, which cancels the check in the first
      // round, comes before the wait after the block.
      AppUpdateController controller(updaterFor("http://127.0.0.1:" + std::to_string(port) + "/feed.json", user));
      // The constructor has already started the automatic check, so no other may start.
      EXPECT_FALSE(controller.canCheckForUpdates()) << road.road;
      const std::vector<std::string> running = tasks::appWork().runningJobNames();
      EXPECT_NE(std::find(running.begin(), running.end(), "check for updates"), running.end()) << road.road;
      {
        // The check is under way: its request has reached the feed.
        std::unique_lock lock(mutex);
        // The count runs on over both rounds: the first waits for it to pass 0, the second to pass
        // 1. Without this the second round would take the first one's request for its own.
        const int before = road.cancelAll ? 1 : 0;
        ASSERT_TRUE(released.wait_for(lock, std::chrono::milliseconds(kAnswerBoundMs), [&] { return asked > before; }))
            << road.road;
      }
      if (road.cancelAll) tasks::appWork().cancelAll();
      if (road.cancelAll) {
        EXPECT_TRUE(tasks::appWork().waitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(1)).empty());
        // The app's work is shared by the whole process, so it is opened again for whatever runs
        // after this round.
        tasks::appWork().reopen();
      }
    }
    // The feed still holds its requests here, so the job can only have ended through the cancel
    // and not through an answer.
    EXPECT_TRUE(tasks::appWork().waitUntil(std::chrono::steady_clock::now() + std::chrono::minutes(1)).empty())
        << road.road;
    testing::settle();
    EXPECT_TRUE(user.notices.empty()) << road.road;
  }
  {
    std::lock_guard lock(mutex);
    // Must be set before the server is stopped: its loop waits for the handlers to return before
    // it ends, so the join below would hang on those still waiting.
    done = true;
  }
  released.notify_all();
  silent.stop();
  serving.join();
}

}  // namespace
}  // namespace nimbrel::shell
