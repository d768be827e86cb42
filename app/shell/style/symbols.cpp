/*
 * Turns SVG files from the program's resources into pixmaps and icons. Both pixmap functions go
 * through one renderer, which draws at physical pixels and then tags the result with its ratio;
 * symbols are recoloured afterwards, assets stay as drawn.
 */
#include "app/shell/style/symbols.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

// Kept outside the namespace, because Q_INIT_RESOURCE declares a function that has to resolve
// globally.
static void initShellResources() { Q_INIT_RESOURCE(shell_resources); }

namespace nimbrel::shell {
namespace {

QString pathOf(const QString& name) {
  initShellResources();
  return QStringLiteral(":/nimbrel/symbols/") + name + QStringLiteral(".svg");
}

QPixmap render(const QString& name, int size, qreal ratio) {
  QSvgRenderer renderer(pathOf(name));
  if (!renderer.isValid()) return {};
  // Adding 0.5 rounds to the nearest pixel: size 15 at ratio 1.5 gives 23, not 22.
  const int pixels = static_cast<int>(size * ratio + 0.5);
  QPixmap pixmap(pixels, pixels);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  painter.end();
  // Set after painting, so the SVG fills the physical pixels while symbolPixmap's later fill works
  // in logical units.
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

}  // namespace

bool hasSymbol(const QString& name) { return QFile::exists(pathOf(name)); }

QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal ratio) {
  QPixmap pixmap = render(name, size, ratio);
  if (pixmap.isNull()) return pixmap;
  // The set is drawn in black; keep its shape and paint it in the wanted colour.
  QPainter painter(&pixmap);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(QRectF(0, 0, size, size), color);
  return pixmap;
}

QIcon symbolIcon(const QString& name, const QColor& color, int size) {
  QIcon icon;
  for (qreal ratio : {1.0, 2.0}) icon.addPixmap(symbolPixmap(name, size, color, ratio));
  return icon;
}

QPixmap assetPixmap(const QString& name, int size, qreal ratio) { return render(name, size, ratio); }

QIcon applicationIcon() {
  initShellResources();
  return QIcon(QStringLiteral(":/nimbrel/nimbrel-studio.svg"));
}

}  // namespace nimbrel::shell
