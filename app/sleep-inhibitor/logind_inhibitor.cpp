/*
 * Takes logind's lock over the system bus and joins it with the screen saver's inhibition from the
 * session bus. Both are type-erased tokens whose deleters undo them, so dropping the last copy
 * releases them and null means nothing is held. The buses are probed once, when the inhibitor
 * function is built; the locks are requested at each call of it.
 */
#include "app/sleep-inhibitor/logind_inhibitor.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QString>

#include "app/sleep-inhibitor/screen_saver_inhibitor.h"

namespace nimbrel::sleep {

std::shared_ptr<void> holdLogindInhibitor(const std::string& why) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return nullptr;
  QDBusInterface manager("org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", bus);
  if (!manager.isValid()) return nullptr;
  QDBusReply<QDBusUnixFileDescriptor> reply =
      manager.call("Inhibit", QString("sleep:idle"), QString("Nimbrel Studio"),
                   QString::fromStdString(why), QString("block"));
  if (!reply.isValid() || !reply.value().isValid()) return nullptr;
  // The reply's descriptor closes with the reply; the lock lasts as long as our own copy.
  int descriptor = ::dup(reply.value().fileDescriptor());
  if (descriptor < 0) return nullptr;
  // Kept on the heap because descriptor 0 is valid, yet stored directly as the pointer it would
  // read as null, as if no lock were held.
  auto* held = new int(descriptor);
  return std::shared_ptr<void>(held, [](void* token) {
    auto* fd = static_cast<int*>(token);
    ::close(*fd);
    delete fd;
  });
}

namespace {

struct HeldInhibitions {
  // Either member may be null while the other holds.
  std::shared_ptr<void> machine;
  std::shared_ptr<void> display;
};

}  // namespace

std::function<std::shared_ptr<void>(const std::string&)> systemSleepInhibitor() {
  const bool systemBus = QDBusConnection::systemBus().isConnected();
  const bool sessionBus = QDBusConnection::sessionBus().isConnected();
  if (!systemBus && !sessionBus) {
    return [](const std::string&) { return std::shared_ptr<void>(); };
  }
  return [systemBus, sessionBus](const std::string& why) -> std::shared_ptr<void> {
    auto held = std::make_shared<HeldInhibitions>();
    if (systemBus) held->machine = holdLogindInhibitor(why);
    if (sessionBus) held->display = holdScreenSaverInhibition(why);
    // An empty pair would still be a non-null token and pass for a held lock.
    if (!held->machine && !held->display) return nullptr;
    return held;
  };
}

}  // namespace nimbrel::sleep
