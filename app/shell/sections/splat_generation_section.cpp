/*
 * Shows one splat training run from its settings to its finished file. The constructor creates the
 * widgets for all situations, and refresh() decides from the model which of them are visible:
 * progress and stop buttons during a run, result buttons after it. Clicks on run, cancel and stop
 * go to the model, whose change signal brings the next refresh, while a finished file is handed to
 * a viewer. Colours and icons are kept apart in paintSymbols(), which runs at construction and on
 * each palette change.
 */
#include "app/shell/sections/splat_generation_section.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/base/number_text.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/model/status_texts.h"
#include "app/shell/controls/option_popovers.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/sections/step_state_style.h"
#include "app/shell/style/symbols.h"
#include "app/shell/controls/setting_binding.h"
#include "app/shell/application/window_manager.h"

namespace nimbrel::shell {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The part of a training run under way, for the collapsed header.
QString runningPhaseText(const std::optional<trainer::SplatConversionPhase>& phase) {
  using trainer::SplatConversionPhase;
  // A run may be under way before it has reported a phase; that time reads as "Preparing", as does
  // a value outside the enumerators.
  if (!phase) return QStringLiteral("Preparing");
  switch (*phase) {
    case SplatConversionPhase::loading: return QStringLiteral("Loading");
    case SplatConversionPhase::initializing: return QStringLiteral("Initializing");
    case SplatConversionPhase::training: return QStringLiteral("Training");
    case SplatConversionPhase::refining: return QStringLiteral("Refining");
    case SplatConversionPhase::exporting: return QStringLiteral("Exporting");
    // This text is asked for only while the conversion task still runs, so a complete phase means
    // that the task is about to end and not that it is over.
    case SplatConversionPhase::complete: return QStringLiteral("Finishing");
  }
  return QStringLiteral("Preparing");
}

QPushButton* makeRunRowButton(const QString& name, QWidget* parent) {
  auto* button = new QPushButton(parent);
  button->setObjectName(name);
  button->setFont(shellFont(ShellFont::emphasis));
  button->setAttribute(Qt::WA_MacSmallSize);
  // Inside a dialog a push button could otherwise become the default and be pressed by Return,
  // which for these two would end a run.
  button->setAutoDefault(false);
  return button;
}

// A bordered circular button of 28 points holding one symbol.
QToolButton* makeResultButton(const QString& name, const QString& help, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setObjectName(name);
  button->setToolTip(help);
  // The button shows a symbol and no text, so the help also serves as the name a screen reader
  // speaks.
  button->setAccessibleName(help);
  button->setFixedSize(28, 28);
  button->setIconSize(QSize(15, 15));
  return button;
}

}  // namespace

// The model is held by reference and must outlive the section. The popover content starts as the
// standard splat options and can be exchanged later through setOptionsPopover().
SplatGenerationSection::SplatGenerationSection(model::NimbrelStudioModel& appModel, BoolBinding isShowingDetails,
                                               BoolBinding isShowingOptions, QWidget* parent)
    : QWidget(parent),
      model_(appModel),
      isShowingDetails_(std::move(isShowingDetails)),
      isShowingOptions_(std::move(isShowingOptions)),
      optionsPopover_(splatOptionsPopoverContent(appModel)) {
  setObjectName(QStringLiteral("splatGenerationSection"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(9);
  header_ = new CollapsibleWorkflowHeader(this);
  header_->setObjectName(QStringLiteral("splatGenerationHeader"));
  column->addWidget(header_);

  details_ = new QWidget(this);
  details_->setObjectName(QStringLiteral("splatDetails"));
  auto* detailColumn = new QVBoxLayout(details_);
  detailColumn->setContentsMargins(0, 0, 0, 0);
  detailColumn->setSpacing(9);
  column->addWidget(details_);
  // Takes up the spare height, so the header stays at the top when the details are hidden.
  column->addStretch(1);

  steps_ = new SplatStepsControl(details_);
  detailColumn->addWidget(steps_, 0, Qt::AlignLeft);

  status_ = new QLabel(details_);
  status_->setObjectName(QStringLiteral("splatStatus"));
  status_->setFont(shellFont(ShellFont::caption));
  // A long status grows downwards instead of forcing the section wider.
  status_->setWordWrap(true);
  detailColumn->addWidget(status_);

  progress_ = makeStepProgressBar(details_);
  progress_->setObjectName(QStringLiteral("splatProgress"));
  progress_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  detailColumn->addWidget(progress_);

  elapsed_ = new QLabel(details_);
  elapsed_->setObjectName(QStringLiteral("splatElapsed"));
  elapsed_->setFont(shellFont(ShellFont::caption));
  detailColumn->addWidget(elapsed_);

  statisticsRow_ = new QWidget(details_);
  statisticsRow_->setObjectName(QStringLiteral("splatStatisticsRow"));
  statisticsRow_->setFont(shellFont(ShellFont::body));
  auto* statistics = new QHBoxLayout(statisticsRow_);
  statistics->setContentsMargins(0, 0, 0, 0);
  statistics->setSpacing(18);
  detailColumn->addWidget(statisticsRow_);

  // The stop buttons and the results share this row. refresh() shows each group by its own
  // condition and hides the whole row when neither a run nor a result is there.
  runRow_ = new QWidget(details_);
  runRow_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* run = new QHBoxLayout(runRow_);
  run->setContentsMargins(0, 0, 0, 0);
  cancel_ = makeRunRowButton(QStringLiteral("cancelSplatButton"), runRow_);
  cancel_->setText(QStringLiteral("Cancel"));
  stopAndExport_ = makeRunRowButton(QStringLiteral("stopAndExportButton"), runRow_);
  run->addWidget(cancel_);
  run->addWidget(stopAndExport_);
  results_ = new QWidget(runRow_);
  results_->setObjectName(QStringLiteral("splatResultsRow"));
  auto* result = new QHBoxLayout(results_);
  result->setContentsMargins(0, 0, 0, 0);
  result->setSpacing(8);
  // Has no picture yet; paintSymbols() sets it, as it does the icons of the buttons.
  completedIcon_ = new QLabel(results_);
  completed_ = new QLabel(QStringLiteral("Completed"), results_);
  completed_->setFont(shellFont(ShellFont::emphasis));
  setTextColor(completed_, systemGreen);
  publish_ = makeResultButton(QStringLiteral("publishSplatButton"), QStringLiteral("Publish in Nimbrel"), results_);
  view_ = makeResultButton(QStringLiteral("viewSplatButton"), QStringLiteral("View"), results_);
  result->addWidget(completedIcon_);
  result->addWidget(completed_);
  result->addWidget(publish_);
  result->addWidget(view_);
  run->addWidget(results_);
  run->addStretch(1);
  detailColumn->addWidget(runRow_);
  // An empty alignment lets the row and the progress bar fill the width of the column, unlike the
  // steps control, which is held at the left.
  detailColumn->setAlignment(runRow_, Qt::Alignment());
  detailColumn->setAlignment(progress_, Qt::Alignment());

  // Cancel drops the run, while the other button asks the model to stop it and export. Neither
  // handler redraws; that is left to the model's signal.
  connect(cancel_, &QPushButton::clicked, this, [this] { model_.cancelSplatConversion(); });
  connect(stopAndExport_, &QPushButton::clicked, this, [this] { model_.stopAndExportSplats(); });
  // Both act on the run's RAD file, never its PLY or SPZ files.
  connect(publish_, &QToolButton::clicked, this, [this] {
    // The file is looked up at the click and not remembered from the last refresh, so if the model
    // has none by then, nothing opens.
    if (const auto& file = model_.splatRadFile()) openInCompanionViewer(*file, companion_, this);
  });
  connect(view_, &QToolButton::clicked, this, [this] {
    if (const auto& file = model_.splatRadFile()) openSplatViewer(*file);
  });

  // Any change of the model's state may change what the section shows: one redraw per change.
  connect(&model_, &model::NimbrelStudioModel::stateChanged,
          refreshOnceAfterChanges(this, [this] { refresh(); }), qOverload<>(&QTimer::start));
  // No palette change need ever come, so without this call the buttons would start without icons
  // and the labels without their colours.
  paintSymbols();
  refresh();
}

// The header receives the popover only with its inputs, so the new content has no effect until the
// refresh passes it on.
void SplatGenerationSection::setOptionsPopover(PopoverContent content) {
  optionsPopover_ = std::move(content);
  refresh();
}

void SplatGenerationSection::requestSplatGeneration() { model_.requestSplatConversion(); }

// Without a window opener the request is dropped silently. Otherwise the opener gets the
// identifier of the splat viewer and the file as a standardised local URL.
void SplatGenerationSection::openSplatViewer(const std::filesystem::path& file) {
  if (!openWindow_) return;
  openWindow_(QString::fromUtf8(splatViewerIdentifier),
              standardizedFileURL(QUrl::fromLocalFile(QString::fromStdString(file.string()))));
}

// Two different sources steer what is visible: running comes from the workspace task, complete
// from the splat state. They are read once at the top, so all the widgets in one pass agree.
void SplatGenerationSection::refresh() {
  model::NimbrelStudioModel& m = model_;
  const bool expanded = isShowingDetails_.get && isShowingDetails_.get();
  const bool running = m.isWorkspaceTaskRunning(model::WorkspaceTask::conversion);
  const bool complete = m.splatState().state == model::SplatWorkflowState::Case::complete;
  const StepStateStyle state = stepStateStyle(m.splatState());

  CollapsibleWorkflowHeader::Inputs header;
  header.title = QStringLiteral("Splat Generation");
  header.stateLabel = state.text;
  header.color = state.color;
  header.isExpanded = expanded;
  header.toggleAction = [this] {
    // Flips only when the binding has both its getter and its setter; the queued refresh below is
    // harmless if nothing changed.
    if (isShowingDetails_.get && isShowingDetails_.set) isShowingDetails_.set(!isShowingDetails_.get());
    // Later: this runs inside the header, whose inputs a refresh replaces.
    QMetaObject::invokeMethod(this, &SplatGenerationSection::refresh, Qt::QueuedConnection);
  };
  header.runAction = [this] { requestSplatGeneration(); };
  header.cancelAction = [this] { model_.cancelSplatConversion(); };
  header.isRunEnabled = m.canRunSplatConversion();
  header.isRunning = running;
  header.runHelp = QStringLiteral("Generate splat");
  header.settingsAction = [this] {
    if (isShowingOptions_.get && isShowingOptions_.set) isShowingOptions_.set(!isShowingOptions_.get());
  };
  // The whole binding is passed and not just its present value, so the header can also set the
  // flag.
  header.isShowingSettings = isShowingOptions_;
  header.settingsHelp = QStringLiteral("Splat options");
  header.settingsPopover = optionsPopover_;
  // The collapsed fields are filled only during a run. As the inputs are built afresh in each
  // pass, nothing of an earlier run is carried over.
  if (running) {
    header.collapsedStatus = runningPhaseText(m.splatConversionPhase());
    header.collapsedProgress = m.conversionProgress();
    using trainer::SplatConversionPhase;
    const std::optional<SplatConversionPhase> phase = m.splatConversionPhase();
    // An empty phase equals neither value, so the count is left out then. It also waits for the
    // first iteration, which avoids showing a step of 0.
    if ((phase == SplatConversionPhase::training || phase == SplatConversionPhase::refining) &&
        m.splatCurrentIteration() >= 1) {
      // Step by step, as the status line counts them.
      const std::int64_t step = m.splatCurrentIteration();
      // The total is never shown smaller than the step: with step 1200 and a total of 1000, both
      // numbers read 1200. The step is held as std::int64_t because std::max needs two arguments
      // of one type.
      header.collapsedMeasure = qs(base::groupedInteger(step) + " / " +
                                   base::groupedInteger(std::max(step, m.splatTotalIterations())));
    }
  }
  header_->setInputs(std::move(header));

  details_->setVisible(expanded);
  steps_->setInputs({bindSetting(model_, &records::WorkspaceSettings::splatTrainingSteps)});
  // Any workspace task locks the step count, not only the training itself.
  steps_->setEnabled(!m.isAnyWorkspaceTaskRunning());
  status_->setText(qs(m.splatStatusText()));
  // Once the run is complete, the text in the results row takes the place of this line.
  status_->setVisible(!complete);
  // The start (loading, initialising) has no count: the bar stays empty and the status line names
  // the phase; from the first step the bar shows step / total.
  setStepProgress(progress_, m.conversionProgress());
  const std::optional<double> elapsed = m.splatElapsedSeconds();
  elapsed_->setText(elapsed ? QStringLiteral("Elapsed: ") + qs(model::formatDuration(*elapsed)) : QString());
  // Having a time is not enough: after a run that ended without completing, the label is hidden
  // even if the model still holds the seconds.
  elapsed_->setVisible(elapsed.has_value() && (running || complete));
  // Depends on the summary alone, so the row can be visible outside a finished run, for as long as
  // the model holds one.
  statisticsRow_->setVisible(m.splatSummary().has_value());

  runRow_->setVisible(running || complete);
  cancel_->setVisible(running);
  stopAndExport_->setVisible(running);
  // After the request the button reads "Stopping" and is disabled, so it cannot be sent twice.
  // Cancel stays enabled and can still end the run during the export.
  const bool stopping = m.isStopAndExportRequested();
  const QString label = stopping ? QStringLiteral("Stopping") : QStringLiteral("Stop & Export");
  // A button takes "&" for a shortcut mark; doubled, it is drawn as itself.
  stopAndExport_->setText(QString(label).replace(QLatin1Char('&'), QStringLiteral("&&")));
  // Takes the label with its single "&", since the doubled form is meant only for drawing.
  stopAndExport_->setAccessibleName(label);
  stopAndExport_->setEnabled(!stopping);
  results_->setVisible(complete);
  completed_->setText(qs(m.splatCompletedText()));
  // A run can be complete without a RAD file; the results row then shows its text but neither of
  // the two buttons.
  const bool hasRad = m.splatRadFile().has_value();
  // Without the companion viewer, Publish would lead nowhere.
  publish_->setVisible(hasRad && isCompanionViewerInstalled(companion_));
  view_->setVisible(hasRad);
}

// Icons and style sheets hold the colours they were made with and do not follow the palette by
// themselves, so all of them are made again here.
void SplatGenerationSection::paintSymbols() {
  setTextColor(status_, secondaryColor(palette()));
  setTextColor(elapsed_, secondaryColor(palette()));
  const QColor text = palette().color(QPalette::ButtonText);
  cancel_->setIcon(symbolIcon(QStringLiteral("xmark.circle"), text, 13));
  stopAndExport_->setIcon(symbolIcon(QStringLiteral("square.and.arrow.down"), text, 13));
  // Drawn for the screen's pixel ratio, so that it stays sharp on a dense display.
  completedIcon_->setPixmap(symbolPixmap(QStringLiteral("checkmark.circle.fill"), 14, systemGreen, devicePixelRatioF()));
  publish_->setIcon(symbolIcon(QStringLiteral("paperplane"), text, 15));
  view_->setIcon(symbolIcon(QStringLiteral("viewfinder"), text, 15));
  // A radius of 14 is half of the fixed 28-point side, which makes the square button a circle;
  // change both together. The first colour is used twice, for the border and for the pressed fill.
  // HexArgb keeps the alpha of the colours, which the default form of name() would drop.
  const QString circle = QStringLiteral(
                             "QToolButton { border: 1px solid %1; border-radius: 14px; background: %2; }"
                             " QToolButton:pressed { background: %1; }")
                             .arg(secondaryColor(palette(), 0.45).name(QColor::HexArgb),
                                  controlBackgroundColor(palette()).name(QColor::HexArgb));
  publish_->setStyleSheet(circle);
  view_->setStyleSheet(circle);
}

// The base class handles the event first, so the palette is settled when the symbols are painted.
// Other kinds of change need no repainting here.
void SplatGenerationSection::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) paintSymbols();
}

}  // namespace nimbrel::shell
