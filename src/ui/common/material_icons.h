#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

// The Material Design icon font, bundled in the resources. Icons are looked up by their
// published names ("home", "event_note") and drawn as glyphs of the font.
namespace MaterialIcons {

// Loads the font into the application once; returns its family name.
QString family();
QFont font(int pixelSize);
// The glyph of a named icon; an empty string for an unknown name.
QString glyph(const QString &name);
// A crisp icon of `name`, drawn in `color`, `pixelSize` pixels square.
QIcon icon(const QString &name, const QColor &color, int pixelSize = 24);

} // namespace MaterialIcons
