#include "ui/common/contrast.h"

#include <cmath>

namespace Contrast
{

namespace
{

    double linear(double channel)
    {
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    }

    QColor mix(const QColor &from, const QColor &to, double amount)
    {
        const auto channel = [amount](int a, int b) { return int(std::lround(a + (b - a) * amount)); };
        return QColor(
            channel(from.red(), to.red()), channel(from.green(), to.green()), channel(from.blue(), to.blue()));
    }

} // namespace

double luminance(const QColor &color)
{
    const QColor rgb = color.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

double ratio(const QColor &a, const QColor &b)
{
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

QColor readable(const QColor &color, const QColor &background, double minimum)
{
    if (ratio(color, background) >= minimum)
        return color;
    // Toward the end that the background leaves more room to: white on dark, black on light.
    const QColor end
        = ratio(Qt::white, background) > ratio(Qt::black, background) ? QColor(Qt::white) : QColor(Qt::black);
    for (int step = 1; step <= 20; ++step) {
        const QColor candidate = mix(color, end, step / 20.0);
        if (ratio(candidate, background) >= minimum)
            return candidate;
    }
    return end;
}

QColor onColor(const QColor &background)
{
    return ratio(Qt::white, background) >= ratio(Qt::black, background) ? QColor(Qt::white) : QColor(Qt::black);
}

} // namespace Contrast
