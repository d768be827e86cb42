// The window's symbols: a small committed SVG set (symbols/*.svg, compiled into the program),
// drawn in one colour so they follow the palette like text does.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace nimbrel::shell {

// The symbol `name` ("gear", "xmark", "chevron.right", ...) at `size` pixels square, drawn in
// `color`; a null pixmap for an unknown name.
QPixmap symbolPixmap(const QString& name, int size, const QColor& color, qreal devicePixelRatio = 1.0);
QIcon symbolIcon(const QString& name, const QColor& color, int size = 16);
// A multi-coloured asset of the set, drawn as it is (the light and dark chat-service marks).
QPixmap assetPixmap(const QString& name, int size, qreal devicePixelRatio = 1.0);
bool hasSymbol(const QString& name);
// The app's own icon.
QIcon applicationIcon();

}  // namespace nimbrel::shell
