#include "ui/common/material_icons.h"

#include <QFile>
#include <QFontDatabase>
#include <QHash>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>

static void initAssetResources()
{
    Q_INIT_RESOURCE(assets);
}

namespace {

const QHash<QString, char32_t> &codepoints()
{
    static const QHash<QString, char32_t> map = [] {
        QHash<QString, char32_t> m;
        initAssetResources();
        QFile file(QStringLiteral(":/fonts/codepoints.scss"));
        if (!file.open(QIODevice::ReadOnly))
            return m;
        static const QRegularExpression entry(QStringLiteral("\"([a-z0-9_]+)\":\\s*([0-9a-f]+)"));
        const QString text = QString::fromUtf8(file.readAll());
        for (auto it = entry.globalMatch(text); it.hasNext();) {
            const auto match = it.next();
            m.insert(match.captured(1), char32_t(match.captured(2).toUInt(nullptr, 16)));
        }
        return m;
    }();
    return map;
}

} // namespace

namespace MaterialIcons {

QString family()
{
    static const QString name = [] {
        initAssetResources();
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        return families.isEmpty() ? QStringLiteral("Material Icons") : families.first();
    }();
    return name;
}

QFont font(int pixelSize)
{
    QFont f(family());
    f.setPixelSize(pixelSize);
    f.setStyleStrategy(QFont::NoFontMerging);
    return f;
}

QString glyph(const QString &name)
{
    const auto found = codepoints().constFind(name);
    if (found == codepoints().cend())
        return {};
    const char32_t cp = *found;
    return QString::fromUcs4(&cp, 1);
}

QIcon icon(const QString &name, const QColor &color, int pixelSize)
{
    const qreal scale = 2.0; // sharp on high-density screens too
    QPixmap pixmap(QSize(pixelSize, pixelSize) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font(pixelSize));
    painter.setPen(color);
    painter.drawText(QRect(0, 0, pixelSize, pixelSize), Qt::AlignCenter, glyph(name));
    painter.end();
    return QIcon(pixmap);
}

} // namespace MaterialIcons
