#include "shell_test_support.h"

#include <QLabel>
#include <QPushButton>

#include <QApplication>
#include <QFontMetrics>

class TestBexaLanguage : public QObject
{
    Q_OBJECT

    // Picks a language through the drawer's dialog, as a user does.
    static void chooseLanguage(Bexa &root, const QString &code)
    {
        if (!root.scaffold().isDrawerOpen())
            openDrawer(root);
        click(root, u"drawerLanguage"_qs);
        OverlayDialog *dialog = openDialog(root, u"languageDialog"_qs);
        QVERIFY(dialog);
        click(*dialog, u"language_"_qs + code);
        QVERIFY(!openDialog(root, u"languageDialog"_qs));
    }

private Q_SLOTS:
    void dialogOffersFiveFixedLabels()
    {
        ShellFixture fixture;
        auto root = fixture.start();
        openDrawer(*root);
        click(*root, u"drawerLanguage"_qs);
        OverlayDialog *dialog = openDialog(*root, u"languageDialog"_qs);
        QVERIFY(dialog);
        QCOMPARE(text(*dialog, u"dialogTitle"_qs), u"Select Language"_qs);
        const QList<QPair<QString, QString>> labels = {
            { u"en"_qs, u"English"_qs },
            { u"ru"_qs, u"Русский"_qs },
            { u"fa"_qs, u"فارسی"_qs },
            { u"zh"_qs, u"中國人"_qs },
            { u"es"_qs, u"Española"_qs },
        };
        int previousY = -1;
        for (const auto &[code, label] : labels) {
            QAbstractButton *entry = child<QAbstractButton>(*dialog, u"language_"_qs + code);
            QVERIFY(entry);
            QCOMPARE(entry->text(), label);
            QVERIFY(entry->y() > previousY); // one column, in this order
            previousY = entry->y();
        }
        // Over the open drawer; a click outside closes it without a change.
        QVERIFY(root->scaffold().isDrawerOpen());
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
        QVERIFY(!openDialog(*root, u"languageDialog"_qs));
        QCOMPARE(root->languageCode(), u"en"_qs);
        QVERIFY(root->scaffold().isDrawerOpen());
        QVERIFY(fixture.storedText().isEmpty());
        QCOMPARE(navigationRecords(),
            (QStringList { u"push / ()"_qs, u"push languageDialog (/)"_qs, u"pop languageDialog (/)"_qs }));
    }

    void choiceAppliesAtOnceAndPersists_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("changeLanguage");
        QTest::addColumn<Qt::LayoutDirection>("direction");
        QTest::newRow("ru") << u"ru"_qs << u"Korvel Онлайн Апдейтер"_qs << u"Изменить язык"_qs << Qt::LeftToRight;
        QTest::newRow("fa") << u"fa"_qs << u"نرم افزار آپدیت خودکار Korvel"_qs << u"تغییر زبان"_qs << Qt::RightToLeft;
        QTest::newRow("zh") << u"zh"_qs << u"Korvel Online Updater"_qs << u"切换语言"_qs << Qt::LeftToRight;
        QTest::newRow("es") << u"es"_qs << u"Korvel Online Updater"_qs << u"Cambiar idioma"_qs << Qt::LeftToRight;
    }
    void choiceAppliesAtOnceAndPersists()
    {
        QFETCH(QString, code);
        QFETCH(QString, title);
        QFETCH(QString, changeLanguage);
        QFETCH(Qt::LayoutDirection, direction);
        ShellFixture fixture;
        {
            auto root = fixture.start();
            chooseLanguage(*root, code);
            // At once, the open drawer included.
            QCOMPARE(root->languageCode(), code);
            QVERIFY(root->scaffold().isDrawerOpen());
            QCOMPARE(text(*root, u"appTitle"_qs), title);
            QCOMPARE(text(*root, u"drawerLanguage"_qs), changeLanguage);
            QCOMPARE(text(*root, u"drawerFooter"_qs), u"App Version: 0.0.25"_qs);
            QCOMPARE(root->layoutDirection(), direction);
            QCOMPARE(fixture.storedText(), "[General]\nlanguage=" + code.toUtf8() + "\n");
        }

        // A restart opens in English and switches once the store has answered.
        EventLog::instance().clear();
        Bexa root(fixture.settingsFile());
        QSignalSpy loaded(&root, &Bexa::savedLanguageLoaded);
        root.show();
        QCOMPARE(text(root, u"appTitle"_qs), u"Korvel Online Updater"_qs);
        QCOMPARE(text(root, u"drawerLanguage"_qs), u"Change Language"_qs);
        QCOMPARE(root.layoutDirection(), Qt::LeftToRight);
        QVERIFY(loaded.wait(5000));
        QCOMPARE(root.languageCode(), code);
        QCOMPARE(text(root, u"drawerLanguage"_qs), changeLanguage);
        QCOMPARE(root.layoutDirection(), direction);
        QCOMPARE(messageRecords().first(), u"info: Application started."_qs);
    }

    void unsupportedStoredLanguageShowsEnglish()
    {
        ShellFixture fixture;
        fixture.storeLanguage(u"de"_qs);
        Bexa root(fixture.settingsFile());
        QSignalSpy loaded(&root, &Bexa::savedLanguageLoaded);
        root.show();
        QVERIFY(loaded.wait(5000));
        QCOMPARE(root.requestedLanguage(), u"de"_qs);
        QCOMPARE(root.languageCode(), u"en"_qs);
        QCOMPARE(text(root, u"appTitle"_qs), u"Korvel Online Updater"_qs);
        QCOMPARE(root.layoutDirection(), Qt::LeftToRight);

        // The dialog still offers the five; a choice overwrites the stored "de".
        chooseLanguage(root, u"es"_qs);
        QCOMPARE(root.languageCode(), u"es"_qs);
        QCOMPARE(fixture.storedText(), QByteArray("[General]\nlanguage=es\n"));
    }

    void sameLanguageAgainChangesNothingVisible()
    {
        ShellFixture fixture;
        auto root = fixture.start();
        chooseLanguage(*root, u"ru"_qs);
        const QString title = text(*root, u"appTitle"_qs);
        const QPointer<QWidget> page = root->scaffold().currentPage();
        chooseLanguage(*root, u"ru"_qs);
        QCOMPARE(text(*root, u"appTitle"_qs), title);
        QCOMPARE(root->scaffold().currentPage(), page.data());
        QCOMPARE(fixture.storedText(), QByteArray("[General]\nlanguage=ru\n"));
    }

    // Qt's own control texts follow the language where Qt ships them.
    void qtStandardTexts_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("translated");
        QTest::newRow("en") << u"en"_qs << false;
        QTest::newRow("ru") << u"ru"_qs << true;
        QTest::newRow("fa") << u"fa"_qs << true;
        QTest::newRow("zh") << u"zh"_qs << true;
        QTest::newRow("es") << u"es"_qs << true;
    }
    void qtStandardTexts()
    {
        QFETCH(QString, code);
        QFETCH(bool, translated);
        ShellFixture fixture;
        auto root = fixture.start();
        chooseLanguage(*root, code);
        const QString cancel = QCoreApplication::translate("QPlatformTheme", "Cancel");
        QCOMPARE(cancel != u"Cancel"_qs, translated);
    }

    // In a Persian window: the English event log page keeps "Save…" reading left to right (as
    // it would in an English window), and the diagnostics page's field labels stand on the
    // right, over the start of their fields.
    void rightToLeftWindowKeepsEachPageInItsDirection()
    {
        ShellFixture fixture;
        fixture.storeLanguage(u"fa"_qs);
        auto root = fixture.start();
        QTRY_COMPARE(root->layoutDirection(), Qt::RightToLeft);
        click(*root, u"destination3"_qs);
        auto *save = child<QPushButton>(*root, u"eventLogSave"_qs);
        QVERIFY(save);
        QCOMPARE(save->layoutDirection(), Qt::LeftToRight);
        const QImage inPersian = save->grab().toImage();
        QApplication::setLayoutDirection(Qt::LeftToRight);
        const QImage asInEnglish = save->grab().toImage();
        QApplication::setLayoutDirection(Qt::RightToLeft);
        QCOMPARE(inPersian, asInEnglish);

        click(*root, u"destination2"_qs);
        auto *field = child(*root, u"poolAddress"_qs);
        QVERIFY(field);
        QLabel *label = nullptr;
        for (QLabel *candidate : root->findChildren<QLabel *>()) {
            if (candidate->buddy() == field)
                label = candidate;
        }
        QVERIFY(label);
        // Where the label's ink is: the columns that hold text.
        const QImage image = label->grab().toImage();
        const QColor background = image.pixelColor(image.width() / 2, 0);
        int leftmost = image.width(), rightmost = -1;
        for (int x = 0; x < image.width(); ++x) {
            for (int y = 0; y < image.height(); ++y) {
                if (image.pixelColor(x, y) != background) {
                    leftmost = std::min(leftmost, x);
                    rightmost = std::max(rightmost, x);
                }
            }
        }
        QVERIFY(rightmost >= 0);
        QVERIFY2(leftmost > image.width() / 2 && rightmost > image.width() - 12,
            qPrintable(u"ink from %1 to %2 of %3"_qs.arg(leftmost).arg(rightmost).arg(image.width())));
    }

    void persianAndChineseGlyphsAreAvailable()
    {
        ShellFixture fixture;
        auto root = fixture.start();
        const QFontMetrics metrics(root->font());
        for (const char32_t c : { U'خ', U'ک', U'\u200C', U'首', U'礦', U'Ж' })
            QVERIFY2(metrics.inFontUcs4(c), qPrintable(QString::number(uint(c), 16)));
    }
};

QTEST_MAIN(TestBexaLanguage)
#include "test_bexa_language.moc"
