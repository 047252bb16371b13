#include "shell_test_support.h"

#include <QDesktopServices>
#include <QPushButton>
#include <QTcpServer>

namespace
{

// The records the start-up and the version check make; pages shown meanwhile add their own.
QStringList checkRecords()
{
    QStringList records = messageRecords();
    records.removeIf([](const QString &record) {
        for (const char *prefix : { "info: Application started.", "info: Checked For Update Manually",
                 "info: Response ", "error: Error checking for updates: " }) {
            if (record.startsWith(QLatin1String(prefix)))
                return false;
        }
        return true;
    });
    return records;
}

} // namespace

class TestBexaUpdateCheck : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    // Stands in for the browser: the address the application asked to open.
    void openUrl(const QUrl &url) { _opened.append(url); }

private:
    QList<QUrl> _opened;

    static void checkFromDrawer(Bexa &root)
    {
        QSignalSpy checked(&root, &Bexa::updateCheckFinished);
        openDrawer(root);
        click(root, u"drawerUpdate"_qs);
        QVERIFY(!root.scaffold().isDrawerOpen()); // closes at once, without waiting
        QVERIFY(checked.wait(10000));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QDesktopServices::setUrlHandler(u"http"_qs, this, "openUrl");
        QDesktopServices::setUrlHandler(u"https"_qs, this, "openUrl");
    }
    void init() { _opened.clear(); }
    void cleanupTestCase()
    {
        QDesktopServices::unsetUrlHandler(u"http"_qs);
        QDesktopServices::unsetUrlHandler(u"https"_qs);
    }

    // Which dialog each answer opens, at start and from the drawer.
    void dialogs_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("atStart"); // route of the dialog, or empty
        QTest::addColumn<QString>("fromDrawer"); // route of the dialog, or empty
        QTest::addColumn<QStringList>("records"); // message records of one check
        QTest::addColumn<QString>("latest");

        const QString same = uR"({"version":"0.0.25"})"_qs;
        QTest::newRow("same version") << 200 << same.toUtf8() << QString() << u"noUpdateAvailableDialog"_qs
                                      << QStringList { u"info: Response code: 200"_qs,
                                             u"info: Response body: "_qs + same }
                                      << u"0.0.25"_qs;
        QTest::newRow("older version") << 200 << QByteArray(R"({"version":"0.0.24"})") << u"updateAvailableDialog"_qs
                                       << u"updateAvailableDialog"_qs
                                       << QStringList { u"info: Response code: 200"_qs,
                                              u"info: Response body: {\"version\":\"0.0.24\"}"_qs }
                                       << u"0.0.24"_qs;
        QTest::newRow("404") << 404 << QByteArray("missing") << QString() << QString()
                             << QStringList { u"info: Response code: 404"_qs, u"info: Response body: missing"_qs }
                             << QString();
        QTest::newRow("number 26") << 200 << QByteArray(R"({"version":26})") << QString() << QString()
                                   << QStringList { u"info: Response code: 200"_qs,
                                          u"info: Response body: {\"version\":26}"_qs,
                                          u"error: Error checking for updates: Exception: the version "
                                          "answer has no text member \"version\""_qs }
                                   << QString();
    }
    void dialogs()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, atStart);
        QFETCH(QString, fromDrawer);
        QFETCH(QStringList, records);
        QFETCH(QString, latest);

        ShellFixture fixture;
        fixture.server.respond(status, body);
        auto root = fixture.start();
        QCOMPARE(checkRecords(), QStringList { u"info: Application started."_qs } + records);
        QCOMPARE(root->latestVersion(), latest);
        QCOMPARE(openDialogCount(*root), atStart.isEmpty() ? 0 : 1);
        if (!atStart.isEmpty()) {
            QVERIFY(openDialog(*root, atStart));
            QTest::keyClick(openDialog(*root, atStart), Qt::Key_Escape);
            QCOMPARE(openDialogCount(*root), 0);
        }

        EventLog::instance().clear();
        checkFromDrawer(*root);
        QCOMPARE(checkRecords(), QStringList { u"info: Checked For Update Manually"_qs } + records);
        QCOMPARE(openDialogCount(*root), fromDrawer.isEmpty() ? 0 : 1);
        if (!fromDrawer.isEmpty())
            QVERIFY(openDialog(*root, fromDrawer));
        QCOMPARE(fixture.server.requestCount(), 2);
        QVERIFY(_opened.isEmpty());
    }

    void noUpdateDialogTextsAndOk()
    {
        ShellFixture fixture;
        auto root = fixture.start();
        checkFromDrawer(*root);
        OverlayDialog *dialog = openDialog(*root, u"noUpdateAvailableDialog"_qs);
        QVERIFY(dialog);
        QCOMPARE(text(*dialog, u"dialogTitle"_qs), u"No Update Available"_qs);
        QCOMPARE(text(*dialog, u"dialogMessage"_qs), u"You are already using the latest Version."_qs);
        QCOMPARE(dialog->findChildren<QPushButton *>().size(), 1);
        QCOMPARE(text(*dialog, u"okButton"_qs), u"OK"_qs);
        click(*dialog, u"okButton"_qs);
        QCOMPARE(openDialogCount(*root), 0);
        QCOMPARE(navigationRecords(),
            (QStringList {
                u"push / ()"_qs, u"push noUpdateAvailableDialog (/)"_qs, u"pop noUpdateAvailableDialog (/)"_qs }));
    }

    void updateDialogDownloadOpensTheArchive()
    {
        ShellFixture fixture;
        fixture.server.respond(200, R"({"version":"0.0.24"})");
        auto root = fixture.start();
        OverlayDialog *dialog = openDialog(*root, u"updateAvailableDialog"_qs);
        QVERIFY(dialog);
        QCOMPARE(text(*dialog, u"dialogTitle"_qs), u"Update Available"_qs);
        QCOMPARE(text(*dialog, u"dialogMessage"_qs), u"New version 0.0.24 is now available. Click to download."_qs);
        QAbstractButton *download = child<QAbstractButton>(*dialog, u"downloadButton"_qs);
        QAbstractButton *cancel = child<QAbstractButton>(*dialog, u"cancelButton"_qs);
        QCOMPARE(download->text(), u"Download"_qs);
        QCOMPARE(cancel->text(), u"Cancel"_qs);
        QVERIFY(download->x() < cancel->x()); // Download first

        click(*dialog, u"downloadButton"_qs);
        QCOMPARE(openDialogCount(*root), 0);
        QTRY_COMPARE(_opened.size(), 1);
        QCOMPARE(_opened.first(), QUrl(fixture.server.baseUrl().toString() + u"/files/tools/bexa_mac.zip"_qs));
    }

    void clickOutsideTheUpdateDialogIsCancel()
    {
        ShellFixture fixture;
        fixture.server.respond(200, R"({"version":"0.0.26"})");
        auto root = fixture.start();
        OverlayDialog *dialog = openDialog(*root, u"updateAvailableDialog"_qs);
        QVERIFY(dialog);
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, dialog->height() - 3));
        QCOMPARE(openDialogCount(*root), 0);
        QTest::qWait(50);
        QVERIFY(_opened.isEmpty());
    }

    // The download address is handed only to a browser, and only when it is a web address.
    void launchFailureGoesToTheConsoleOnly()
    {
        ShellFixture fixture;
        fixture.server.respond(200, R"({"version":"0.0.24"})");
        auto root = fixture.start();
        OverlayDialog *dialog = openDialog(*root, u"updateAvailableDialog"_qs);
        QVERIFY(dialog);
        ServiceUrl::setBase(QUrl(u"file:///tmp"_qs));
        EventLog::instance().clear();
        QTest::ignoreMessage(QtWarningMsg, "Exception: Could not launch file:///tmp/files/tools/bexa_mac.zip");
        click(*dialog, u"downloadButton"_qs);
        QCOMPARE(openDialogCount(*root), 0);
        QVERIFY(_opened.isEmpty());
        QVERIFY(checkRecords().isEmpty());
    }

    void russianUpdateDialogHasNoNumber()
    {
        ShellFixture fixture;
        fixture.storeLanguage(u"ru"_qs);
        fixture.server.respond(200, R"({"version":"0.0.24"})");
        auto root = fixture.start();
        QTRY_COMPARE(root->languageCode(), u"ru"_qs);
        OverlayDialog *dialog = openDialog(*root, u"updateAvailableDialog"_qs);
        QVERIFY(dialog);
        QCOMPARE(text(*dialog, u"dialogTitle"_qs), u"Доступно обновление"_qs);
        QCOMPARE(text(*dialog, u"dialogMessage"_qs), u"Доступна новая версия, Нажмите, чтобы загрузить."_qs);
        QCOMPARE(text(*dialog, u"downloadButton"_qs), u"Скачать"_qs);
        QCOMPARE(text(*dialog, u"cancelButton"_qs), u"Отмена"_qs);
    }

    void noServerGivesOneErrorAndTheAppStarts()
    {
        ShellFixture fixture;
        quint16 port = 0;
        {
            QTcpServer probe; // a loopback port that was free a moment ago and now refuses
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        ServiceUrl::setBase(QUrl(u"http://127.0.0.1:%1"_qs.arg(port)));
        auto root = fixture.start();
        QCOMPARE(checkRecords(),
            (QStringList {
                u"info: Application started."_qs, u"error: Error checking for updates: Connection refused"_qs }));
        QCOMPARE(openDialogCount(*root), 0);
        QVERIFY(root->isVisible());
        QCOMPARE(root->currentPageIndex(), 0);
        QVERIFY(root->latestVersion().isEmpty());
    }

    // The window may go before its start-up finishes: the language load and the check end
    // on their own without touching it, and an answer with nowhere to show is recorded.
    void windowClosedDuringStartUp()
    {
        ShellFixture fixture;
        fixture.server.respond(200, R"({"version":"0.0.24"})");
        fixture.storeLanguage(u"fa"_qs);
        auto root = fixture.start(false);
        root.reset();
        QTRY_COMPARE(checkRecords().size(), 4);
        QCOMPARE(
            checkRecords().last(), u"error: Error checking for updates: Exception: no window to show the answer in"_qs);
        QTest::qWait(20);
        QCOMPARE(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    }

    // Two checks in flight each open their own dialog, one above the other.
    void overlappingChecksStackTheirDialogs()
    {
        ShellFixture fixture;
        fixture.server.respond(200, R"({"version":"0.0.24"})");
        auto root = fixture.start();
        QCOMPARE(openDialogCount(*root), 1);
        // The drawer is covered by the dialog; close it, ask twice, and both answers show.
        QTest::keyClick(openDialog(*root, u"updateAvailableDialog"_qs), Qt::Key_Escape);
        QSignalSpy checked(root.get(), &Bexa::updateCheckFinished);
        openDrawer(*root);
        click(*root, u"drawerUpdate"_qs);
        QTRY_VERIFY(!drawerShown(*root));
        openDrawer(*root);
        click(*root, u"drawerUpdate"_qs);
        QTRY_COMPARE(checked.count(), 2);
        QCOMPARE(openDialogCount(*root), 2);
    }
};

QTEST_MAIN(TestBexaUpdateCheck)
#include "test_bexa_update_check.moc"
