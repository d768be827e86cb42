// The result counts of the reconstruction: the SfM statistics with "View in COLMAP", and the
// splat statistics. Structure-from-motion counts print as plain digits, splat counts with the
// locale's grouping.
#pragma once

#include <cstdint>

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace nimbrel::model {
class NimbrelStudioModel;
}

namespace nimbrel::shell {

// "%lld": no grouping separators.
QString sfmStatValueText(std::int64_t value);
// The locale's integer format (1,234,567 in English).
QString splatStatValueText(std::int64_t value);

// "Registered images", "Points" and, while the SfM is valid, "View in COLMAP". Shows the model's
// `summary` and hides itself without one. When the found COLMAP has no graphical interface the
// button stays off, with a short note beside it and the reason in both tooltips.
class SfMSummaryStats : public QWidget {
  Q_OBJECT

 public:
  explicit SfMSummaryStats(model::NimbrelStudioModel& appModel, QWidget* parent = nullptr);
  QLabel* registeredImagesValue() const { return registered_; }
  QLabel* pointsValue() const { return points_; }
  QPushButton* viewInColmapButton() const { return viewInColmap_; }
  QLabel* viewerUnavailableNote() const { return viewerNote_; }

 public slots:
  void refresh();

 private:
  model::NimbrelStudioModel& model_;
  QLabel* registered_;
  QLabel* points_;
  QPushButton* viewInColmap_;
  QLabel* viewerNote_;
};

// "Input points" and "Splats" of the model's `splatSummary`; hides itself without one.
class SplatSummaryStats : public QWidget {
  Q_OBJECT

 public:
  explicit SplatSummaryStats(model::NimbrelStudioModel& appModel, QWidget* parent = nullptr);
  QLabel* inputPointsValue() const { return inputPoints_; }
  QLabel* splatsValue() const { return splats_; }

 public slots:
  void refresh();

 private:
  model::NimbrelStudioModel& model_;
  QLabel* inputPoints_;
  QLabel* splats_;
};

}  // namespace nimbrel::shell
