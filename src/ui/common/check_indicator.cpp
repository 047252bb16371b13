#include "ui/common/check_indicator.h"

#include "ui/common/contrast.h"

#include <QPainter>
#include <QPainterPath>

namespace CheckIndicator
{

Look look(const QColor &background, const QColor &accent, const QColor &text, bool enabled)
{
    Look result;
    QColor edge = text;
    edge.setAlphaF(1.0f);
    // Not full text strength: a box is quieter than the words next to it, yet still a control.
    const auto blend = [](const QColor &a, const QColor &b, double t) {
        return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
            float(a.greenF() + (b.greenF() - a.greenF()) * t), float(a.blueF() + (b.blueF() - a.blueF()) * t));
    };
    result.edge = Contrast::readable(blend(edge, background, 0.35), background, Contrast::control);
    result.fill = Contrast::readable(accent, background, Contrast::control);
    result.mark = Contrast::onColor(result.fill);
    if (!enabled) {
        result.edge = blend(result.edge, background, 0.5);
        result.fill = blend(result.fill, background, 0.5);
        result.mark = blend(result.mark, result.fill, 0.3);
    }
    return result;
}

void paint(QPainter &painter, const QRect &rect, Qt::CheckState state, const Look &look)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect).adjusted(1, 1, -1, -1);
    const qreal radius = 2.5;
    if (state == Qt::Unchecked) {
        painter.setPen(QPen(look.edge, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
    } else {
        painter.setPen(Qt::NoPen);
        painter.setBrush(look.fill);
        painter.drawRoundedRect(box, radius, radius);
        QPen pen(look.mark, std::max(1.6, box.width() / 7.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const qreal w = box.width(), h = box.height();
        if (state == Qt::Checked) {
            QPainterPath tick;
            tick.moveTo(box.left() + w * 0.22, box.top() + h * 0.52);
            tick.lineTo(box.left() + w * 0.42, box.top() + h * 0.72);
            tick.lineTo(box.left() + w * 0.78, box.top() + h * 0.30);
            painter.drawPath(tick);
        } else {
            painter.drawLine(
                QPointF(box.left() + w * 0.25, box.center().y()), QPointF(box.right() - w * 0.25, box.center().y()));
        }
    }
    painter.restore();
}

} // namespace CheckIndicator
