#include "app/shell/application/later_launch.h"

#include <utility>

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace nimbrel::shell {

LaterLaunch::LaterLaunch(SingleInstance& instance, QList<QUrl> files, LaterLaunchLimits limits, QObject* parent)
    : QObject(parent), instance_(instance), files_(std::move(files)), limits_(limits) {
  connect(&poll_, &QTimer::timeout, this, &LaterLaunch::check);
}

LaterLaunch::~LaterLaunch() { delete note_.data(); }

void LaterLaunch::start(std::function<void(Outcome)> done) {
  done_ = std::move(done);
  poll_.start(limits_.poll);
  check();
  if (!finished_) handOver();
}

void LaterLaunch::check() {
  if (finished_) return;
  if (instance_.claim() == SingleInstance::Role::primary) {
    finish(Outcome::startHere);
    return;
  }
  showNote(SingleInstance::isClosing(instance_.places()));
}

void LaterLaunch::handOver() {
  ++attempts_;
  QPointer<LaterLaunch> self(this);
  instance_.handOver(files_, limits_.patience, [self](bool handed) {
    if (!self || self->finished_) return;
    if (handed) {
      self->finish(Outcome::handedOver);
      return;
    }
    // It may have let go of the lock just now.
    self->check();
    if (self->finished_) return;
    // An instance that is ending takes no files, and stops within its own bound: this launch
    // waits for it, in sight, for as long as the user lets it.
    if (SingleInstance::isClosing(self->instance_.places())) {
      self->handOver();
      return;
    }
    self->finish(Outcome::notAnswered);
  });
}

void LaterLaunch::showNote(bool closing) {
  if (!closing) {
    // Another instance took the lock in the meantime: the hand-over goes to it.
    if (note_) note_->hide();
    return;
  }
  if (!note_) {
    auto* note = new QDialog;
    note->setObjectName(QStringLiteral("closingNote"));
    note->setWindowTitle(QStringLiteral("Nimbrel Studio"));
    auto* layout = new QVBoxLayout(note);
    auto* text = new QLabel(
        QStringLiteral("An earlier Nimbrel Studio is still closing.\n"
                       "This one opens as soon as it has closed."),
        note);
    text->setObjectName(QStringLiteral("closingNoteText"));
    layout->addWidget(text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, note);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, note, &QDialog::reject);
    // Closing the window, Escape or Cancel: the user does not want to wait.
    connect(note, &QDialog::rejected, this, [this] { finish(Outcome::cancelled); });
    note_ = note;
  }
  if (!note_->isVisible()) {
    note_->show();
    note_->raise();
    note_->activateWindow();
  }
}

void LaterLaunch::finish(Outcome outcome) {
  if (finished_) return;
  finished_ = true;
  poll_.stop();
  if (note_) {
    // Not from inside the note's own signal.
    note_->disconnect(this);
    note_->hide();
    note_->deleteLater();
    note_ = nullptr;
  }
  std::function<void(Outcome)> done = std::move(done_);
  if (done) done(outcome);
}

}  // namespace nimbrel::shell
