// One card of the reconstruction mode chooser: an icon, a title and two lines in a rounded card
// tinted by its mode (green local, blue cloud) when selected, and an optional logo button at the
// trailing edge. It holds no model: the section hands in every text, flag and action.
#pragma once

#include <functional>

#include <QString>
#include <QWidget>

#include "app/records/workspace_enums.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace nimbrel::shell {

struct ReconstructionModeCardContent {
  records::ReconstructionMode mode = records::ReconstructionMode::local;
  QString title;
  QString subtitle;
  QString detail;
  QString systemImage;
  bool isSelected = false;
  bool isEnabled = true;
  std::function<void()> trailingLogoAction;  // empty: no logo button
  bool isLogoEnabled = true;
  std::function<void()> action;
};

// Green for local, blue for cloud.
QColor reconstructionModeTint(records::ReconstructionMode mode);

class ReconstructionModeCard : public QWidget {
  Q_OBJECT

 public:
  explicit ReconstructionModeCard(QWidget* parent = nullptr);
  void setContent(ReconstructionModeCardContent content);
  const ReconstructionModeCardContent& content() const { return content_; }

  QPushButton* body() const { return body_; }
  QToolButton* logoButton() const { return logo_; }
  QLabel* iconLabel() const { return icon_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  QLabel* detailLabel() const { return detail_; }
  // 1 while the card can be used, 0.7 otherwise.
  double cardOpacity() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void paintContent();
  ReconstructionModeCardContent content_;
  QPushButton* body_;
  QLabel* icon_;
  QLabel* title_;
  QLabel* subtitle_;
  QLabel* detail_;
  QToolButton* logo_;
};

}  // namespace nimbrel::shell
