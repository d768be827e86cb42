/*
 * Builds the row's text and button, and derives the input card's status text and colour from the
 * model. The row keeps no copy of the model's state: ten model signals and a palette change lead
 * to refresh, which reads the model again and rewrites text, font, colour, label and enabling. A
 * press goes the other way, through startRunAll into the model, and its effect comes back to the
 * row through those signals.
 */
#include "app/shell/main-window/run_all_row.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "app/model/nimbrel_studio_model.h"
#include "app/shell/style/shell_style.h"
#include "app/shell/sections/step_state_style.h"
#include "app/shell/style/symbols.h"

namespace nimbrel::shell {

namespace {

constexpr QColor orange = systemOrange;

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

std::optional<QString> inputStatusLabel(const model::NimbrelStudioModel& model) {
  if (!model.inputPath()) return std::nullopt;
  const records::InputAnalysis& analysis = model.inputAnalysis();
  // What the analysis found wrong is said on the card itself (an image no reader opens, a video
  // that does not open), in the warning colour.
  // The card has room for the first sentence, which names the file; the whole advice is the
  // Prepare Images section's status.
  if (analysis.kind == records::InputKind::unsupported) {
    // The search wants a period followed by a space, so the dot inside a file name does not end
    // the sentence. "x.jpg is bad. Remove it." gives end = 12, and the 13 characters kept are
    // "x.jpg is bad."; a message of one sentence is shown whole.
    const std::size_t end = analysis.message.find(". ");
    return qs(end == std::string::npos ? analysis.message : analysis.message.substr(0, end + 1));
  }
  // An unsupported input of another kind has no status of its own, which is what lets refresh show
  // the model's prompt for it.
  if (!analysis.isSupported) return std::nullopt;
  // The duration text may be empty and is still a value: refresh then takes the status branch and
  // hides the row's text.
  return qs(model.inputVideoDurationText());
}

QColor inputStatusColor(const model::NimbrelStudioModel& model, const QPalette& palette) {
  // Until both a workspace and an input are set, an analysis that is not supported does not count
  // as a warning.
  const bool unsupported = model.outputFolder() && model.inputPath() && !model.inputAnalysis().isSupported;
  return unsupported ? orange : secondaryColor(palette);
}

std::optional<QString> inputKindAdvice(records::InputKind kind) {
  if (kind != records::InputKind::imageFolder) return std::nullopt;
  return QStringLiteral(
      "For now, multi camera input is not supported in local processing, so ensure all images are from the "
      "same single camera.\nEnsure at least 80% overlap between images for best results.");
}

void startRunAll(model::NimbrelStudioModel& model) {
  // Asked again at the moment of the call, since callers other than the button reach this function
  // too.
  if (model.canRunAllSteps()) model.requestRunAllSteps();
}

RunAllRow::RunAllRow(model::NimbrelStudioModel& appModel, QWidget* parent) : QWidget(parent), model_(appModel) {
  setObjectName(QStringLiteral("runAllRow"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  text_ = new QLabel(this);
  text_->setObjectName(QStringLiteral("runAllText"));
  text_->setWordWrap(true);
  // The text takes the width; the spacer only matters while there is no text.
  row->addWidget(text_, 1, Qt::AlignTop);
  row->addStretch(0);
  button_ = new QPushButton(this);
  button_->setObjectName(QStringLiteral("runAllButton"));
  button_->setFont(shellFont(ShellFont::emphasis));
  button_->setAttribute(Qt::WA_MacSmallSize);
  connect(button_, &QPushButton::clicked, this, [this] { startRunAll(model_); });
  row->addWidget(button_, 0, Qt::AlignTop);

  // Whatever can change the text, the label or the enabling.
  using M = model::NimbrelStudioModel;
  // The loop deduces one element type for the list, so a signal added here needs the same
  // signature as the others.
  for (auto signal : {&M::outputFolderChanged, &M::inputPathChanged, &M::inputAnalysisChanged,
                      &M::inputVideoDurationSecondsChanged, &M::workspaceTasksChanged,
                      &M::workspaceSettingsChanged, &M::colmapExecutablePathChanged,
                      &M::extractionStateChanged, &M::sfmStateChanged, &M::splatStateChanged}) {
    connect(&model_, signal, this, &RunAllRow::refresh);
  }
  // The connections only report later changes, so the first state is filled in by hand, once both
  // widgets exist.
  refresh();
}

void RunAllRow::refresh() {
  const std::optional<QString> advice = inputKindAdvice(model_.inputAnalysis().kind);
  const std::optional<QString> status = inputStatusLabel(model_);
  // The advice wins even when the image folder is unsupported. After it, no status means the
  // prompt, and any status means no text here, because the card already shows it.
  if (advice) {
    text_->setText(*advice);
    text_->setFont(systemFont(11.5));
    text_->setStyleSheet(QStringLiteral("color: %1;").arg(orange.name()));
  } else if (!status) {
    text_->setText(qs(model_.workspacePromptText()));
    text_->setFont(systemFont(12));
    // HexArgb keeps the colour's alpha, which a plain name() would drop.
    text_->setStyleSheet(QStringLiteral("color: %1;").arg(inputStatusColor(model_, palette()).name(QColor::HexArgb)));
  } else {
    text_->clear();
  }
  // Decided by the text and not by the branch, because the prompt can be empty as well.
  text_->setVisible(!text_->text().isEmpty());
  const bool running = model_.isWorkspaceTaskRunning(model::WorkspaceTask::runAll);
  button_->setText(running ? QStringLiteral("Running All") : QStringLiteral("Run All"));
  button_->setEnabled(model_.canRunAllSteps());
  button_->setIcon(symbolIcon(QStringLiteral("play.fill"), palette().color(QPalette::ButtonText), 12));
}

void RunAllRow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The text colour and the icon are fixed from the palette when refresh runs, so they would keep
  // the old theme's colours without this.
  if (event->type() == QEvent::PaletteChange) refresh();
}

}  // namespace nimbrel::shell
