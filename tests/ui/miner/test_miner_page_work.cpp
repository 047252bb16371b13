// A scan or a bulk update belongs to the manager: a page shown again shows it running and
// cannot start a second one; Stop and Cancel end it; a bulk update asks first; keys pressed
// on a button that disables itself go nowhere else.

#include "miner_page_fixture.h"

#include "miner/miner_quillonos.h"

#include <QLabel>
#include <QProgressBar>

using namespace std::chrono_literals;

class TestMinerPageWork final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Settings::setCredentialService(QStringLiteral("BexaMinerWorkTest"));
        Settings::setCredentialTimeout(2s);
        _probeBound = MinerManager::maxProbesInFlight();
    }
    void cleanup() { MinerManager::setMaxProbesInFlight(_probeBound); }

    void shownAgainDuringWork_data();
    void shownAgainDuringWork();
    void stopScan();
    void cancelUpdate();
    void confirmation_data();
    void confirmation();
    void spaceTwiceOnScan();
    void screenshotOfTheConfirmation();

private:
    // A farm whose scan runs long: silent miners cost a probe's whole limit, two at a time.
    static void slowScanFarm(MinerPageFixture &f);
    static int count(const QStringList &records, const QString &text) { return int(records.count(text)); }

    int _probeBound = 0;
};

void TestMinerPageWork::slowScanFarm(MinerPageFixture &f)
{
    // .1 answers at once; .2 to .9 never do. Scan ranges start at .1.
    QVERIFY(f.addMiner(1));
    for (int host = 2; host <= 9; ++host)
        QVERIFY(f.addMiner(host, simMiner([](SimMiner &m) { m.behaviour = SimBehaviour::Silent; })));
    MinerManager::setMaxProbesInFlight(2);
}

void TestMinerPageWork::shownAgainDuringWork_data()
{
    QTest::addColumn<bool>("update");
    QTest::newRow("scan") << false;
    QTest::newRow("bulk update") << true;
}

// Left and shown again while the work runs: the new page shows it (disabled button, spinner,
// progress, Stop or Cancel) and a press on its button starts nothing; its Stop or Cancel ends
// the work, and the page comes back to rest.
void TestMinerPageWork::shownAgainDuringWork()
{
    QFETCH(bool, update);
    MinerPageFixture f(30 + int(update));
    if (update) {
        for (int host = 1; host <= 3; ++host)
            QVERIFY(f.addMiner(host, simMiner([](SimMiner &m) { m.uploadDelayMs = 1500; })));
        f.writeSettings(1, 3, { { u"max_parallel_updates"_qs, 1 } });
    } else {
        slowScanFarm(f);
        f.writeSettings(1, 30);
    }
    QVERIFY(f.openPage());
    if (update) {
        QVERIFY(f.scan());
        QTRY_VERIFY_WITH_TIMEOUT(f.cell(2, 6) == u"v-2.1.0"_qs, 10000);
        QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    }
    const qsizetype from = EventLog::instance().size();
    if (update)
        QVERIFY(f.startUpdate());
    else
        QTest::mouseClick(f.scanButton(), Qt::LeftButton);
    QVERIFY(update ? f.manager->isUpdating() : f.manager->isScanning());

    QVERIFY(f.showPage()); // the old page object goes, a new one is made
    QVERIFY(update ? f.page->isUpdating() : f.page->isScanning());
    QPushButton *start = update ? f.updateButton() : f.scanButton();
    auto *stop = f.find<QPushButton>(update ? u"cancelUpdateButton"_qs : u"stopScanButton"_qs);
    QVERIFY(!start->isEnabled());
    QVERIFY(stop->isVisible() && stop->isEnabled());
    if (update) {
        QVERIFY(!f.list()->rowActionsEnabled());
        QVERIFY(f.page->summaryText().startsWith(u"Bulk update running"_qs));
    } else {
        QVERIFY(f.find<QProgressBar>(u"scanProgress"_qs)->isVisible());
    }
    // The spinner stands where the button's icon was.
    const QImage icon = start->icon().pixmap(20).toImage();
    QTest::qWait(150);
    QVERIFY(start->icon().pixmap(20).toImage() != icon);

    QTest::mouseClick(start, Qt::LeftButton);
    start->click();
    f.page->startScan();
    f.page->startBulkUpdate();
    QVERIFY(!f.confirmation());

    QTest::mouseClick(stop, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!f.page->isScanning() && !f.page->isUpdating(), 20000);
    QTRY_VERIFY(start->isEnabled());
    QVERIFY(!stop->isVisible());
    const QStringList records = MinerPageFixture::messagesSince(from);
    if (update) {
        QCOMPARE(count(records, u"Bulk Update started for selected miners."_qs), 1);
        for (int host = 1; host <= 3; ++host)
            QVERIFY(f.sim.unlockCount(f.address(host)) <= 1);
        QVERIFY(f.page->summaryText().contains(u"cancelled"_qs));
    } else {
        QCOMPARE(count(records, u"Network scan started."_qs), 1);
        QCOMPARE(count(records, u"Network scan stopped."_qs), 1);
    }
}

// Stop: no new probes, the ones in flight end, the miners found stay.
void TestMinerPageWork::stopScan()
{
    MinerPageFixture f(32);
    slowScanFarm(f);
    f.writeSettings(1, 40);
    QVERIFY(f.openPage());
    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::scanFinished);
    QTest::mouseClick(f.scanButton(), Qt::LeftButton);
    QTRY_COMPARE(f.manager->size(), 1); // .1 answers at once
    auto *stop = f.find<QPushButton>(u"stopScanButton"_qs);
    QVERIFY(stop->isVisible());
    QTest::mouseClick(stop, Qt::LeftButton);
    QVERIFY(!stop->isEnabled()); // stopping
    QVERIFY(!finished.isEmpty() || finished.wait(20000));
    QVERIFY(f.manager->scanProgress().probed < 40);
    QCOMPARE(f.manager->size(), 1);
    QVERIFY(f.scanButton()->isEnabled());
    QVERIFY(!stop->isVisible());
}

// Cancel: the miner uploading finishes, the ones waiting never start.
void TestMinerPageWork::cancelUpdate()
{
    MinerPageFixture f(33);
    for (int host = 1; host <= 4; ++host)
        QVERIFY(f.addMiner(host, simMiner([](SimMiner &m) { m.uploadDelayMs = 1200; })));
    f.writeSettings(1, 4, { { u"max_parallel_updates"_qs, 1 } });
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    QTRY_VERIFY_WITH_TIMEOUT(f.cell(3, 6) == u"v-2.1.0"_qs, 10000);
    QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::bulkUpdateFinished);
    QVERIFY(f.startUpdate());
    QTRY_VERIFY_WITH_TIMEOUT(f.sim.uploadsInProgress() == 1, 10000);
    QTest::mouseClick(f.find<QPushButton>(u"cancelUpdateButton"_qs), Qt::LeftButton);
    QVERIFY(!finished.isEmpty() || finished.wait(30000));

    int uploaded = 0;
    for (int host = 1; host <= 4; ++host)
        uploaded += f.sim.uploadCount(f.address(host));
    QCOMPARE(uploaded, 1);
    const int first = [&] {
        for (int host = 1; host <= 4; ++host) {
            if (f.sim.uploadCount(f.address(host)) == 1)
                return host;
        }
        return 0;
    }();
    QCOMPARE(f.sim.lastUpload(f.address(first)).status, 200); // finished, not cut
    for (int row = 0; row < 4; ++row) {
        const auto outcome = f.role(row, MinerTableModel::UpdateOutcomeRole).value<UpdateOutcome>();
        QCOMPARE(outcome.kind == UpdateOutcome::Kind::Cancelled, row != first - 1);
        if (row != first - 1)
            QCOMPARE(f.list()->rowLook(row).status, u"Cancelled"_qs);
    }
    QCOMPARE(f.page->summaryText(), u"1 updated, 3 cancelled"_qs);
}

void TestMinerPageWork::confirmation_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("runs");
    QTest::newRow("Cancel") << u"cancel"_qs << false;
    QTest::newRow("Escape") << u"escape"_qs << false;
    QTest::newRow("a click beside the card") << u"scrim"_qs << false;
    QTest::newRow("Update") << u"ok"_qs << true;
}

// The confirmation names the count, the channel and the versions, keeps the keyboard inside
// with Cancel first; only its Update button starts the update.
void TestMinerPageWork::confirmation()
{
    QFETCH(QString, answer);
    QFETCH(bool, runs);
    MinerPageFixture f(34);
    QVERIFY(f.addMiner(1));
    QVERIFY(f.addMiner(2));
    QVERIFY(f.addMiner(3, simMiner([](SimMiner &m) { m.model = u"S9"_qs; })));
    QVERIFY(f.sim.startService());
    f.sim.setCatalogue(u"S9"_qs, u"xil"_qs, u"nand"_qs, QJsonArray {});
    f.writeSettings(1, 3);
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    QTRY_VERIFY_WITH_TIMEOUT(f.cell(1, 6) == u"v-2.1.0"_qs, 10000);
    QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    const qsizetype from = EventLog::instance().size();

    f.updateButton()->setFocus();
    QTest::mouseClick(f.updateButton(), Qt::LeftButton);
    OverlayDialog *dialog = f.confirmation();
    QVERIFY(dialog);
    QVERIFY(!f.manager->isUpdating());
    QCOMPARE(dialog->findChild<QLabel *>(u"dialogTitle"_qs)->text(), u"Update 3 miners?"_qs);
    QCOMPARE(dialog->messageLabel()->text(),
        u"Channel: latest\nVersions to install: 2.1.0 (2)\nWithout an update in this channel: 1"_qs);
    auto *ok = dialog->findChild<QPushButton *>(u"confirmUpdateButton"_qs);
    auto *cancel = dialog->findChild<QPushButton *>(u"confirmCancelButton"_qs);
    QCOMPARE(f.page->window()->focusWidget(), cancel);
    // Tab and Backtab stay on the card.
    QTest::keyClick(f.page->window()->focusWidget(), Qt::Key_Tab);
    QCOMPARE(f.page->window()->focusWidget(), ok);
    QTest::keyClick(f.page->window()->focusWidget(), Qt::Key_Tab);
    QCOMPARE(f.page->window()->focusWidget(), cancel);
    QTest::keyClick(f.page->window()->focusWidget(), Qt::Key_Backtab);
    QCOMPARE(f.page->window()->focusWidget(), ok);
    QTest::keyClick(f.page->window()->focusWidget(), Qt::Key_Backtab);

    if (answer == u"cancel")
        QTest::keyClick(cancel, Qt::Key_Space);
    else if (answer == u"escape")
        QTest::keyClick(f.page->window()->focusWidget(), Qt::Key_Escape);
    else if (answer == u"scrim")
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
    else
        QTest::mouseClick(ok, Qt::LeftButton);
    QTRY_VERIFY(!f.confirmation());
    QCOMPARE(f.manager->isUpdating(), runs);
    QCOMPARE(MinerPageFixture::messagesSince(from).contains(u"Bulk Update started for selected miners."_qs), runs);
    if (!runs) {
        QTest::qWait(200);
        QCOMPARE(f.sim.unlockCount(f.address(1)), 0);
        // The keyboard is back on the button it left.
        QCOMPARE(f.page->window()->focusWidget(), f.updateButton());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!f.manager->isUpdating(), 30000);
        QCOMPARE(f.sim.unlockCount(f.address(1)), 1);
    }
}

// Space on Scan, then Space again: the second press finds no other action. The update button,
// pressed from the keyboard, opens the confirmation on Cancel, which a second Space takes.
void TestMinerPageWork::spaceTwiceOnScan()
{
    MinerPageFixture f(35);
    slowScanFarm(f);
    f.writeSettings(1, 1);
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    f.writeSettings(1, 30); // the next scan runs long
    QVERIFY(f.showPage());
    QVERIFY(f.updateButton()->isEnabled());
    const auto focused = [&f] { return f.page->window()->focusWidget(); };

    f.scanButton()->setFocus();
    QCOMPARE(focused(), f.scanButton());
    QTest::keyClick(focused(), Qt::Key_Space);
    QVERIFY(f.page->isScanning());
    QVERIFY(focused() != f.updateButton());
    QTest::keyClick(focused(), Qt::Key_Space);
    QVERIFY(!f.confirmation());
    QVERIFY(!f.manager->isUpdating());
    QCOMPARE(f.manager->selectionSize(), 1); // the select-all box did not take it either
    f.page->stopScan();
    QTRY_VERIFY_WITH_TIMEOUT(!f.page->isScanning(), 20000);
    QCOMPARE(focused(), f.scanButton()); // back where it was

    f.updateButton()->setFocus();
    QTest::keyClick(focused(), Qt::Key_Space);
    QVERIFY(f.confirmation());
    QTest::keyClick(focused(), Qt::Key_Space);
    QTRY_VERIFY(!f.confirmation());
    QVERIFY(!f.manager->isUpdating());
    QCOMPARE(f.sim.unlockCount(f.address(1)), 0);
}

// With BEXA_SCREENSHOTS_DIR set: the confirmation over the page, light and Persian.
void TestMinerPageWork::screenshotOfTheConfirmation()
{
    const QString out = qEnvironmentVariable("BEXA_SCREENSHOTS_DIR");
    if (out.isEmpty())
        QSKIP("BEXA_SCREENSHOTS_DIR not set");
    MinerPageFixture f(36);
    for (int host = 1; host <= 4; ++host)
        QVERIFY(f.addMiner(host, simMiner([host](SimMiner &m) { m.model = host == 4 ? u"S9"_qs : u"S19"_qs; })));
    QVERIFY(f.sim.startService());
    f.sim.setCatalogue(u"S9"_qs, u"xil"_qs, u"nand"_qs, QJsonArray {});
    f.writeSettings(1, 4);
    QVERIFY(f.openPage());
    f.page->resize(1000, 560);
    QVERIFY(f.scan());
    QTRY_VERIFY_WITH_TIMEOUT(f.cell(0, 6) == u"v-2.1.0"_qs, 10000);
    QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    QTest::mouseClick(f.updateButton(), Qt::LeftButton);
    QVERIFY(f.confirmation());
    QTest::qWait(100);
    QDir().mkpath(out);
    QVERIFY(f.page->grab().save(QDir(out).filePath(u"confirmation-light.png"_qs)));
    f.context.setLanguage(u"fa"_qs);
    f.page->setLayoutDirection(Qt::RightToLeft);
    QTest::qWait(100);
    QVERIFY(f.page->grab().save(QDir(out).filePath(u"confirmation-fa.png"_qs)));
    f.context.setLanguage(u"en"_qs);
    f.page->setLayoutDirection(Qt::LeftToRight);
    f.confirmation()->dismiss();
}

int main(int argc, char **argv)
{
    QTemporaryDir home;
    for (const char *name : { "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME" })
        qputenv(name, (home.path() + u'/' + QString::fromLatin1(name)).toUtf8());
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    TestMinerPageWork test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_miner_page_work.moc"
