// The start screen's card for viewing a file: a click opens the file panel, a dropped local file
// goes straight to the view-file flow. Also the drop loader both picker cards use.
#pragma once

#include <functional>

#include <QUrl>
#include <QWidget>

#include "app/shell/pickers/file_picker.h"

class QLabel;
class QMimeData;

namespace nimbrel::shell {

// The first local file URL of a drop, handed to `handler`; false (the drop refused) when the
// drop offers none. Text that is not a file URL and remote addresses are refused.
bool loadDroppedFileURL(const QMimeData* data, const std::function<void(const QUrl&)>& handler);
// Whether a drag offers a local file (so the card lights up only for those).
bool offersLocalFile(const QMimeData* data);

class ViewFilePickerCard : public QWidget {
  Q_OBJECT

 public:
  ViewFilePickerCard(std::function<void(const QUrl&)> onFileURL, FilePicker picker,
                     QWidget* parent = nullptr);
  bool isDropTargeted() const { return isDropTargeted_; }
  QString titleText() const;
  // The button's action: the file panel.
  void chooseFile();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void setDropTargeted(bool targeted);
  void paintTexts();

  std::function<void(const QUrl&)> onFileURL_;
  FilePicker picker_;
  bool isDropTargeted_ = false;
  QLabel* title_;
  QLabel* subtitle_;
};

}  // namespace nimbrel::shell
