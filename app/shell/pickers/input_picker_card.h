// The workspace's input card: what the input is (a video, an images folder, a 360 video), a new
// input from the file panel or by a drop, the preview of the input's video, clearing the input
// and showing it in the file manager. The card keeps no input of its own: it shows what its
// binding reads and writes a new choice through it; whether a choice is usable is for the
// model's input analysis to say.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QColor>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include "app/shell/pickers/file_picker.h"
#include "app/shell/pickers/picker_card.h"

class QToolButton;

namespace nimbrel::shell {

// Whether `path` names a video the card previews, by its lowercased extension (mov, mp4, m4v).
bool isInputPreviewVideo(const std::filesystem::path& path);

// The video the card previews for `input`: the input itself when it is such a video; else, for a
// folder, the first such video directly inside it in the file browser's order (clip2 before
// clip10, case ignored), hidden entries and subfolders skipped; none otherwise, and none when the
// folder cannot be read.
std::optional<std::filesystem::path> previewVideoPath(const std::filesystem::path& input);

// The file panel's filters: movies (the raw 360 camera's files included) and folders.
QStringList inputImporterNameFilters();

// Opens the preview sheet of `url` over `window`; answers the sheet, which deletes itself when
// closed.
using VideoPreviewOpener = std::function<QWidget*(QWidget* window, const QUrl& url)>;
VideoPreviewOpener inputVideoPreviewOpener();

struct InputSelectionBinding {
  std::function<std::optional<std::filesystem::path>()> get;
  std::function<void(const std::filesystem::path&)> set;
};

class InputPickerCard : public QWidget {
  Q_OBJECT

 public:
  InputPickerCard(InputSelectionBinding selection, std::function<void()> clearSelection,
                  FilePicker picker, QWidget* parent = nullptr,
                  VideoPreviewOpener openPreview = inputVideoPreviewOpener(),
                  FileRevealer reveal = revealInFileManager);

  // The corner text and its colour; none hides it.
  void setStatus(std::optional<QString> label, QColor color);
  // Shows the binding's current input again.
  void refresh();

  // The click on the card: the preview of the input's video, else the file panel.
  void click();
  void showImporter();
  bool isDropTargeted() const { return isDropTargeted_; }
  // The open preview sheet, while one is open.
  QWidget* videoPreview() const { return videoPreview_; }

  PickerInfoCardContent* cardContent() const { return content_; }
  PickerCardTapLayer* tapLayer() const { return tapLayer_; }
  QToolButton* clearButton() const { return clearButton_; }
  FinderArrowButton* finderButton() const { return finder_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setDropTargeted(bool targeted);
  void choose(const QUrl& url);
  void paintSymbols();

  InputSelectionBinding selection_;
  std::function<void()> clearSelection_;
  FilePicker picker_;
  VideoPreviewOpener openPreview_;
  std::optional<QString> statusLabel_;
  QColor statusColor_;
  bool isDropTargeted_ = false;
  QPointer<QWidget> videoPreview_;
  PickerInfoCardContent* content_;
  PickerCardTapLayer* tapLayer_;
  QToolButton* clearButton_;
  FinderArrowButton* finder_;
  QWidget* dropHighlight_;
};

}  // namespace nimbrel::shell
