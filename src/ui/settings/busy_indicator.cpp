#include "ui/settings/busy_indicator.h"

#include <QPainter>

#include <cmath>

BusyIndicator::BusyIndicator(QWidget *parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
    _timer.setInterval(16);
    connect(&_timer, &QTimer::timeout, this, [this] {
        _step = (_step + 1) % 360;
        update();
    });
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = 4;
    const QRectF circle = QRectF(rect()).adjusted(stroke, stroke, -stroke, -stroke);
    // The arc grows and shrinks while it turns, like the platform's own spinners.
    const qreal phase = (_step % 90) / 90.0;
    const qreal sweep = 30 + 240 * std::sin(phase * M_PI);
    const qreal start = -_step * 6.0;
    painter.setPen(QPen(palette().color(QPalette::Highlight), stroke, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(circle, int(start * 16), int(-sweep * 16));
}

void BusyIndicator::showEvent(QShowEvent *event)
{
    _timer.start();
    QWidget::showEvent(event);
}

void BusyIndicator::hideEvent(QHideEvent *event)
{
    _timer.stop();
    QWidget::hideEvent(event);
}
