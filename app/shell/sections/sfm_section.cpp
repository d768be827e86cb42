/*
 * Builds the Structure-from-Motion widgets once in the constructor and fills them in refresh(),
 * which runs at the end of construction and again after the model signals a change. Input flows
 * the other way: callbacks placed in the header and row inputs call the model or flip a window
 * flag through the bindings. The helpers ahead of the class turn a step's kind and state into its
 * title, symbol and status text. Since refresh() writes to all the child widgets, the constructor
 * has to create them before its first call.
 */
#include "app/shell/sections/sfm_section.h"

#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "app/model/nimbrel_studio_model.h"
#include "app/shell/sections/colmap_log_panel.h"
#include "app/shell/controls/option_popovers.h"
#include "app/shell/sections/result_statistics.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/sections/step_section.h"
#include "app/shell/sections/step_state_style.h"

namespace nimbrel::shell {

namespace {

using records::SfMStepKind;
using Case = records::WorkspaceStepState::Case;

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A running step's own text (its phase; the row shows the time it has run beside it); after the
// sparse model, the note that the incremental mapper made it and why, as its summary keeps it.
std::optional<QString> sfmStepRowStatusText(const model::NimbrelStudioModel& m, SfMStepKind kind,
                                            bool running) {
  if (running) {
    const auto& texts = m.sfmStepStatusMessages();
    const auto text = texts.find(kind);
    // A running step that has reported no text yet gives no value, so the row can tell this from
    // an empty message.
    if (text == texts.end()) return std::nullopt;
    return qs(text->second);
  }
  const auto& states = m.sfmStepStates();
  const auto state = states.find(kind);
  // The comparison with end() has to stand before state->second is read. A sparse model that has
  // gone stale loses the note even while the model still holds a summary, because only the valid
  // state passes.
  if (kind != SfMStepKind::sparseModel || state == states.end() || state->second.state != Case::valid ||
      !m.summary()) {
    return std::nullopt;
  }
  if (const std::optional<std::string>& note = m.summary()->mappingFallback) return qs(*note);
  return std::nullopt;
}

}  // namespace

// The switch has no default, so a compiler with switch warnings on can point out a kind added
// later. A value outside the enumerators ends in a null string.
QString sfmStepTitle(SfMStepKind kind) {
  switch (kind) {
    case SfMStepKind::features: return QStringLiteral("Feature Extraction");
    case SfMStepKind::matching: return QStringLiteral("Feature Matching");
    case SfMStepKind::sparseModel: return QStringLiteral("Sparse Model");
  }
  return {};
}

// No state and missing both offer a first run, valid and stale both offer a rebuild, and a failure
// gets a symbol of its own.
QString sfmStepActionSymbol(const std::optional<records::WorkspaceStepState>& state) {
  if (!state) return QStringLiteral("play.fill");
  switch (state->state) {
    case Case::missing: return QStringLiteral("play.fill");
    case Case::valid:
    case Case::stale: return QStringLiteral("arrow.clockwise");
    case Case::running: return QStringLiteral("circle.dotted");
    case Case::failed: return QStringLiteral("arrow.triangle.2.circlepath");
  }
  return QStringLiteral("play.fill");
}

// The model is held by reference and has to outlive the section. The bindings are moved into the
// member, so the body reads bindings_ and not the emptied parameter. Child widgets belong to their
// Qt parents; the stored pointers own nothing.
SfMSection::SfMSection(model::NimbrelStudioModel& appModel, SfMSectionBindings bindings, QWidget* parent)
    : QWidget(parent), model_(appModel), bindings_(std::move(bindings)) {
  setObjectName(QStringLiteral("sfmSection"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(9);
  header_ = new CollapsibleWorkflowHeader(this);
  header_->setObjectName(QStringLiteral("sfmHeader"));
  column->addWidget(header_);

  details_ = new QWidget(this);
  details_->setObjectName(QStringLiteral("sfmDetails"));
  auto* detailColumn = new QVBoxLayout(details_);
  detailColumn->setContentsMargins(0, 0, 0, 0);
  detailColumn->setSpacing(9);
  auto* rowLine = new QHBoxLayout;
  rowLine->setSpacing(12);
  for (SfMStepKind kind : records::allSfMStepKinds) {
    auto* row = new SfMStepRow(details_);
    row->setObjectName(QStringLiteral("sfmStepRow-") + QString::fromUtf8(records::rawValue(kind).data()));
    // The enumerator's value is the slot, here, in refresh() and in stepRow(). The array has three
    // slots, so the values must stay within 0 to 2, and a fourth kind needs a larger array.
    rows_[static_cast<std::size_t>(kind)] = row;
    rowLine->addWidget(row, 1, Qt::AlignTop);
  }
  detailColumn->addLayout(rowLine);
  // The log panel sits in a block of its own so that refresh() can hide the block for an empty log
  // without touching the panel's own visibility.
  logBlock_ = new QWidget(details_);
  auto* logColumn = new QVBoxLayout(logBlock_);
  logColumn->setContentsMargins(0, 0, 0, 0);
  logColumn->setSpacing(6);
  logPanel_ = new ColmapLogPanel(model_, bindings_.isShowingColmapLog, logBlock_);
  logColumn->addWidget(logPanel_);
  detailColumn->addWidget(logBlock_);
  stats_ = new SfMSummaryStats(model_, details_);
  detailColumn->addWidget(stats_);
  column->addWidget(details_);

  // Any change of the model's state may change what the section shows: one redraw per change.
  connect(&model_, &model::NimbrelStudioModel::stateChanged,
          refreshOnceAfterChanges(this, [this] { refresh(); }), qOverload<>(&QTimer::start));
  // The first fill cannot wait for a signal, as the model may not change for a long time after the
  // section is made.
  refresh();
}

// A binding that lacks its getter or its setter turns the toggle into a no-op. The current value
// is read at the moment of the call, so no copy of the flag can go out of step with the window's.
void SfMSection::flip(const BoolBinding& flag) {
  if (flag.get && flag.set) flag.set(!flag.get());
}

void SfMSection::toggleSfMDetails() { flip(bindings_.isShowingDetails); }

void SfMSection::toggleSfMOptions() { flip(bindings_.isShowingOptions); }

void SfMSection::requestSfMStep(SfMStepKind kind) { model_.requestSfMStep(kind); }

void SfMSection::cancelSfM() {
  // The model ends the task before the COLMAP process, so the step reports a cancellation and
  // not a failed command; COLMAP's memory shows until the process has gone.
  model_.cancelSfMTask();
}

void SfMSection::refresh() {
  model::NimbrelStudioModel& m = model_;
  const StepStateStyle state = stepStateStyle(m.sfmState());
  // An unset getter counts as collapsed.
  const bool expanded = bindings_.isShowingDetails.get && bindings_.isShowingDetails.get();
  CollapsibleWorkflowHeader::Inputs header;
  header.title = QStringLiteral("Structure-from-Motion");
  header.metadataLabel = QStringLiteral("COLMAP");
  if (!m.colmapExecutablePath()) header.warningLabel = QStringLiteral("COLMAP not found");
  header.warningAction = [this] {
    if (bindings_.presentColmapInstallHelp) bindings_.presentColmapInstallHelp(true);
  };
  header.stateLabel = state.text;
  header.color = state.color;
  header.isExpanded = expanded;
  header.toggleAction = [this] { toggleSfMDetails(); };
  header.runAction = [this] { model_.runSfM(); };
  header.cancelAction = [this] { cancelSfM(); };
  // A valid result turns the header's run off, while a single row may still offer a rebuild
  // through canRunSfMStep. A stale result leaves it on if the model can run and no other workspace
  // task is busy.
  header.isRunEnabled = m.canRunSfM() && !m.isAnyWorkspaceTaskRunning() && m.sfmState().state != Case::valid;
  header.isRunning = m.isWorkspaceTaskRunning(model::WorkspaceTask::sfm);
  header.runHelp = QStringLiteral("Run SFM");
  header.settingsAction = [this] { toggleSfMOptions(); };
  header.isShowingSettings = bindings_.isShowingOptions;
  header.settingsHelp = QStringLiteral("SFM options");
  header.settingsPopover = sfmOptionsPopoverContent(m);
  if (const std::optional<SfMStepKind> running = m.runningSfMStep()) {
    const auto fraction = m.sfmStepProgress().find(*running);
    header.collapsedStatus = sfmStepTitle(*running);
    // A running step without a progress entry shows an empty bar, not the value of the step before
    // it.
    header.collapsedProgress = fraction == m.sfmStepProgress().end() ? 0.0 : fraction->second;
  }
  header_->setInputs(std::move(header));

  details_->setVisible(expanded);
  for (SfMStepKind kind : records::allSfMStepKinds) {
    const auto& states = m.sfmStepStates();
    const auto entry = states.find(kind);
    // An absent entry stays an empty optional: the style falls back to missing, while
    // sfmStepActionSymbol handles the empty case itself.
    const std::optional<records::WorkspaceStepState> stepState =
        entry == states.end() ? std::nullopt : std::optional(entry->second);
    const StepStateStyle style = stepStateStyle(stepState.value_or(records::WorkspaceStepState::missing()));
    const auto& progress = m.sfmStepProgress();
    const auto fraction = progress.find(kind);
    SfMStepRow::Inputs row;
    row.title = sfmStepTitle(kind);
    row.stateLabel = style.text;
    row.color = style.color;
    if (std::optional<std::string> elapsed = m.sfmStepDetailText(kind)) row.elapsedText = qs(*elapsed);
    row.progress = fraction == progress.end() ? 0.0 : fraction->second;
    // An empty optional equals no kind, so with nothing running this is false for each row.
    row.isRunning = m.runningSfMStep() == kind;
    row.statusText = sfmStepRowStatusText(m, kind, row.isRunning);
    row.actionTitle = qs(m.sfmStepButtonTitle(kind));
    row.actionSystemImage = sfmStepActionSymbol(stepState);
    row.isRunEnabled = m.canRunSfMStep(kind);
    // The kind is captured by value because the click comes long after this loop has ended. The
    // cancel below takes no kind: it ends the whole SfM task, whichever row it is pressed in.
    row.runAction = [this, kind] { requestSfMStep(kind); };
    row.cancelAction = [this] { cancelSfM(); };
    rows_[static_cast<std::size_t>(kind)]->setInputs(std::move(row));
  }
  // Visibility follows the log alone; the panel and the statistics are refreshed in each pass,
  // also while the details are collapsed.
  logBlock_->setVisible(!m.operationLog().empty());
  logPanel_->refresh();
  stats_->refresh();
}

}  // namespace nimbrel::shell
