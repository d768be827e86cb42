// The window the app opens for a splat file: the scene view, loading the file through the viewer's
// file load, titled with the file's name.
#pragma once

#include <QUrl>
#include <QWidget>

namespace nimbrel {

// The unshown window for the local file `fileURL`; the caller owns and shows it.
QWidget* makeSplatViewerWindow(const QUrl& fileURL);

}  // namespace nimbrel
