/*
 * Paints progress rings, either an arc for a known fraction or a turning arc for work of unknown
 * length. ProgressRing::paint keeps no state: the caller passes the phase, usually from phaseNow.
 * BusyRing is a widget for the turning kind, repainted by a timer while it is shown.
 */
#include "ui/miner/progress_ring.h"

#include <QElapsedTimer>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ProgressRing
{

void paint(QPainter &painter, const QRectF &rect, const Look &look)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is centred on the outline, so half its width would fall outside `rect`. A 40-pixel
    // square with a width of 4 gets a circle 36 across.
    const qreal inset = look.width / 2;
    const QRectF circle = rect.adjusted(inset, inset, -inset, -inset);
    if (look.track.isValid()) {
        painter.setPen(QPen(look.track, look.width));
        painter.drawEllipse(circle);
    }
    QPen arc(look.color, look.width);
    // The default cap would extend the arc past its angle and overstate small fractions.
    arc.setCapStyle(Qt::FlatCap);
    painter.setPen(arc);
    // QPainter angles: sixteenths of a degree, counter-clockwise from three o'clock.
    if (look.determinate) {
        // 0.25 gives a span of -1440, a clockwise quarter turn from twelve o'clock to three.
        const double fraction = std::clamp(look.progress, 0.0, 1.0);
        if (fraction > 0)
            painter.drawArc(circle, 90 * 16, -int(std::lround(fraction * 360 * 16)));
    } else {
        // A clockwise arc that grows and shrinks as it turns.
        const qreal turn = look.phase - std::floor(look.phase);
        // The span goes from 60 degrees to 260 at half phase and back. With two whole turns per
        // phase, the arc ends where it began and the wrap shows no jump.
        const qreal span = 60 + 200 * std::abs(std::sin(turn * std::numbers::pi));
        const qreal start = 90 - turn * 720;
        painter.drawArc(circle, int(start * 16), -int(span * 16));
    }
    painter.restore();
}

qreal phaseNow()
{
    // One clock for all callers, started at the first call, so rings painted together turn in
    // step.
    static QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    constexpr qint64 periodMs = 2000;
    // 4500 ms gives 0.25; the result stays below 1.
    return qreal(clock.elapsed() % periodMs) / periodMs;
}

} // namespace ProgressRing

BusyRing::BusyRing(QWidget *parent)
    : QWidget(parent)
    , _frames(new QTimer(this))
{
    _frames->setInterval(ProgressRing::frameMs);
    // A tick only asks for a repaint; the phase comes from the clock, so late ticks do not slow
    // the turning.
    connect(_frames, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void BusyRing::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const int side = std::min(width(), height());
    // A 100 by 40 widget gets a 40-pixel square starting at x = 30.
    const QRectF square((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    ProgressRing::paint(painter, square,
        { .determinate = false,
            .color = palette().color(QPalette::Highlight),
            .track = QColor(),
            .phase = ProgressRing::phaseNow(),
            .width = 4 });
}

void BusyRing::showEvent(QShowEvent *)
{
    _frames->start();
}

void BusyRing::hideEvent(QHideEvent *)
{
    // A hidden ring costs no timer wake-ups.
    _frames->stop();
}
