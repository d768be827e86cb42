// The whole content of a panorama window: it inspects the file off the UI thread and shows a
// loading indicator, then the 360 scene, "Not a pano" or the failure. The window that hosts it
// takes its title from windowTitle() (the file name).
#pragma once

#include <QFuture>
#include <QLabel>
#include <QStackedLayout>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/viewers/panorama/pano_asset.h"
#include "app/viewers/panorama/pano_scene_view.h"

namespace nimbrel::viewers {

struct PanoLoadState {
  enum class Kind { pano, failure, loading, notPano };
  Kind kind = Kind::loading;
  std::optional<PanoAsset> asset;  // pano
  QString message;                 // failure
};

// A centred symbol, title and message on the black screen.
class PanoMessageView : public QWidget {
  Q_OBJECT

 public:
  PanoMessageView(const QString& title, const QString& message, const QString& systemImage,
                  QWidget* parent = nullptr);
  QString title() const { return title_->text(); }
  QString message() const { return message_->text(); }
  QString systemImage() const { return systemImage_; }

 private:
  QLabel* title_;
  QLabel* message_;
  QString systemImage_;
};

// What a screen needs from outside; the defaults are the app's. The shell's window passes
// `onDismiss` (kept, never called: the window closes through its own controls).
struct PanoViewerScreenSeams {
  std::function<QFuture<PanoInspectionResult>(const QUrl&)> inspect;
  PanoSceneViewSeams scene;
};

class PanoViewerScreen : public QWidget {
  Q_OBJECT

 public:
  PanoViewerScreen(const QUrl& sourceURL, std::function<void()> onDismiss,
                   QWidget* parent = nullptr);
  PanoViewerScreen(const QUrl& sourceURL, std::function<void()> onDismiss,
                   PanoViewerScreenSeams seams, QWidget* parent = nullptr);
  ~PanoViewerScreen() override;

  const QUrl& sourceURL() const { return sourceURL_; }
  const PanoLoadState& loadState() const { return loadState_; }
  // The content now shown: the loading view, the scene or a message.
  QWidget* content() const;
  PanoSceneView* sceneView() const { return scene_; }

  // Inspects the file and shows the result; a result that arrives after the screen is gone, or
  // after a newer load started, is dropped.
  void loadAsset();

 signals:
  void loadStateChanged();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void apply(const PanoInspectionResult& result);
  void showState(PanoLoadState state);

  QUrl sourceURL_;
  std::function<void()> onDismiss_;
  PanoViewerScreenSeams seams_;
  PanoLoadState loadState_;
  QStackedLayout* stack_ = nullptr;
  QWidget* loading_ = nullptr;
  QWidget* shown_ = nullptr;
  PanoSceneView* scene_ = nullptr;
  std::uint64_t inspections_ = 0;  // inspections started; the last one's result is shown
  // The newest inspection, cancelled when another starts and when the screen goes.
  QFuture<PanoInspectionResult> inspection_;
  // Its hand-over to the UI thread, kept while `inspection_` may be cancelled.
  QFuture<void> delivery_;
  // Inspection results reach the screen here; closed when it goes.
  std::shared_ptr<uithread::Mailbox> uiThread_ = std::make_shared<uithread::Mailbox>();
  bool started_ = false;
};

}  // namespace nimbrel::viewers
