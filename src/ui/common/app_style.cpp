#include "ui/common/app_style.h"

#include "ui/common/contrast.h"

#include <QApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>

AppStyle::AppStyle()
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{
    setObjectName(QStringLiteral("bexaStyle"));
}

void AppStyle::install()
{
    if (!qobject_cast<AppStyle *>(QApplication::style()))
        QApplication::setStyle(new AppStyle);
}

void AppStyle::paintFocusRing(QPainter &painter, const QRect &rect, const QPalette &palette, const QColor &background)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Contrast::readable(palette.color(QPalette::Highlight), background, Contrast::control), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect).adjusted(1, 1, -1, -1), 3, 3);
    painter.restore();
}

namespace
{

QColor backgroundUnder(const QWidget *widget, const QStyleOption *option)
{
    const QWidget *under = widget && widget->parentWidget() ? widget->parentWidget() : widget;
    return under ? under->palette().color(under->backgroundRole()) : option->palette.color(QPalette::Window);
}

bool keyboardFocus(const QStyleOption *option)
{
    // As Fusion: only once the keyboard has moved the focus in this window.
    return option->state.testFlag(QStyle::State_HasFocus) && option->state.testFlag(QStyle::State_KeyboardFocusChange);
}

} // namespace

void AppStyle::drawControl(
    ControlElement element, const QStyleOption *option, QPainter *painter, const QWidget *widget) const
{
    if (element == CE_PushButtonLabel || element == CE_CheckBoxLabel || element == CE_RadioButtonLabel
        || element == CE_ToolButtonLabel) {
        // A label reads in its control's direction, not the application's: "Save…" on a
        // left-to-right page of a Persian window must not become "…Save".
        painter->save();
        painter->setLayoutDirection(option->direction);
        QProxyStyle::drawControl(element, option, painter, widget);
        painter->restore();
        return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
    // Fusion marks a focused push button with a faint outline only.
    if (element == CE_PushButton && keyboardFocus(option))
        paintFocusRing(*painter, option->rect, option->palette, backgroundUnder(widget, option));
}

void AppStyle::drawPrimitive(
    PrimitiveElement element, const QStyleOption *option, QPainter *painter, const QWidget *widget) const
{
    if (element == PE_FrameFocusRect) {
        if (option->state.testFlag(State_KeyboardFocusChange))
            paintFocusRing(*painter, option->rect, option->palette, backgroundUnder(widget, option));
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}
