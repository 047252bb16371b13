/*
 * Paints an on/off switch by hand over QAbstractButton, which holds the checked state and turns
 * clicks and Space into toggles. The constructor makes the button checkable and pins it to its
 * size hint; painting then reads state, palette, direction and focus afresh, so no copy here can
 * go stale.
 */
#include "ui/settings/toggle_switch.h"

#include "ui/common/contrast.h"

#include <QPainter>

ToggleSwitch::ToggleSwitch(QWidget *parent)
    : QAbstractButton(parent)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const
{
    return { 56, 36 };
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette &colors = palette();
    const QColor accent = colors.color(QPalette::Highlight);
    const QColor outline = colors.color(QPalette::WindowText);

    // At 56 by 36 the track spans 3 to 53 across and 3 to 33 down. The focus ring, 2 further out
    // with a 2-pixel pen, then just fits the widget.
    const QRectF track = QRectF(2, (height() - 32) / 2.0, 52, 32).adjusted(1, 1, -1, -1);
    const bool on = isChecked();
    // Right-to-left mirrors the switch: on puts the thumb at the left, off at the right.
    const bool trailing = on != (layoutDirection() == Qt::RightToLeft);
    painter.setOpacity(isEnabled() ? 1.0 : 0.38);

    if (on) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(accent);
    } else {
        QColor border = outline;
        border.setAlphaF(0.6);
        painter.setPen(QPen(border, 2));
        painter.setBrush(colors.color(QPalette::Base));
    }
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);

    const qreal thumb = on ? 24 : 16;
    const qreal centerX = trailing ? track.right() - track.height() / 2 : track.left() + track.height() / 2;
    const QRectF knob(centerX - thumb / 2, track.center().y() - thumb / 2, thumb, thumb);
    painter.setPen(Qt::NoPen);
    if (on) {
        painter.setBrush(colors.color(QPalette::HighlightedText));
    } else {
        QColor idle = outline;
        idle.setAlphaF(0.6);
        painter.setBrush(idle);
    }
    painter.drawEllipse(knob);

    if (hasFocus()) {
        // Solid, and at a control's contrast: the keyboard's place must show.
        painter.setOpacity(1.0);
        // The ring lies outside the track, on the parent's background, so its contrast is measured
        // against that.
        const QWidget *under = parentWidget() ? parentWidget() : this;
        painter.setPen(
            QPen(Contrast::readable(accent, under->palette().color(under->backgroundRole()), Contrast::control), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-2, -2, 2, 2), track.height() / 2 + 2, track.height() / 2 + 2);
    }
}
