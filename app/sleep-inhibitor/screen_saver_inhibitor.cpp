#include "app/sleep-inhibitor/screen_saver_inhibitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QString>

namespace nimbrel::sleep {

namespace {

const QString screenSaverService = QStringLiteral("org.freedesktop.ScreenSaver");
const QString screenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString screenSaverInterface = QStringLiteral("org.freedesktop.ScreenSaver");
// The call is made on the UI thread when a step starts: a screen saver that does not answer
// must not hold the window for the bus's default 25 seconds.
constexpr int inhibitTimeoutMilliseconds = 5000;

}  // namespace

std::shared_ptr<void> holdScreenSaverInhibition(const std::string& why) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return nullptr;
  QDBusMessage inhibit = QDBusMessage::createMethodCall(screenSaverService, screenSaverPath,
                                                        screenSaverInterface, "Inhibit");
  inhibit << QStringLiteral("Nimbrel Studio") << QString::fromStdString(why);
  const QDBusReply<uint> cookie = bus.call(inhibit, QDBus::Block, inhibitTimeoutMilliseconds);
  if (!cookie.isValid()) return nullptr;
  return std::shared_ptr<void>(new uint(cookie.value()), [](void* token) {
    auto* held = static_cast<uint*>(token);
    // On the connection that inhibited: the services tie an inhibition to its caller. Nothing
    // waits for the answer; a screen saver that is gone has released it already.
    QDBusMessage release = QDBusMessage::createMethodCall(screenSaverService, screenSaverPath,
                                                          screenSaverInterface, "UnInhibit");
    release << *held;
    QDBusConnection::sessionBus().send(release);
    delete held;
  });
}

}  // namespace nimbrel::sleep
