// Step 1 of the workspace screen: the state of the prepared images, the masks the preparation
// makes (following the input's kind), the preparation's status and progress, and its start and
// cancel. Everything shown comes from the window's model; the only flag it touches is the
// window's own "preparation options open", through the binding it is given.
#pragma once

#include <optional>

#include <QString>

#include "app/records/extraction_records.h"
#include "app/shell/sections/step_header.h"
#include "app/shell/sections/step_section.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace nimbrel::model {
class NimbrelStudioModel;
}

namespace nimbrel::shell {

// "Images" without a record; else the copied plus extracted count, "1 image" or "240 images".
QString preparedImageCountText(const std::optional<records::ExtractionMetadata>& metadata);

class PrepareImagesSection : public StepSection {
  Q_OBJECT

 public:
  // `isShowingOptions` is the window's flag behind the header's gear.
  PrepareImagesSection(model::NimbrelStudioModel& appModel, BoolBinding isShowingOptions,
                       QWidget* parent = nullptr);
  // The content of the preparation options, built when they open; without it the gear only
  // toggles the flag.
  void setOptionsPopover(PopoverContent content);

  StepHeader* header() const { return header_; }
  QWidget* maskBlock() const { return maskBlock_; }
  QCheckBox* peopleToggle() const { return people_; }
  QCheckBox* backgroundToggle() const { return background_; }
  QCheckBox* bottomToggle() const { return bottom_; }
  MaskHelpButton* maskHelp() const { return maskHelp_; }
  QLabel* durationCapLabel() const { return cap_; }
  QLabel* statusLabel() const { return status_; }
  QProgressBar* progressBar() const { return progress_; }
  QPushButton* cancelButton() const { return cancel_; }
  QLabel* countLabel() const { return count_; }
  // How long the preparation of the images shown took; hidden when that is unknown.
  QLabel* elapsedLabel() const { return elapsed_; }
  QPushButton* extractButton() const { return extract_; }

 public slots:
  // Reads the model again (the section does so on every change the model announces).
  void refresh();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void cancel();
  void paintSymbols();

  model::NimbrelStudioModel& model_;
  BoolBinding isShowingOptions_;
  PopoverContent optionsPopover_;
  StepHeader* header_;
  QWidget* maskBlock_;
  QCheckBox* people_;
  QCheckBox* background_;
  QCheckBox* bottom_;
  MaskHelpButton* maskHelp_;
  QLabel* cap_;
  QLabel* status_;
  QProgressBar* progress_;
  QPushButton* cancel_;
  QWidget* countRow_;
  QLabel* countIcon_;
  QLabel* count_;
  QLabel* elapsed_;
  QPushButton* extract_;
};

}  // namespace nimbrel::shell
