// The settings page's firmware cache row, driven as a user would: it shows the cache's size,
// and the button (clicked, or pressed with the keyboard) empties the cache.

#include "task_outcome.h"

#include "korvel/korvel_update_cache.h"
#include "ui/app/app_theme.h"
#include "ui/common/app_context.h"
#include "ui/settings/firmware_cache_row.h"
#include "ui/settings/outlined_field.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

class TestFirmwareCacheRow : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<KorvelUpdateCache> _cache;
    std::unique_ptr<AppContext> _context;

    KorvelUpdateCache::Config config() const
    {
        KorvelUpdateCache::Config c;
        c.indexPath = _dir->filePath(u"data/korvelupdatecache.json"_s);
        c.storeDir = _dir->filePath(u"cache/korvelupdatecache"_s);
        c.cleanupDelay = std::chrono::hours(1);
        return c;
    }

    // Files in the cache's folder as a download would leave them (the row only reads sizes).
    void store(const QString &name, qint64 size)
    {
        QDir().mkpath(config().storeDir);
        QFile file(QDir(config().storeDir).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(size));
    }

    std::unique_ptr<FirmwareCacheRow> openRow()
    {
        auto row = std::make_unique<FirmwareCacheRow>(*_context, *_cache);
        row->resize(640, row->sizeHint().height());
        row->show();
        QApplication::setActiveWindow(row.get());
        if (!QTest::qWaitForWindowActive(row.get()))
            qWarning("the row did not become active");
        return row;
    }

private Q_SLOTS:
    void init()
    {
        QTest::failOnWarning(QRegularExpression(u"^(?!This plugin does not support propagateSizeHints)"_s));
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        _cache = std::make_unique<KorvelUpdateCache>(config());
        _context = std::make_unique<AppContext>();
    }

    void cleanup()
    {
        _context.reset();
        _cache.reset();
        _dir.reset();
    }

    void showsTheSizeAndClears_data()
    {
        QTest::addColumn<bool>("keyboard");
        QTest::newRow("click") << false;
        QTest::newRow("space on the focused button") << true;
    }

    void showsTheSizeAndClears()
    {
        QFETCH(bool, keyboard);
        store(u"a.bin"_s, 3 * 1024 * 1024);
        store(u"b.bin"_s, 1024 * 1024 / 2);
        const auto row = openRow();
        QCOMPARE(row->sizeLabel()->text(), u"Size: 3.5 MiB"_s);
        QCOMPARE(row->clearButton()->text(), u"Clear firmware cache"_s);
        QCOMPARE(row->findChild<OutlinedField *>()->label(), u"Firmware cache"_s);

        QSignalSpy cleared(row.get(), &FirmwareCacheRow::cleared);
        if (keyboard) {
            row->clearButton()->setFocus(Qt::TabFocusReason);
            QTest::keyClick(row->clearButton(), Qt::Key_Space);
        } else {
            QTest::mouseClick(row->clearButton(), Qt::LeftButton);
        }
        QCOMPARE(cleared.count(), 1);
        QCOMPARE(QDir(config().storeDir).entryList(QDir::Files), QStringList());
        QCOMPARE(row->sizeLabel()->text(), u"Size: 0 bytes"_s);
        QVERIFY(row->findChild<OutlinedField *>()->message().isEmpty());
        // The button stays where it was, ready for the next press.
        QVERIFY(row->clearButton()->isEnabled());
    }

    void sizeFollowsTheCacheWhenShownAgain()
    {
        const auto row = openRow();
        QCOMPARE(row->sizeLabel()->text(), u"Size: 0 bytes"_s);
        row->hide();
        store(u"c.bin"_s, 2048);
        row->show();
        QCOMPARE(row->sizeLabel()->text(), u"Size: 2.0 KiB"_s);
    }

    void persianTextsRightToLeft()
    {
        store(u"a.bin"_s, 1024 * 1024);
        const auto row = openRow();
        _context->setLanguage(u"fa"_s);
        row->setLayoutDirection(Qt::RightToLeft); // as the page does for its whole form
        QCOMPARE(row->clearButton()->text(), FirmwareCacheRow::texts(u"fa"_s).clear);
        QVERIFY(row->sizeLabel()->text().startsWith(u"اندازه: "_s));
        // The button sits at the leading edge's opposite side: left in a right-to-left row.
        QTRY_VERIFY(row->clearButton()->mapTo(row.get(), QPoint(0, 0)).x()
            < row->sizeLabel()->mapTo(row.get(), QPoint(0, 0)).x());
        const QFontMetrics metrics(row->clearButton()->font());
        for (const QChar c : row->clearButton()->text())
            QVERIFY2(metrics.inFontUcs4(c.unicode()) || c == u' ' || c.unicode() == 0x200c, qPrintable(QString(c)));
    }

    void everyLanguageHasItsTexts()
    {
        for (const QString &code : AppLocalizations::supportedLanguages()) {
            const FirmwareCacheRow::Texts words = FirmwareCacheRow::texts(code);
            QVERIFY(!words.title.isEmpty() && !words.clear.isEmpty());
            QVERIFY2(words.size.contains(u"%1"_s), qPrintable(code));
            if (code != u"en")
                QVERIFY(words.clear != FirmwareCacheRow::texts(u"en"_s).clear);
        }
    }

    // With BEXA_SCREENSHOTS=<folder>: the row light, dark and Persian.
    void screenshots()
    {
        const QString folder = qEnvironmentVariable("BEXA_SCREENSHOTS");
        if (folder.isEmpty())
            QSKIP("set BEXA_SCREENSHOTS to a folder to write the screenshots");
        QVERIFY(QDir().mkpath(folder));
        store(u"a.bin"_s, 64 * 1024 * 1024);
        const auto shoot = [&](const QString &name, bool dark, const QString &language) {
            _context->setLanguage(language);
            QApplication::setPalette(AppTheme::palette(dark));
            const auto row = openRow();
            row->setPalette(AppTheme::palette(dark));
            row->setLayoutDirection(language == u"fa" ? Qt::RightToLeft : Qt::LeftToRight);
            row->setAutoFillBackground(true);
            QTest::qWait(50);
            QVERIFY(row->grab().save(folder + u'/' + name + u".png"_s));
        };
        shoot(u"firmware-cache-light"_s, false, u"en"_s);
        shoot(u"firmware-cache-dark"_s, true, u"en"_s);
        shoot(u"firmware-cache-persian"_s, false, u"fa"_s);
        QApplication::setPalette(AppTheme::palette(false));
    }
};

QTEST_MAIN(TestFirmwareCacheRow)
#include "test_firmware_cache_row.moc"
