// A scan or a bulk update belongs to the manager: a page shown again shows it running and
// cannot start a second one; Stop and Cancel end it; a bulk update asks first; keys pressed
// on a button that disables itself go nowhere else.

#include "miner_page_fixture.h"

#include "miner/miner_quillonos.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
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
    void spaceTwiceOnASelfDisablingControl_data();
    void spaceTwiceOnASelfDisablingControl();
    void refusedUpdateSaysWhy_data();
    void refusedUpdateSaysWhy();
    void screenshotOfTheConfirmation();
    void screenshotsOfA500MinerRun();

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
        // The run at a glance: how far it has come, and how many miners stand in each phase;
        // a click on a phase shows its rows alone.
        auto *progress = f.find<QProgressBar>(u"runProgress"_qs);
        QVERIFY(progress->isVisible());
        QCOMPARE(progress->maximum(), 3);
        QCOMPARE(f.find<QLabel>(u"runProgressText"_qs)->text(), u"%1 of 3 done"_qs.arg(progress->value()));
        auto *queued = f.find<QPushButton>(u"phaseQueued"_qs);
        QVERIFY(queued->isVisible());
        QVERIFY(!f.find<QPushButton>(u"phaseFailed"_qs)->isVisible()); // nothing failed
        QTest::mouseClick(queued, Qt::LeftButton);
        QCOMPARE(f.find<QComboBox>(u"stateFilter"_qs)->currentText(), u"Queued"_qs);
        int inQueue = 0;
        for (Miner *miner : f.manager->miners())
            inQueue += f.manager->updateOutcome(*miner).kind == UpdateOutcome::Kind::Queued ? 1 : 0;
        QVERIFY(inQueue >= 1);
        QCOMPARE(f.page->shownModel()->rowCount(), inQueue);
        QCOMPARE(queued->text(), u"%1 queued"_qs.arg(inQueue));
        for (int row = 0; row < f.page->shownModel()->rowCount(); ++row)
            QCOMPARE(f.list()->rowLook(row).status, u"Queued"_qs);
        auto *running = f.find<QPushButton>(u"phaseRunning"_qs);
        QVERIFY(running->isVisible());
        QTest::mouseClick(running, Qt::LeftButton);
        int holding = 0;
        for (Miner *miner : f.manager->miners()) {
            holding += MinerFilterModel::inPhase(
                           MinerFilterModel::State::Running, int(f.manager->updateOutcome(*miner).kind))
                ? 1
                : 0;
        }
        QCOMPARE(holding, 1); // one at a time
        QCOMPARE(f.page->shownModel()->rowCount(), holding);
        f.find<QComboBox>(u"stateFilter"_qs)->setCurrentIndex(0); // all miners again
        QCOMPARE(f.page->shownModel()->rowCount(), 3);
    } else {
        QVERIFY(f.find<QProgressBar>(u"scanProgress"_qs)->isVisible());
    }
    // The spinner stands where the button's icon was.
    // (The next frame comes within a few timer ticks; a busy machine may hold the loop back.)
    const QImage icon = start->icon().pixmap(20).toImage();
    QTRY_VERIFY_WITH_TIMEOUT(start->icon().pixmap(20).toImage() != icon, 5000);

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
        QVERIFY2(f.page->summaryText().contains(u"cancelled"_qs), qPrintable(f.page->summaryText()));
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
    auto *cancel = f.find<QPushButton>(u"cancelUpdateButton"_qs);
    QTest::mouseClick(cancel, Qt::LeftButton);
    // At once: the button says so and takes no second press; the summary tells what remains.
    QCOMPARE(cancel->text(), u"Cancelling…"_qs);
    QVERIFY(!cancel->isEnabled());
    QCOMPARE(f.page->summaryText(), u"Cancelling… 1 still running"_qs);
    QVERIFY(!finished.isEmpty() || finished.wait(30000));
    QVERIFY(!cancel->isVisible());
    QCOMPARE(cancel->text(), u"Cancel"_qs);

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
    // Every miner is cancelled; the one whose file went in says so, its check was what stopped.
    for (int row = 0; row < 4; ++row) {
        const auto outcome = f.role(row, MinerTableModel::UpdateOutcomeRole).value<UpdateOutcome>();
        QCOMPARE(outcome.kind, UpdateOutcome::Kind::Cancelled);
        QCOMPARE(
            f.list()->rowLook(row).status, row != first - 1 ? u"Cancelled"_qs : u"2.1.0 installed, not verified"_qs);
    }
    QCOMPARE(f.page->summaryText(), u"1 installed but not verified, 3 cancelled"_qs);
}

void TestMinerPageWork::confirmation_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("runs");
    QTest::newRow("Cancel") << u"cancel"_qs << false;
    QTest::newRow("Escape") << u"escape"_qs << false;
    QTest::newRow("a click beside the card") << u"scrim"_qs << false;
    QTest::newRow("Update") << u"ok"_qs << true;
    QTest::newRow("Enter on Cancel") << u"enter-cancel"_qs << false;
    QTest::newRow("Enter on Update") << u"enter-ok"_qs << true;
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
    else if (answer == u"enter-cancel")
        QTest::keyClick(f.page->window()->focusWidget(), Qt::Key_Return);
    else if (answer == u"enter-ok") {
        QTest::keyClick(f.page->window()->focusWidget(), Qt::Key_Tab);
        QCOMPARE(f.page->window()->focusWidget(), ok);
        QTest::keyClick(ok, Qt::Key_Return);
    } else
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

void TestMinerPageWork::spaceTwiceOnASelfDisablingControl_data()
{
    QTest::addColumn<QString>("control");
    QTest::newRow("Scan") << u"scanButton"_qs;
    QTest::newRow("Stop") << u"stopScanButton"_qs;
    QTest::newRow("Update") << u"updateButton"_qs;
    QTest::newRow("Cancel") << u"cancelUpdateButton"_qs;
}

// A scan and a bulk update run side by side, so that every button of the bar stands ready next
// to the one pressed: Space on a control that disables itself does its work once, and the
// second Space starts, stops or cancels nothing else. The focus waits on the bar. Update
// disables itself once its confirmation has been answered from the keyboard.
void TestMinerPageWork::spaceTwiceOnASelfDisablingControl()
{
    QFETCH(QString, control);
    MinerPageFixture f(37);
    slowScanFarm(f);
    f.sim.setMiner(simMiner([&f](SimMiner &m) {
        m.address = f.address(1);
        m.uploadDelayMs = 4000;
    }));
    f.writeSettings(1, 1);
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    if (control != u"updateButton") {
        QVERIFY(f.startUpdate());
        QVERIFY(f.manager->isUpdating());
    }
    f.writeSettings(1, 30); // the next scan runs long
    QVERIFY(f.showPage());
    if (control != u"scanButton") {
        f.page->startScan();
        QVERIFY(f.manager->isScanning());
    }
    const qsizetype from = EventLog::instance().size();
    auto *pressed = f.find<QPushButton>(control);
    QVERIFY(pressed->isVisible() && pressed->isEnabled());
    pressed->setFocus();
    const auto focused = [&f] { return f.page->window()->focusWidget(); };
    if (control == u"updateButton") {
        QTest::keyClick(focused(), Qt::Key_Space);
        QVERIFY(f.confirmation());
        QTest::keyClick(focused(), Qt::Key_Tab); // from Cancel to Update
        QCOMPARE(focused()->objectName(), u"confirmUpdateButton"_qs);
    }
    QTest::keyClick(focused(), Qt::Key_Space);
    QVERIFY(!pressed->isEnabled());
    QCOMPARE(focused()->objectName(), u"minerBottomBar"_qs);
    QTest::keyClick(focused(), Qt::Key_Space);

    QVERIFY(f.manager->isUpdating());
    QVERIFY(f.manager->isScanning() || control == u"stopScanButton");
    QCOMPARE(f.manager->isStopping(), control == u"stopScanButton");
    QCOMPARE(f.manager->isCancelling(), control == u"cancelUpdateButton");
    QVERIFY(!f.confirmation());
    QCOMPARE(f.manager->selectionSize(), 1);
    const QStringList records = MinerPageFixture::messagesSince(from);
    QCOMPARE(count(records, u"Network scan started."_qs), control == u"scanButton" ? 1 : 0);
    QCOMPARE(count(records, u"Network scan stopped."_qs), control == u"stopScanButton" ? 1 : 0);
    QCOMPARE(count(records, u"Bulk update cancelled."_qs), control == u"cancelUpdateButton" ? 1 : 0);
    QCOMPARE(count(records, u"Bulk Update started for selected miners."_qs), control == u"updateButton" ? 1 : 0);

    f.page->stopScan();
    f.page->cancelBulkUpdate();
    QTRY_VERIFY_WITH_TIMEOUT(!f.manager->isScanning() && !f.manager->isUpdating(), 30000);
}

void TestMinerPageWork::refusedUpdateSaysWhy_data()
{
    QTest::addColumn<QString>("why");
    QTest::addColumn<QString>("summary");
    QTest::newRow("password unreadable")
        << u"password"_qs
        << u"Update not started: the miner password could not be read from the credential store. No miner was "
           "touched."_qs;
    QTest::newRow("nothing selected") << u"nothing"_qs << u"Update not started: no miner is selected."_qs;
    QTest::newRow("another run going") << u"another"_qs << u"Update not started: another bulk update is running."_qs;
}

// A bulk update that cannot start says why on the page, in the line where its outcome would
// stand, and touches no miner.
void TestMinerPageWork::refusedUpdateSaysWhy()
{
    QFETCH(QString, why);
    QFETCH(QString, summary);
    MinerPageFixture f(38);
    QVERIFY(f.addMiner(1, simMiner([](SimMiner &m) { m.uploadDelayMs = 3000; })));
    QVERIFY(f.addMiner(2));
    f.writeSettings(1, 2);
    // A credential store that does not answer in time, from the page's first reading on.
    if (why == u"password")
        Settings::setCredentialTimeout(0ms);
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    QTRY_VERIFY_WITH_TIMEOUT(f.cell(1, 6) == u"v-2.1.0"_qs, 10000);
    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::bulkUpdateFinished);
    if (why == u"password") {
        QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
        QVERIFY(f.startUpdate());
        QVERIFY(!finished.isEmpty() || finished.wait(10000));
        Settings::setCredentialTimeout(2s);
        QCOMPARE(f.page->refusalText(), summary);
        QVERIFY(f.find<QLabel>(u"updateRefusal"_qs)->toolTip().contains(u"did not answer in time"_qs));
    } else if (why == u"nothing") {
        f.page->startBulkUpdate();
        QCOMPARE(f.page->refusalText(), summary);
    } else {
        f.clickRow(0);
        QVERIFY(f.startUpdate());
        QVERIFY(f.manager->isUpdating());
        QVERIFY(f.showPage());
        f.clickRow(1); // refused: rows are locked while the update runs
        f.page->startBulkUpdate();
        QCOMPARE(f.page->refusalText(), summary);
        QVERIFY(f.page->summaryText().startsWith(u"Bulk update running"_qs)); // the run under way, below
        QVERIFY(!f.confirmation());
        QTRY_VERIFY_WITH_TIMEOUT(!f.manager->isUpdating(), 30000);
        QCOMPARE(f.page->refusalText(), QString()); // that run is over
    }
    QCOMPARE(f.sim.unlockCount(f.address(2)), 0);
    // The next run that starts replaces the refusal with its own line.
    if (why == u"nothing")
        return;
    f.clickRow(1);
    QSignalSpy ended(f.page.get(), &MinerKorvelOSView::bulkUpdateFinished);
    QVERIFY(f.startUpdate());
    QVERIFY(f.page->summaryText().startsWith(u"Bulk update running"_qs));
    QCOMPARE(f.page->refusalText(), QString());
    QVERIFY(!ended.isEmpty() || ended.wait(30000));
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

// With BEXA_SCREENSHOTS_DIR set: a farm of 500 with mixed outcomes. The confirmation with
// miners hidden by the filter and miners already up to date, the run mid-way and at its end,
// light, dark and Persian.
void TestMinerPageWork::screenshotsOfA500MinerRun()
{
    const QString out = qEnvironmentVariable("BEXA_SCREENSHOTS_DIR");
    if (out.isEmpty())
        QSKIP("BEXA_SCREENSHOTS_DIR not set");
    MinerPageFixture f(61);
    int n = 0;
    for (int block : { 61, 62 }) {
        for (int host = 1; host <= 250; ++host, ++n) {
            SimMiner miner;
            miner.address = QHostAddress(u"127.77.%1.%2"_qs.arg(block).arg(host));
            miner.hostname = u"rack%1-%2"_qs.arg(block - 60).arg(host, 3, 10, QChar(u'0'));
            miner.uploadDelayMs = 400;
            if (n % 50 == 7)
                miner.behaviour = SimBehaviour::WrongPassword;
            else if (n % 50 == 19)
                miner.behaviour = SimBehaviour::Upload500;
            else if (n % 25 == 3)
                miner.fwVersion = u"2.1.0"_qs;
            else if (n % 100 == 41)
                f.afterUpload.insert(miner.address.toString(), AfterUpload::OldVersion);
            QVERIFY(f.sim.addMiner(miner));
        }
    }
    f.writeSettings(1, 1,
        { { u"scan_interval_first"_qs, u"127.77.61.1"_qs }, { u"scan_interval_last"_qs, u"127.77.62.250"_qs },
            { u"max_parallel_updates"_qs, 25 } });
    QVERIFY(f.openPage());
    f.page->resize(1280, 720);
    QVERIFY(f.scan());
    QTRY_COMPARE_WITH_TIMEOUT(f.manager->size(), 500, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(f.cell(499, 6) == u"v-2.1.0"_qs, 20000);
    QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    auto *filter = f.find<QLineEdit>(u"minerFilter"_qs);
    QTest::keyClicks(filter, u"127.77.61."_qs);
    QTest::mouseClick(f.updateButton(), Qt::LeftButton);
    OverlayDialog *dialog = f.confirmation();
    QVERIFY(dialog);
    QVERIFY(savePageShotsInEveryLook(f, out, u"run500-confirmation"_qs));

    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::bulkUpdateFinished);
    QTest::mouseClick(dialog->findChild<QPushButton *>(u"confirmUpdateButton"_qs), Qt::LeftButton);
    filter->clear();
    QTRY_VERIFY_WITH_TIMEOUT(
        f.manager->lastUpdateSummary().any ||
            [&f] {
                int ended = 0;
                for (Miner *miner : f.manager->miners())
                    ended += f.manager->updateOutcome(*miner).kind != UpdateOutcome::Kind::None
                        && !f.manager->updateOutcome(*miner).inProgress();
                return ended >= 200;
            }(),
        60000);
    // Where the run stands: the first rows still under way (queued, uploading, rebooting).
    int underWay = 0;
    while (underWay < f.page->shownModel()->rowCount() - 1
        && !f.manager->updateOutcome(*f.page->model()->minerAt(f.page->shownModel()->sourceRow(underWay))).inProgress())
        ++underWay;
    f.list()->scrollTo(f.page->shownModel()->index(std::max(0, underWay - 3), 0), QAbstractItemView::PositionAtTop);
    QVERIFY(savePageShotsInEveryLook(f, out, u"run500-midway"_qs));
    QVERIFY(!finished.isEmpty() || finished.wait(120000));
    QVERIFY(savePageShotsInEveryLook(f, out, u"run500-end"_qs));
}

int main(int argc, char **argv)
{
    return runMinerPageTest<TestMinerPageWork>(argc, argv);
}

#include "test_miner_page_work.moc"
