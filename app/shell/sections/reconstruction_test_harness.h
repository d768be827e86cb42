// Tests only: the Reconstruction section on a workspace whose images are prepared, with the fake
// COLMAP as its executable and the fake trainer; the window's flags are plain fields here.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/model/step_test_harness.h"
#include "app/shell/sections/colmap_log_panel.h"
#include "app/shell/sections/reconstruction_section.h"
#include "app/shell/shell_test_support.h"

namespace nimbrel::shell::testing {

struct ReconstructionHarness {
  model::testing::SfMHarness sfm;
  bool showingDetails = false;
  bool showingOptions = false;
  bool showingLog = false;
  std::vector<bool> installHelpRequests;
  std::vector<std::filesystem::path> companionRequests;
  bool companionInstalled = true;
  std::unique_ptr<ReconstructionSection> section;

    // `readsQueued`: the model's reads of the step records wait in the queue, as in the app.
  explicit ReconstructionHarness(bool readsQueued = false) : sfm(readsQueued) {
    section = std::make_unique<ReconstructionSection>(
        *sfm.model,
        SfMSectionBindings{{[this] { return showingDetails; }, [this](bool on) { showingDetails = on; }},
                           {[this] { return showingOptions; }, [this](bool on) { showingOptions = on; }},
                           {[this] { return showingLog; }, [this](bool on) { showingLog = on; }},
                           [this](bool on) { installHelpRequests.push_back(on); }});
    CompanionViewerServices companion;
    companion.locate = [this]() -> std::optional<QString> {
      if (!companionInstalled) return std::nullopt;
      return QStringLiteral("/opt/viewer/nimbrel-viewer");
    };
    companion.launch = [this](const QString&, const QStringList& arguments) {
      companionRequests.push_back(arguments.value(0).toStdString());
      return true;
    };
    companion.openURL = [](const QUrl&) { return true; };
    section->setCompanionViewerServices(std::move(companion));
    section->resize(760, 420);
    section->show();
    settle();
  }
  ~ReconstructionHarness() { section.reset(); }

  model::NimbrelStudioModel& model() { return *sfm.model; }
  SfMSection* sfmSection() const { return section->sfmSection(); }
  // Shows the SfM details, as the window does after the chevron's click.
  void expandSfM() {
    showingDetails = true;
    sfmSection()->refresh();
    settle();
  }
  bool shown(QWidget* widget) const { return widget->isVisibleTo(section.get()); }
  QString headerState() const { return section->header()->stateDot()->toolTip(); }
  QColor headerColor() const { return section->header()->stateDot()->color(); }
};

}  // namespace nimbrel::shell::testing
