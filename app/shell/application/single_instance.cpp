#include "app/shell/application/single_instance.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QTimer>

#include "app/rad-export/rad_view_optimization.h"
#include "app/shell/application/window_manager.h"

namespace nimbrel::shell {

namespace {

// A hand-over: "open", one percent-encoded file URL a line, then an empty line; the running
// instance answers "ok" once it has taken the files.
constexpr char messageHeader[] = "open\n";
constexpr char messageEnd[] = "\n\n";
constexpr char answer[] = "ok\n";
// Far more than any list of files a launch gets; a peer that sends more is cut off.
constexpr qsizetype maximumMessageBytes = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds retryPause{100};
// What the lock file holds while its holder is ending; empty while it runs.
constexpr char closingMark[] = "closing\n";

enum class LockResult { taken, held, unavailable };

// Takes the lock on `path` without waiting; the descriptor is kept from child processes, which
// would otherwise hold the lock after the app has gone.
LockResult takeLock(const QString& path, bool create, int* fd) {
  const QByteArray file = QFile::encodeName(path);
  if (create) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(file.toStdString()).parent_path(), ignored);
  }
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  const int opened = ::open(file.constData(), flags, 0600);
  if (opened < 0) return LockResult::unavailable;
  if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(opened);
    return error == EWOULDBLOCK ? LockResult::held : LockResult::unavailable;
  }
  *fd = opened;
  return LockResult::taken;
}

QByteArray handOverMessage(const QList<QUrl>& files) {
  QByteArray message(messageHeader);
  for (const QUrl& file : files) {
    // Percent-encoded, a URL holds no line break.
    message += file.toEncoded(QUrl::FullyEncoded);
    message += '\n';
  }
  message += '\n';
  return message;
}

QList<QUrl> filesOf(const QByteArray& message) {
  QList<QUrl> files;
  const QList<QByteArray> lines = message.split('\n');
  for (qsizetype i = 1; i < lines.size(); ++i) {
    if (lines[i].isEmpty()) break;
    const QUrl url = QUrl::fromEncoded(lines[i], QUrl::StrictMode);
    // Only files of this machine are opened from here, as from the command line.
    if (url.isValid() && url.isLocalFile()) files.push_back(standardizedFileURL(url));
  }
  return files;
}

}  // namespace

// One hand-over under way: its socket, its deadline and whom to tell how it ended.
struct SingleInstance::HandOver {
  QLocalSocket* socket = nullptr;
  QTimer* deadline = nullptr;
  QByteArray message;
  QByteArray reply;
  std::function<void(bool)> done;
  bool finished = false;

  // Stops trying and answers whom to tell, the first time.
  std::function<void(bool)> end() {
    if (finished) return {};
    finished = true;
    deadline->stop();
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
    deadline->deleteLater();
    return std::move(done);
  }
};

SingleInstancePlaces SingleInstancePlaces::forUser() {
  const QString lockFile =
      QString::fromStdString((viewOptimizationsDirectory().parent_path() / "instance.lock").string());
  QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (runtime.isEmpty()) runtime = QDir::tempPath();
  const QByteArray tag =
      QCryptographicHash::hash(lockFile.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
  return {lockFile, runtime + QStringLiteral("/nimbrel-studio-") + QString::fromLatin1(tag) +
                        QStringLiteral(".socket")};
}

SingleInstance::SingleInstance(SingleInstancePlaces places, QObject* parent)
    : QObject(parent), places_(std::move(places)) {}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  if (server_) server_->close();
  if (lockFd_ >= 0) ::close(lockFd_);  // closing lets go of the lock
  lockFd_ = -1;
}

SingleInstance::Role SingleInstance::claim() {
  if (claimed_) return Role::primary;
  const LockResult lock = takeLock(places_.lockFile, true, &lockFd_);
  if (lock == LockResult::held) return Role::secondary;
  // This launch holds the lock now: there is nobody to hand its files to, and an attempt still
  // trying would reach this very instance once it listens.
  for (const std::weak_ptr<HandOver>& weak : handOvers_) {
    if (std::shared_ptr<HandOver> attempt = weak.lock()) attempt->end();
  }
  handOvers_.clear();
  // The mark of an instance that ended is not this one's.
  if (lockFd_ >= 0 && ::ftruncate(lockFd_, 0) != 0) {
    qWarning("Nimbrel Studio: cannot clear %s", qPrintable(places_.lockFile));
  }
  // Without a lock file (an unwritable cache) this launch runs alone: it clears nothing shared,
  // and serves launches that find it only when its socket is free.
  claimed_ = true;
  return Role::primary;
}

void SingleInstance::listen() {
  if (!claimed_ || closing_ || server_) return;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // The lock's holder owns the socket's name: one left by a crashed instance goes.
  if (lockFd_ >= 0) QLocalServer::removeServer(places_.socketPath);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
  if (!server_->listen(places_.socketPath)) {
    qWarning("Nimbrel Studio: cannot listen on %s: %s", qPrintable(places_.socketPath),
             qPrintable(server_->errorString()));
  }
}

void SingleInstance::beginClosing() {
  if (!claimed_ || closing_) return;
  closing_ = true;
  // Closing the server removes its socket: a later launch finds nobody to hand over to.
  if (server_) server_->close();
  if (lockFd_ < 0) return;
  const auto length = static_cast<ssize_t>(sizeof closingMark - 1);
  if (::pwrite(lockFd_, closingMark, sizeof closingMark - 1, 0) != length) {
    qWarning("Nimbrel Studio: cannot mark %s as closing", qPrintable(places_.lockFile));
  }
}

void SingleInstance::acceptConnections() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto received = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, received] {
      received->append(socket->readAll());
      const QByteArray header(messageHeader);
      const bool wellFormed = received->size() >= header.size() ? received->startsWith(header)
                                                                : header.startsWith(*received);
      if (!wellFormed || received->size() > maximumMessageBytes) {
        socket->abort();
        return;
      }
      if (received->indexOf(messageEnd) < 0) return;
      const QList<QUrl> files = filesOf(*received);
      received->clear();
      socket->write(answer);
      socket->flush();
      socket->disconnectFromServer();
      emit filesReceived(files);
    });
  }
}

void SingleInstance::handOver(const QList<QUrl>& files, std::chrono::milliseconds patience,
                              std::function<void(bool)> done) {
  // One attempt after another until the running instance answers or patience runs out: it may
  // hold the lock a moment before it listens.
  auto attempt = std::make_shared<HandOver>();
  std::erase_if(handOvers_, [](const std::weak_ptr<HandOver>& weak) { return weak.expired(); });
  handOvers_.push_back(attempt);
  attempt->socket = new QLocalSocket(this);
  attempt->deadline = new QTimer(this);
  attempt->message = handOverMessage(files);
  attempt->done = std::move(done);
  const QString socketPath = places_.socketPath;

  auto finish = [attempt](bool handed) {
    if (std::function<void(bool)> done = attempt->end()) done(handed);
  };
  auto connectNow = [attempt, socketPath] {
    if (attempt->finished) return;
    attempt->reply.clear();
    attempt->socket->abort();
    attempt->socket->connectToServer(socketPath);
  };
  connect(attempt->socket, &QLocalSocket::connected, this,
          [attempt] { attempt->socket->write(attempt->message); });
  connect(attempt->socket, &QLocalSocket::readyRead, this, [attempt, finish] {
    attempt->reply += attempt->socket->readAll();
    if (attempt->reply.startsWith(answer)) finish(true);
  });
  connect(attempt->socket, &QLocalSocket::errorOccurred, this, [this, attempt, connectNow] {
    if (attempt->finished) return;
    QTimer::singleShot(retryPause, this, connectNow);
  });
  connect(attempt->deadline, &QTimer::timeout, this, [finish] { finish(false); });
  attempt->deadline->setSingleShot(true);
  attempt->deadline->start(patience);
  connectNow();
}

bool SingleInstance::isClosing(const SingleInstancePlaces& places) {
  const QByteArray file = QFile::encodeName(places.lockFile);
  const int fd = ::open(file.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char head[sizeof closingMark - 1] = {};
  const ssize_t read = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  return read == static_cast<ssize_t>(sizeof head) &&
         std::string_view(head, sizeof head) == std::string_view(closingMark, sizeof head);
}

bool SingleInstance::isHeld(const SingleInstancePlaces& places) {
  int fd = -1;
  switch (takeLock(places.lockFile, false, &fd)) {
    case LockResult::taken: ::close(fd); return false;
    case LockResult::held: return true;
    case LockResult::unavailable: return false;  // no lock file: nobody ever held it here
  }
  return false;
}

}  // namespace nimbrel::shell
