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

void AppStyle::drawPrimitive(
    PrimitiveElement element, const QStyleOption *option, QPainter *painter, const QWidget *widget) const
{
    if (element == PE_FrameFocusRect) {
        // As Fusion: only once the keyboard has moved the focus in this window.
        if (option->state.testFlag(State_KeyboardFocusChange)) {
            const QWidget *under = widget && widget->parentWidget() ? widget->parentWidget() : widget;
            const QColor background
                = under ? under->palette().color(under->backgroundRole()) : option->palette.color(QPalette::Window);
            paintFocusRing(*painter, option->rect, option->palette, background);
        }
        return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
}
