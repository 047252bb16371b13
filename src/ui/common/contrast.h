#pragma once

#include <QColor>

// Contrast between colours as the accessibility guidelines measure it: the ratio of the
// relative luminances, 1 (none) to 21 (black on white). Text needs 4.5, the edges of controls
// and graphics 3.
namespace Contrast
{

constexpr double text = 4.5;
constexpr double control = 3.0;

// Relative luminance of an opaque sRGB colour, 0 (black) to 1 (white).
double luminance(const QColor &color);
double ratio(const QColor &a, const QColor &b);
// `color` itself when it stands out from `background` by `minimum`; otherwise the nearest
// colour toward black or white (whichever lies farther from the background) that does.
QColor readable(const QColor &color, const QColor &background, double minimum = text);
// Black or white, whichever stands out more from `background`.
QColor onColor(const QColor &background);

} // namespace Contrast
