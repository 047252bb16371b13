#include "ui/app/app_theme.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

#include <memory>

namespace AppTheme
{

QPalette lightPalette()
{
    static const QPalette palette = [] {
        const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        QPalette p = fusion->standardPalette();
        // Every role set explicitly: a widget given this palette keeps it whatever the
        // application palette becomes.
        p.setResolveMask(~QPalette::ResolveMask(0));
        return p;
    }();
    return palette;
}

QPalette darkPalette()
{
    static const QPalette palette = [] {
        QPalette p;
        const QColor window(0x30, 0x30, 0x30);
        const QColor base(0x21, 0x21, 0x21);
        const QColor text(0xee, 0xee, 0xee);
        const QColor disabledText(0x80, 0x80, 0x80);
        p.setColor(QPalette::Window, window);
        p.setColor(QPalette::WindowText, text);
        p.setColor(QPalette::Base, base);
        p.setColor(QPalette::AlternateBase, QColor(0x2a, 0x2a, 0x2a));
        p.setColor(QPalette::ToolTipBase, QColor(0x42, 0x42, 0x42));
        p.setColor(QPalette::ToolTipText, text);
        p.setColor(QPalette::PlaceholderText, QColor(0x9e, 0x9e, 0x9e));
        p.setColor(QPalette::Text, text);
        p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
        p.setColor(QPalette::ButtonText, text);
        p.setColor(QPalette::BrightText, QColor(0xff, 0x8a, 0x80));
        p.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4a));
        p.setColor(QPalette::Midlight, QColor(0x40, 0x40, 0x40));
        p.setColor(QPalette::Mid, QColor(0x28, 0x28, 0x28));
        p.setColor(QPalette::Dark, QColor(0x1c, 0x1c, 0x1c));
        p.setColor(QPalette::Shadow, QColor(0x0a, 0x0a, 0x0a));
        p.setColor(QPalette::Highlight, QColor(0x64, 0xb5, 0xf6));
        p.setColor(QPalette::HighlightedText, QColor(0x10, 0x10, 0x10));
        p.setColor(QPalette::Link, QColor(0x64, 0xb5, 0xf6));
        p.setColor(QPalette::LinkVisited, QColor(0xba, 0x68, 0xc8));
        for (const auto role : { QPalette::WindowText, QPalette::Text, QPalette::ButtonText })
            p.setColor(QPalette::Disabled, role, disabledText);
        p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x50, 0x50, 0x50));
        p.setResolveMask(~QPalette::ResolveMask(0));
        return p;
    }();
    return palette;
}

QPalette palette(bool dark)
{
    return dark ? darkPalette() : lightPalette();
}

void crossFade(QWidget *window, std::chrono::milliseconds duration)
{
    if (!window->isVisible() || duration.count() <= 0)
        return;
    auto *snapshot = new QLabel(window);
    snapshot->setObjectName(QStringLiteral("themeCrossFade"));
    snapshot->setAttribute(Qt::WA_TransparentForMouseEvents);
    snapshot->setPixmap(window->grab());
    snapshot->setGeometry(window->rect());
    auto *opacity = new QGraphicsOpacityEffect(snapshot);
    snapshot->setGraphicsEffect(opacity);
    snapshot->show();
    snapshot->raise();
    auto *fade = new QPropertyAnimation(opacity, "opacity", snapshot);
    fade->setDuration(int(duration.count()));
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    fade->setEasingCurve(QEasingCurve::InOutQuad);
    QObject::connect(fade, &QPropertyAnimation::finished, snapshot, &QObject::deleteLater);
    fade->start();
}

} // namespace AppTheme
