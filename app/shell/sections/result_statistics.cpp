/*
 * Two rows of result counts that mirror the model. Each constructor builds its labels once,
 * connects the model's change signals to refresh() and then calls refresh() itself, so the first
 * display and later updates take the same path. refresh() hides the row when the model has no
 * summary and otherwise rewrites the texts. The SfM row also decides there whether its COLMAP
 * button is shown, enabled or explained by a note.
 */
#include "app/shell/sections/result_statistics.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "app/base/number_text.h"
#include "app/colmap/colmap_locator.h"
#include "app/model/nimbrel_studio_model.h"
#include "app/shell/style/shell_style.h"

namespace nimbrel::shell {

namespace {

// Caption in the secondary colour, then the value; answers the value.
QLabel* addStatItem(QHBoxLayout* row, QWidget* parent, const QString& caption) {
  // The 6 pixels hold a caption to its value; the wider spacing of the caller's row, 24 or 18,
  // keeps the pairs apart. The row takes over this layout, and `parent` owns both labels.
  auto* item = new QHBoxLayout;
  item->setSpacing(6);
  auto* name = new QLabel(caption, parent);
  // HexArgb keeps the colour's alpha, which the default name() format would drop.
  name->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryColor(parent->palette()).name(QColor::HexArgb)));
  // The desktop's sans fonts draw their digits at one width already.
  auto* value = new QLabel(parent);
  item->addWidget(name, 0, Qt::AlignBaseline);
  item->addWidget(value, 0, Qt::AlignBaseline);
  row->addLayout(item);
  return value;
}

}  // namespace

// The cast makes the argument match "%lld" on platforms where int64_t is a plain long. 1234567
// prints as "1234567" in any locale.
QString sfmStatValueText(std::int64_t value) { return QString::asprintf("%lld", static_cast<long long>(value)); }

QString splatStatValueText(std::int64_t value) { return QString::fromStdString(base::groupedInteger(value)); }

SfMSummaryStats::SfMSummaryStats(model::NimbrelStudioModel& appModel, QWidget* parent)
    : QWidget(parent), model_(appModel) {
  setObjectName(QStringLiteral("sfmSummaryStats"));
  setFont(shellFont(ShellFont::body));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(24);
  registered_ = addStatItem(row, this, QStringLiteral("Registered images"));
  points_ = addStatItem(row, this, QStringLiteral("Points"));
  viewInColmap_ = new QPushButton(QStringLiteral("View in COLMAP"), this);
  viewInColmap_->setObjectName(QStringLiteral("viewInColmapButton"));
  viewInColmap_->setFont(shellFont(ShellFont::emphasis));
  viewInColmap_->setAttribute(Qt::WA_MacSmallSize);
  // Inside a dialog an auto-default button could be pressed by the Enter key, which would open
  // COLMAP unasked.
  viewInColmap_->setAutoDefault(false);
  viewInColmap_->setToolTip(QStringLiteral("Open sparse model in COLMAP"));
  connect(viewInColmap_, &QPushButton::clicked, this, [this] { model_.openSparseModelInColmapGUI(); });
  row->addWidget(viewInColmap_, 0, Qt::AlignBaseline);
  viewerNote_ = new QLabel(QStringLiteral("Needs COLMAP with GUI"), this);
  viewerNote_->setObjectName(QStringLiteral("colmapViewerUnavailableNote"));
  viewerNote_->setStyleSheet(
      QStringLiteral("color: %1;").arg(secondaryColor(palette()).name(QColor::HexArgb)));
  row->addWidget(viewerNote_, 0, Qt::AlignBaseline);
  row->addStretch(1);
  using M = model::NimbrelStudioModel;
  // One signal for each model value that refresh() reads directly. A value added there needs its
  // signal here, or the row goes out of date. The braced list also needs all signals to have the
  // same signature.
  for (auto signal : {&M::summaryChanged, &M::sfmStateChanged, &M::colmapExecutablePathChanged,
                      &M::colmapCapabilitiesChanged})
    connect(&model_, signal, this, &SfMSummaryStats::refresh);
  refresh();
}

void SfMSummaryStats::refresh() {
  const auto& summary = model_.summary();
  setVisible(summary.has_value());
  // The old texts stay in the hidden labels and are overwritten before the row is next of use.
  if (!summary) return;
  registered_->setText(sfmStatValueText(summary->registeredImageCount));
  points_->setText(sfmStatValueText(summary->pointCount));
  const bool valid = model_.sfmState().state == records::WorkspaceStepState::Case::valid;
  viewInColmap_->setVisible(valid);
  // COLMAP without a GUI exits at once on "gui": say so rather than offer a click that shows
  // nothing.
  const auto& capabilities = model_.colmapCapabilities();
  // A reason exists only when both the capabilities and an executable path are known. Until then
  // this is empty, and the model's own check alone decides whether the button is enabled.
  const auto unavailable =
      capabilities && model_.colmapExecutablePath() ? colmap::colmapViewerUnavailableNote(*capabilities)
                                                    : std::nullopt;
  viewInColmap_->setEnabled(model_.canOpenSparseModelInColmap() && !unavailable);
  viewInColmap_->setToolTip(unavailable ? QString::fromStdString(*unavailable)
                                        : QStringLiteral("Open sparse model in COLMAP"));
  viewerNote_->setToolTip(viewInColmap_->toolTip());
  // The note accompanies the button and never stands alone: with a stale SfM and a COLMAP without
  // a GUI, both are hidden.
  viewerNote_->setVisible(valid && unavailable.has_value());
}

SplatSummaryStats::SplatSummaryStats(model::NimbrelStudioModel& appModel, QWidget* parent)
    : QWidget(parent), model_(appModel) {
  setObjectName(QStringLiteral("splatSummaryStats"));
  setFont(shellFont(ShellFont::body));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(18);
  inputPoints_ = addStatItem(row, this, QStringLiteral("Input points"));
  splats_ = addStatItem(row, this, QStringLiteral("Splats"));
  row->addStretch(1);
  connect(&model_, &model::NimbrelStudioModel::splatSummaryChanged, this, &SplatSummaryStats::refresh);
  // The signal reports later changes only, so a summary that is already there has to be fetched
  // here.
  refresh();
}

void SplatSummaryStats::refresh() {
  const auto& summary = model_.splatSummary();
  setVisible(summary.has_value());
  // Past this point the summary is known to exist and can be dereferenced.
  if (!summary) return;
  inputPoints_->setText(splatStatValueText(summary->inputPointCount));
  splats_->setText(splatStatValueText(summary->outputSplatCount));
}

}  // namespace nimbrel::shell
