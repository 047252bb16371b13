#pragma once

#include <QPalette>

#include <chrono>

class QWidget;

// The application's two themes on the Fusion style, and the cross-fade between them.
namespace AppTheme
{

QPalette lightPalette();
QPalette darkPalette();
QPalette palette(bool dark);

// Covers `window` with a picture of how it looks now and fades that picture out, so a theme
// change made right after this call blends in instead of flashing. Does nothing while the
// window is hidden.
void crossFade(QWidget *window, std::chrono::milliseconds duration = std::chrono::milliseconds(200));

} // namespace AppTheme
