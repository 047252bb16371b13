#pragma once

#include <QProxyStyle>

// The application's style: Fusion, with a focus ring that can be seen. Fusion marks the
// keyboard's place with a faint tint; here every control that takes the keyboard shows a
// solid ring in the accent colour, at a control's contrast against what it stands on, once
// the keyboard has been used in the window.
class AppStyle final : public QProxyStyle
{
    Q_OBJECT

public:
    AppStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
        const QWidget *widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
        const QWidget *widget = nullptr) const override;

    // The ring around `rect`, two pixels wide, on `background`.
    static void paintFocusRing(QPainter &painter, const QRect &rect, const QPalette &palette, const QColor &background);
    // Makes this the application's style unless it is already.
    static void install();
};
