#include "ui/settings/firmware_cache_row.h"

#include "korvel/korvel_update_cache.h"
#include "ui/common/app_context.h"
#include "ui/common/material_icons.h"
#include "ui/settings/outlined_field.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

FirmwareCacheRow::Texts FirmwareCacheRow::texts(const QString &languageCode)
{
    if (languageCode == u"ru")
        return { QStringLiteral("Кэш прошивок"), QStringLiteral("Очистить кэш прошивок"),
            QStringLiteral("Размер: %1") };
    if (languageCode == u"fa") {
        return { QStringLiteral("حافظهٔ نهان فریم‌ور"),
            QStringLiteral("پاک کردن حافظهٔ نهان فریم‌ور"), QStringLiteral("اندازه: %1") };
    }
    if (languageCode == u"zh")
        return { QStringLiteral("固件缓存"), QStringLiteral("清除固件缓存"), QStringLiteral("大小：%1") };
    if (languageCode == u"es") {
        return { QStringLiteral("Caché de firmware"), QStringLiteral("Vaciar la caché de firmware"),
            QStringLiteral("Tamaño: %1") };
    }
    return { QStringLiteral("Firmware cache"), QStringLiteral("Clear firmware cache"), QStringLiteral("Size: %1") };
}

FirmwareCacheRow::FirmwareCacheRow(AppContext &context, KorvelUpdateCache &cache, QWidget *parent)
    : QWidget(parent)
    , _context(context)
    , _cache(cache)
{
    setObjectName(QStringLiteral("firmware_cache"));
    auto *row = new QWidget;
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    _size = new QLabel(row);
    _size->setObjectName(QStringLiteral("firmware_cache_size"));
    _size->setTextFormat(Qt::PlainText);
    _size->setWordWrap(true);
    _clear = new QPushButton(row);
    _clear->setObjectName(QStringLiteral("clear_firmware_cache"));
    _clear->setCursor(Qt::PointingHandCursor);
    line->addWidget(_size, 1);
    line->addWidget(_clear, 0, Qt::AlignVCenter);

    _field = new OutlinedField(QStringLiteral("sd_storage"), row, this);
    _field->setObjectName(QStringLiteral("firmware_cache_field"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_field);

    connect(_clear, &QPushButton::clicked, this, &FirmwareCacheRow::clearCache);
    connect(&_context, &AppContext::languageChanged, this, &FirmwareCacheRow::retranslate);
    styleButton();
    retranslate();
}

void FirmwareCacheRow::refresh()
{
    const QString code = _context.localizations().languageCode();
    const QString size = QLocale(code).formattedDataSize(_cache.storedBytes(), 1, QLocale::DataSizeIecFormat);
    _size->setText(texts(code).size.arg(size));
}

void FirmwareCacheRow::clearCache()
{
    const KorvelUpdateCache::ClearResult result = _cache.clear();
    // The cache's own texts (English, like every log record) explain a failure.
    _field->setMessage(result.error);
    refresh();
    Q_EMIT cleared();
}

void FirmwareCacheRow::retranslate()
{
    const Texts words = texts(_context.localizations().languageCode());
    _field->setLabel(words.title);
    _clear->setText(words.clear);
    refresh();
}

void FirmwareCacheRow::styleButton()
{
    const QColor accent = palette().color(QPalette::Highlight);
    _clear->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1;"
                                         " border-radius: 18px; padding: 8px 18px; }"
                                         "QPushButton:hover { background: rgba(%2,%3,%4,0.08); }")
                              .arg(accent.name())
                              .arg(accent.red())
                              .arg(accent.green())
                              .arg(accent.blue()));
    _clear->setIcon(MaterialIcons::icon(QStringLiteral("delete_sweep"), accent, 20));
    _clear->setIconSize(QSize(20, 20));
}

void FirmwareCacheRow::showEvent(QShowEvent *event)
{
    refresh();
    QWidget::showEvent(event);
}

void FirmwareCacheRow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        styleButton();
    QWidget::changeEvent(event);
}
