#include "shell_test_support.h"

#include <QDir>

// Writes pictures of the window for people to look at, into the folder named by the
// environment variable BEXA_SCREENSHOTS (tools/screenshots/make-screenshots sets it).
// Without it every case is skipped.
class TestShellScreenshots : public QObject
{
    Q_OBJECT

    QString _folder;

    // Lets the drawer slide and the theme fade finish, then saves the window.
    void save(Bexa &root, const QString &name)
    {
        QTest::mouseMove(&root, QPoint(root.width() / 2, root.height() - 120)); // no hover highlight
        QTest::qWait(350);
        const QString path = QDir(_folder).filePath(u"shell-"_qs + name + u".png"_qs);
        QVERIFY2(root.grab().save(path), qPrintable(path));
    }

    static void chooseLanguage(Bexa &root, const QString &code, bool leaveDrawerOpen)
    {
        openDrawer(root);
        click(root, u"drawerLanguage"_qs);
        click(*openDialog(root, u"languageDialog"_qs), u"language_"_qs + code);
        if (!leaveDrawerOpen) {
            QTest::mouseClick(child(root, u"drawerScrim"_qs), Qt::LeftButton, {},
                QPoint(root.width() / 2 + (code == u"fa" ? -200 : 200), root.height() / 2));
            QTRY_VERIFY(!drawerShown(root));
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        _folder = qEnvironmentVariable("BEXA_SCREENSHOTS");
        if (_folder.isEmpty())
            QSKIP("set BEXA_SCREENSHOTS to a folder to write screenshots");
        QVERIFY(QDir().mkpath(_folder));
    }

    void mainWindow()
    {
        ShellFixture fixture;
        auto root = fixture.start();
        save(*root, u"main-light"_qs);
        click(*root, u"themeButton"_qs);
        save(*root, u"main-dark"_qs);
        click(*root, u"destination3"_qs);
        save(*root, u"event-log-in-dark-window"_qs);
    }

    void drawerAndLanguageDialog()
    {
        ShellFixture fixture;
        auto root = fixture.start();
        openDrawer(*root);
        save(*root, u"drawer-open"_qs);
        click(*root, u"drawerLanguage"_qs);
        save(*root, u"language-dialog-over-drawer"_qs);
        click(*openDialog(*root, u"languageDialog"_qs), u"language_fa"_qs);
        save(*root, u"drawer-persian"_qs);
        QTest::mouseClick(child(*root, u"drawerScrim"_qs), Qt::LeftButton, {}, QPoint(20, root->height() / 2));
        QTRY_VERIFY(!drawerShown(*root));
        save(*root, u"main-persian"_qs);
        click(*root, u"themeButton"_qs);
        save(*root, u"main-persian-dark"_qs);
    }

    // Every page of the Persian window, for its right-to-left layout.
    void persianPages()
    {
        ShellFixture fixture;
        fixture.storeLanguage(u"fa"_qs);
        auto root = fixture.start();
        QTRY_COMPARE(root->layoutDirection(), Qt::RightToLeft);
        for (int page = 1; page <= 3; ++page) {
            click(*root, u"destination%1"_qs.arg(page));
            save(*root, u"persian-page-%1"_qs.arg(page));
        }
    }

    void otherLanguages_data()
    {
        QTest::addColumn<QString>("code");
        QTest::newRow("zh") << u"zh"_qs;
        QTest::newRow("ru") << u"ru"_qs;
        QTest::newRow("es") << u"es"_qs;
    }
    void otherLanguages()
    {
        QFETCH(QString, code);
        ShellFixture fixture;
        auto root = fixture.start();
        chooseLanguage(*root, code, true);
        save(*root, u"drawer-"_qs + code);
    }

    void updateDialogs()
    {
        ShellFixture fixture;
        fixture.server.respond(200, R"({"version":"0.0.24"})");
        {
            auto root = fixture.start();
            QVERIFY(openDialog(*root, u"updateAvailableDialog"_qs));
            save(*root, u"update-available"_qs);
        }
        {
            fixture.storeLanguage(u"ru"_qs);
            auto root = fixture.start();
            QTRY_COMPARE(root->languageCode(), u"ru"_qs);
            click(*root, u"themeButton"_qs);
            save(*root, u"update-available-russian-dark"_qs);
        }
        fixture.storeLanguage(u"en"_qs);
        fixture.server.respond(200, R"({"version":"0.0.25"})");
        auto root = fixture.start();
        openDrawer(*root);
        click(*root, u"drawerUpdate"_qs);
        QTRY_VERIFY(openDialog(*root, u"noUpdateAvailableDialog"_qs));
        save(*root, u"no-update"_qs);
    }
};

QTEST_MAIN(TestShellScreenshots)
#include "test_shell_screenshots.moc"
