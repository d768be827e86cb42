// The pieces the picker cards are drawn from: the card's look (icon, caption, title, subtitle and
// a status text in the corner), the card-wide click target that leaves a strip free for the
// card's own buttons, the button that shows a file or folder in the file manager, and paths with
// the home folder written as "~".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QColor>
#include <QString>
#include <QToolButton>
#include <QUrl>
#include <QWidget>

#include "app/shell/pickers/file_manager_reveal.h"

class QLabel;
class QPushButton;

namespace nimbrel::shell {

inline constexpr int pickerCardHeight = 104;
// The height the picker cards take: 104, or more where the desktop's fonts need more room for the
// icon, caption, title and subtitle, so the card grows with its content instead of clipping it.
int pickerCardContentHeight();
inline constexpr double pickerCardCornerRadius = 16.0;
// Width of the strip at the right edge of a card whose clicks go to the card's own buttons.
inline constexpr int pickerCardReservedStrip = 74;

// The path of `path` with the user's home folder written as "~": the home itself is "~", a path
// inside it "~/rest"; anything else (a "/home/userX" beside "/home/user" included) unchanged.
QString abbreviatedPath(const std::filesystem::path& path);

// Paints the picker-card background: the rounded control-coloured shape and its outline.
void paintPickerCardBackground(QWidget* widget, double fillOpacity = 1.0);

class PickerInfoCardContent : public QWidget {
  Q_OBJECT

 public:
  struct Content {
    QString systemImage;
    QString eyebrow;  // empty hides the caption row
    QString title;
    QString subtitle;
    QColor accentColor;
    std::optional<QString> statusLabel;
    QColor statusColor;
  };
  explicit PickerInfoCardContent(QWidget* parent = nullptr);
  void setContent(const Content& content);
  const Content& content() const { return content_; }
  QLabel* titleLabel() const { return title_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  QLabel* statusLabel() const { return status_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void placeStatus();
  void paintIcon();

  Content content_;
  QLabel* icon_;
  QLabel* eyebrow_;
  QLabel* title_;
  QLabel* subtitle_;
  QLabel* status_;
  QWidget* column_;
};

// Runs its action on a click anywhere but the reserved strip at the right edge.
class PickerCardTapLayer : public QWidget {
  Q_OBJECT

 public:
  PickerCardTapLayer(QString accessibilityLabel, std::optional<QString> helpText,
                     std::function<void()> action, QWidget* parent = nullptr);
  QPushButton* target() const { return target_; }

 private:
  QPushButton* target_;
};

// Shows a file or folder in the desktop's file manager (`revealInFileManager` by default).
using FileRevealer = std::function<void(const std::filesystem::path&)>;

class FinderArrowButton : public QToolButton {
  Q_OBJECT

 public:
  explicit FinderArrowButton(QWidget* parent = nullptr, FileRevealer reveal = revealInFileManager);
  void setPath(std::optional<std::filesystem::path> path);
  const std::optional<std::filesystem::path>& path() const { return path_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void paintSymbol();

  std::optional<std::filesystem::path> path_;
  FileRevealer reveal_;
};

}  // namespace nimbrel::shell
