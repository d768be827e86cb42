// The start screen's list of the workspaces opened last: one row each, newest first, a click
// hands the entry back to be reopened. Built again from the model's list whenever it changes.
#pragma once

#include <functional>
#include <vector>

#include <QPushButton>
#include <QString>
#include <QWidget>

#include "app/model/model_types.h"

class QLabel;
class QVBoxLayout;

namespace nimbrel::shell {

// Where an entry lives, home-abbreviated. This platform has no bookmarks, so the stored path is
// what is shown.
QString recentWorkspaceDisplayPath(const model::RecentWorkspace& workspace);

class RecentWorkspaceRow : public QPushButton {
  Q_OBJECT

 public:
  RecentWorkspaceRow(const model::RecentWorkspace& workspace, QWidget* parent);
  QString nameText() const;
  QString pathText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void elide();
  void paintSymbols();

  QString name_;
  QString path_;
  QLabel* icon_;
  QLabel* nameLabel_;
  QLabel* pathLabel_;
  QLabel* arrow_;
};

class RecentWorkspacesView : public QWidget {
  Q_OBJECT

 public:
  RecentWorkspacesView(std::function<void(const model::RecentWorkspace&)> openWorkspace,
                       QWidget* parent = nullptr);
  void setWorkspaces(const std::vector<model::RecentWorkspace>& workspaces);
  std::vector<RecentWorkspaceRow*> rows() const;

 private:
  std::function<void(const model::RecentWorkspace&)> openWorkspace_;
  QVBoxLayout* layout_;
};

}  // namespace nimbrel::shell
