// The miner page driven as a user against the miner simulator on 127.77.0.0/16.

#include "miner_page_fixture.h"

#include "miner/miner_quillonos.h"
#include "ui/app/page_factory.h"
#include "ui/miner/miner_row_delegate.h"
#include "ui/miner/miner_table_header.h"

#include <QAbstractItemModelTester>
#include <QDesktopServices>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>

using namespace std::chrono_literals;

// Receives the URLs the page asks the platform to open, instead of a browser.
class UrlCatcher final : public QObject
{
    Q_OBJECT

public:
    // Grows by one for each http link opened. Tests clear it before clicking an address, so size()
    // and first() describe that click alone.
    QList<QUrl> urls;

public Q_SLOTS:
    // QDesktopServices calls this by its name as a string, so it has to stay a slot taking one
    // QUrl. A rename would still compile and would only show when a link is opened.
    void open(const QUrl &url) { urls.append(url); }
};

// Qt Test runs the private slots in the order declared, and a slot ending in _data supplies the
// rows for the slot of the same name. Tests that need a page build their own MinerPageFixture,
// each with a different number. The URL catcher, the event log and the environment are shared by
// the whole process, which is why tests clear the catcher or note the log's size before acting.
class TestMinerPage final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Settings::setCredentialService(QStringLiteral("BexaMinerPageTest"));
        Settings::setCredentialTimeout(2s);
        // Only the http scheme is redirected, and the handler stays in place for all tests until
        // cleanupTestCase() removes it.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &_urls, "open");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); }

    void emptyPage_data();
    void emptyPage();
    void scanFillsTableInAddressOrder();
    void scanFailureIsRecorded();
    void selectAllCycle_data();
    void selectAllCycle();
    void rowTapBoxAndAddress();
    void versionsOfTheChannel_data();
    void versionsOfTheChannel();
    void bulkUpdate_data();
    void bulkUpdate();
    void pageLeftWhileWorkRuns_data();
    void pageLeftWhileWorkRuns();
    void oneMinersChangeTouchesItsRowOnly();
    void ringLook_data();
    void ringLook();
    void pageZeroSharesTheContextsManager();
    void screenshotsMidUpdate();

private:
    UrlCatcher _urls;
};

void TestMinerPage::emptyPage_data()
{
    // A QVariant can be invalid, which stands for a key that is never written. That differs from a
    // stored 0: the first gives 30000 ms, the second 0.
    QTest::addColumn<QVariant>("storedInterval");
    QTest::addColumn<qint64>("delayMs");
    QTest::newRow("default 30 s") << QVariant() << qint64(30000);
    // The setting is in seconds and the timer in milliseconds, so 45 becomes 45000.
    QTest::newRow("stored 45") << QVariant(45) << qint64(45000);
    QTest::newRow("stored 0 turns it off") << QVariant(0) << qint64(0);
}

// "Loading..." first; then the header, an empty list and the counter of nothing. The first
// drawing hands the refresh interval to the manager.
void TestMinerPage::emptyPage()
{
    QFETCH(QVariant, storedInterval);
    QFETCH(qint64, delayMs);
    MinerPageFixture f(1);
    QVariantMap more;
    // With no value the key stays out of the settings altogether, so the first row tests the
    // fallback and not a stored empty value.
    if (storedInterval.isValid())
        more.insert(QStringLiteral("self_refresh_interval"), storedInterval);
    f.writeSettings(1, 3, more);
    QVERIFY(f.sim.startService());
    // Set before the manager and the page are built, so that anything they read of it already
    // names the simulator.
    qputenv("BEXA_SERVICE_URL", f.sim.serviceUrl().toString().toUtf8());

    // Built by hand instead of through openPage(), because the checks below need the page in the
    // moment between show() and the end of its settings load.
    f.manager = std::make_unique<MinerManager>();
    f.page = std::make_unique<MinerKorvelOSView>(f.context, *f.manager);
    f.page->show();
    auto *stack = f.page->findChild<QStackedWidget *>();
    // The test does not return to the event loop between show() and wait(), so the page can still
    // be seen loading here.
    QVERIFY(f.page->isLoading());
    QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("loadingPage"));
    QCOMPARE(f.find<QLabel>(QStringLiteral("loadingText"))->text(), QStringLiteral("Loading..."));
    // Still zero at this point, which shows that the interval reaches the manager at the end of
    // the load and not from the page's constructor.
    QCOMPARE(f.manager->refreshTimer().delay(), 0ms);

    // Creating the spy this late misses nothing, since the signal was not yet due while
    // isLoading() held and no events have run since.
    QSignalSpy loaded(f.page.get(), &MinerKorvelOSView::settingsLoadFinished);
    QVERIFY(loaded.wait(10000));
    QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("tablePage"));
    QCOMPARE(f.manager->refreshTimer().delay(), std::chrono::milliseconds(delayMs));
    QCOMPARE(f.find<MinerTableHeader>(QStringLiteral("minerTableHeader"))->titles(),
        QStringList({ u"IP Address"_qs, u"Host Name"_qs, u"Miner Model"_qs, u"Platform"_qs, u"Installation Type"_qs,
            u"Build Name"_qs, u"Available Version"_qs }));
    QCOMPARE(f.page->model()->rowCount(), 0);
    QCOMPARE(
        f.find<QLabel>(QStringLiteral("selectionCounter"))->text(), QStringLiteral("0 shown · 0 selected · 0 found"));
    QCOMPARE(f.scanButton()->text(), QStringLiteral("Scan Network"));
    QVERIFY(f.scanButton()->isEnabled());
    QCOMPARE(f.updateButton()->text(), QStringLiteral("Update Selected Miners"));
    QVERIFY(!f.updateButton()->isEnabled());
    QCOMPARE(f.selectAllBox()->checkState(), Qt::Unchecked);

    // Select-all over nothing selects nothing.
    QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    QVERIFY(f.manager->isSelectionEmpty());
    // The box follows the selection and not its own toggling: with no miners there is no "all" to
    // show, so it ends unticked after the click.
    QCOMPARE(f.selectAllBox()->checkState(), Qt::Unchecked);
    QCOMPARE(f.page->counterText(), QStringLiteral("0 shown · 0 selected · 0 found"));

    // The texts follow the interface language.
    f.context.setLanguage(QStringLiteral("es"));
    // Compared with the context's own texts and not with Spanish literals, so a reworded
    // translation does not break the test.
    QCOMPARE(f.scanButton()->text(), f.context.localizations().scanNetwork());
    QCOMPARE(f.selectAllBox()->text(), f.context.localizations().selectAll());
    f.context.setLanguage(QStringLiteral("en"));
}

// Miners appear in address order whatever order their probes end in; the Scan button shows
// its spinner and the scan's progress while it runs; each row fills in once refreshed.
void TestMinerPage::scanFillsTableInAddressOrder()
{
    MinerPageFixture f(2);
    QVERIFY(f.addMiner(100, simMiner([](SimMiner &m) { m.model = u"S21"_qs; })));
    // Host 9 next to host 10 tells address order from text order: as strings, an address ending in
    // .10 would sort before one ending in .9.
    QVERIFY(f.addMiner(9, simMiner([](SimMiner &m) {
        m.hostname = u"rig-nine"_qs;
        m.fwVersion = u"1.2.3"_qs;
    })));
    QVERIFY(f.addMiner(10));
    // This host answers, but not as a miner, so the scan has to leave it out: five hosts are added
    // and four rows are expected.
    QVERIFY(f.addMiner(20, simMiner([](SimMiner &m) { m.behaviour = SimBehaviour::OtherPage; })));
    // Its row has to be inserted between hosts 10 and 100, which are listed already. Appending
    // rows as probes end would put it last.
    QVERIFY(f.addMiner(30, simMiner([](SimMiner &m) {
        m.behaviour = SimBehaviour::Slow;
        m.delayMs = 600;
    }))); // ends last
    f.writeSettings(1, 120);
    QVERIFY(f.openPage());
    // Checks the model's signals and indexes during every later insertion and change, and reports
    // an inconsistency as a test failure. It has to exist before the scan starts.
    QAbstractItemModelTester tester(f.page->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Marks the end of the log, so messagesSince(from) returns only what this scan records.
    const qsizetype from = EventLog::instance().size();

    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::scanFinished);
    QTest::mouseClick(f.scanButton(), Qt::LeftButton);
    // The flag and the disabled button are already in place when the click returns, so a second
    // click cannot start a second scan.
    QVERIFY(f.page->isScanning());
    QVERIFY(!f.scanButton()->isEnabled());
    auto *progress = f.find<QProgressBar>(QStringLiteral("scanProgress"));
    QVERIFY(progress->isVisible());
    // Progress is counted in addresses, not in miners found: hosts 1 to 120 make 120 steps.
    QCOMPARE(progress->maximum(), 120);
    QTRY_VERIFY(progress->value() > 0);
    // The signal may have arrived while QTRY_VERIFY was running the event loop, and wait() only
    // notices a further emission. Without the isEmpty() check a fast scan would time out here.
    QVERIFY(!finished.isEmpty() || finished.wait(20000));
    QVERIFY(f.scanButton()->isEnabled());
    QVERIFY(!progress->isVisible());

    QStringList names;
    for (int row = 0; row < f.page->model()->rowCount(); ++row)
        names << f.role(row, MinerTableModel::NameRole).toString();
    QCOMPARE(names,
        QStringList({ f.address(9).toString(), f.address(10).toString(), f.address(30).toString(),
            f.address(100).toString() }));
    QCOMPARE(f.page->counterText(), QStringLiteral("4 shown · 0 selected · 4 found"));
    // The view has laid out every inserted row.
    QTRY_COMPARE(f.list()->indexAt(f.list()->cellCenter(3, 3)).row(), 3);
    const QStringList records = MinerPageFixture::messagesSince(from);
    QVERIFY(records.contains(u"Network scan started."_qs));
    QVERIFY(records.contains(u"Network scan ended successfully."_qs));

    // A scan only lists the miners and their details come with a later refresh, hence the waiting.
    // Row 0 is host 9, whose firmware 1.2.3 reads "Current:1.2.3" in the address cell.
    QTRY_COMPARE_WITH_TIMEOUT(f.cell(0, 0), QStringLiteral("Current:1.2.3"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(f.cell(0, 6), QStringLiteral("v-2.1.0"), 10000);
    QCOMPARE(f.cell(0, 1), QStringLiteral("rig-nine"));
    QCOMPARE(f.cell(0, 2), QStringLiteral("S19"));
    QCOMPARE(f.cell(0, 3), QStringLiteral("xil"));
    QCOMPARE(f.cell(0, 4), QStringLiteral("nand"));
    QCOMPARE(f.cell(0, 5), QStringLiteral("korvel"));
    // Row 3 is host 100, which is refreshed independently of row 0 and so needs a wait of its own.
    QTRY_COMPARE_WITH_TIMEOUT(f.cell(3, 2), QStringLiteral("S21"), 10000);
    // A fresh, never updated miner: an empty ring reading 0%.
    QCOMPARE(f.role(0, MinerTableModel::ProgressRole).toDouble(), 0.0);
    QVERIFY(f.role(0, MinerTableModel::DeterminateRole).toBool());

    // A second scan keeps each miner once.
    QVERIFY(f.scan());
    QCOMPARE(f.page->model()->rowCount(), 4);
}

// A range that cannot be walked (IPv6) records the failure; the button comes back and the
// count of miners stays.
void TestMinerPage::scanFailureIsRecorded()
{
    MinerPageFixture f(3);
    f.writeSettings(1, 2);
    {
        // The inner block ends this object's life, and its destructor writes the values to the
        // file before the store is opened again below.
        QSettings ini(f.dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("scan_interval_first"), QStringLiteral("::1"));
        ini.setValue(QStringLiteral("scan_interval_last"), QStringLiteral("::3"));
    }
    // Called after the direct edit, so the page loads the range ::1 to ::3 and not the one
    // writeSettings() stored.
    Settings::useStore(f.dir.filePath(QStringLiteral("settings.ini")));
    QVERIFY(f.openPage());
    const qsizetype from = EventLog::instance().size();
    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::scanFinished);
    QTest::mouseClick(f.scanButton(), Qt::LeftButton);
    // scanFinished is emitted for a failed scan too, otherwise the button would have nothing to
    // come back on.
    QVERIFY(!finished.isEmpty() || finished.wait(10000));
    QVERIFY(f.scanButton()->isEnabled());
    QCOMPARE(f.page->minerCount(), 0);
    const QStringList records = MinerPageFixture::messagesSince(from);
    // Only the start of the record is matched, because the rest is the exception's own text.
    const auto failed = std::ranges::find_if(
        records, [](const QString &m) { return m.startsWith(u"Network scan failed: Exception: "_qs); });
    // On failure this prints everything recorded, which shows what the scan did instead.
    QVERIFY2(failed != records.end(), qPrintable(records.join(u'\n')));
    QVERIFY(!records.contains(u"Network scan ended successfully."_qs));
}

void TestMinerPage::selectAllCycle_data()
{
    // Rows tapped before the first click of the select-all box, then the selection size
    // after each click.
    QTest::addColumn<QList<int>>("tapped");
    QTest::addColumn<QList<int>>("afterClicks");
    QTest::newRow("none -> all -> none -> all") << QList<int> {} << QList<int> { 5, 0, 5 };
    // From a partial selection the first click clears: rows 1 and 3 give 2 selected, then 0, 5 and
    // 0.
    QTest::newRow("some -> none -> all -> none") << QList<int> { 1, 3 } << QList<int> { 0, 5, 0 };
    QTest::newRow("all by taps -> none") << QList<int> { 0, 1, 2, 3, 4 } << QList<int> { 0, 5 };
}

// The box shows none / all / some and a click selects all from none, clears from all or
// some; the counter follows.
void TestMinerPage::selectAllCycle()
{
    QFETCH(QList<int>, tapped);
    QFETCH(QList<int>, afterClicks);
    MinerPageFixture f(4);
    for (int host = 1; host <= 5; ++host)
        QVERIFY(f.addMiner(host));
    f.writeSettings(1, 5);
    QVERIFY(f.openPage());
    QVERIFY(f.scan());

    for (int row : tapped)
        f.clickRow(row);
    QCOMPARE(f.manager->selectionSize(), tapped.size());
    QCOMPARE(f.page->counterText(), QStringLiteral("5 shown · %1 selected · 5 found").arg(tapped.size()));
    // The five miners added above are "all": 0 taps give Unchecked, 5 give Checked and 2 give
    // PartiallyChecked.
    const Qt::CheckState shown = tapped.isEmpty() ? Qt::Unchecked
        : tapped.size() == 5                      ? Qt::Checked
                                                  : Qt::PartiallyChecked;
    QCOMPARE(f.selectAllBox()->checkState(), shown);
    QCOMPARE(f.updateButton()->isEnabled(), !tapped.isEmpty());

    for (int expected : afterClicks) {
        QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
        QCOMPARE(f.manager->selectionSize(), expected);
        // The manager owns the selection and the page reports its own count of it. Both are
        // checked, so a page that missed a change is caught.
        QCOMPARE(f.page->selectedCount(), expected);
        QCOMPARE(f.page->counterText(), QStringLiteral("5 shown · %1 selected · 5 found").arg(expected));
        // A click on the box leaves either 0 or 5 selected, so the partial state cannot follow
        // one.
        QCOMPARE(f.selectAllBox()->checkState(), expected == 0 ? Qt::Unchecked : Qt::Checked);
        QCOMPARE(f.updateButton()->isEnabled(), expected > 0);
        // The rows take their ticks from the model, so each one is checked as well as the totals.
        for (int row = 0; row < 5; ++row)
            QCOMPARE(f.role(row, MinerTableModel::SelectedRole).toBool(), expected > 0);
    }
}

// A tap on the row or its cells flips the selection, the box passes its new value, and the
// address opens the miner's web interface without touching the selection.
void TestMinerPage::rowTapBoxAndAddress()
{
    MinerPageFixture f(5);
    QVERIFY(f.addMiner(1));
    QVERIFY(f.addMiner(2));
    f.writeSettings(1, 2);
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    const qsizetype from = EventLog::instance().size();

    f.clickRow(0, 4);
    QVERIFY(f.manager->isSelected(*f.manager->at(0)));
    QCOMPARE(f.page->counterText(), QStringLiteral("2 shown · 1 selected · 2 found"));
    // Row 1 is unselected, so its box passes true. With row 0 already selected that makes both,
    // and the select-all box turns Checked.
    f.clickBox(1);
    QVERIFY(f.manager->isSelected(*f.manager->at(1)));
    QCOMPARE(f.selectAllBox()->checkState(), Qt::Checked);
    f.clickBox(0);
    QVERIFY(!f.manager->isSelected(*f.manager->at(0)));
    // Row 1 was selected through its box and is cleared by a tap on a cell: both ways act on the
    // same selection.
    f.clickRow(1, 6);
    QVERIFY(f.manager->isSelectionEmpty());
    QCOMPARE(f.page->counterText(), QStringLiteral("2 shown · 0 selected · 2 found"));
    // The whole list is compared, so a click handled twice, or one that recorded anything else,
    // fails as well. The four actions give two additions followed by two removals.
    QCOMPARE(MinerPageFixture::messagesSince(from),
        QStringList({ u"Added Miner to selection."_qs, u"Added Miner to selection."_qs,
            u"Removed Miner to selection."_qs, u"Removed Miner to selection."_qs }));

    // The row is selected first, so an address click that also counted as a row tap would clear it
    // and fail the last check.
    f.clickRow(1);
    _urls.urls.clear();
    f.clickAddress(1);
    QCOMPARE(_urls.urls.size(), 1);
    QCOMPARE(_urls.urls.first().scheme(), QStringLiteral("http"));
    QCOMPARE(_urls.urls.first().host(), f.address(2).toString());
    // The link carries the port the simulated miners listen on, not just the address.
    QCOMPARE(_urls.urls.first().port(), int(f.sim.minerPort()));
    QVERIFY(f.manager->isSelected(*f.manager->at(1)));
}

void TestMinerPage::versionsOfTheChannel_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("shown");
    // Matching versions are joined with a comma after a single "v-". When nothing matches, the
    // bare "v-" remains, as in the last two rows.
    QTest::newRow("latest") << u"latest"_qs << u"v-1.2, 1.3"_qs;
    QTest::newRow("stable") << u"stable"_qs << u"v-1.1"_qs;
    QTest::newRow("case matters") << u"Latest"_qs << u"v-"_qs;
    QTest::newRow("no such channel") << u"nightly"_qs << u"v-"_qs;
}

// The last cell lists the versions of the configured channel exactly, in catalogue order.
void TestMinerPage::versionsOfTheChannel()
{
    QFETCH(QString, channel);
    QFETCH(QString, shown);
    MinerPageFixture f(6);
    QVERIFY(f.addMiner(1));
    // Makes one catalogue entry. The version also serves as the label and as the end of the file
    // name, so entries differ in channel and version alone.
    const auto entry = [&f](const QString &c, const QString &v) {
        return QJsonObject { { u"channel"_qs, c }, { u"version"_qs, v }, { u"label"_qs, v },
            { u"url"_qs, f.sim.firmwareUrl(u"/firmware/x-"_qs + v).toString() } };
    };
    // S19, xil and nand are what an unmodified simulated miner reports, so this catalogue applies
    // to host 1. The stable entry sits between the two latest ones, so the filter has to skip it
    // and keep the order 1.2, 1.3.
    f.sim.setCatalogue(u"S19"_qs, u"xil"_qs, u"nand"_qs,
        QJsonArray { entry(u"latest"_qs, u"1.2"_qs), entry(u"stable"_qs, u"1.1"_qs), entry(u"latest"_qs, u"1.3"_qs) });
    f.writeSettings(1, 1, { { u"software_channel"_qs, channel } });
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    // Waits for the catalogue and not for the cell, since an expected "v-" could not be told from
    // a cell still waiting for its versions. The list fills even when no entry matches the
    // channel, so the filtering happens when the cell text is made.
    QTRY_VERIFY_WITH_TIMEOUT(!qobject_cast<MinerKorvelOS *>(f.manager->at(0))->updates().isEmpty(), 10000);
    QCOMPARE(f.cell(0, 6), shown);
}

void TestMinerPage::bulkUpdate_data()
{
    QTest::addColumn<bool>("oneFails");
    QTest::newRow("all succeed") << false;
    QTest::newRow("one with a wrong password") << true;
}

// The update turns the rings green (a failing miner red), keeps the rows' taps and boxes
// disabled while it runs (the address stays active) and records how it ended.
void TestMinerPage::bulkUpdate()
{
    QFETCH(bool, oneFails);
    MinerPageFixture f(7);
    // The 700 ms upload delay keeps the update running while the checks between its start and its
    // end are made.
    QVERIFY(f.addMiner(1, simMiner([](SimMiner &m) { m.uploadDelayMs = 700; })));
    QVERIFY(f.addMiner(2, simMiner([](SimMiner &m) { m.uploadDelayMs = 700; })));
    QVERIFY(f.addMiner(3, simMiner([oneFails](SimMiner &m) {
        m.behaviour = oneFails ? SimBehaviour::WrongPassword : SimBehaviour::Normal;
    })));
    // Host 4 is never selected and serves as the control: its progress and its unlock count have
    // to stay at zero.
    QVERIFY(f.addMiner(4));
    // Three at a time for three selected miners, so none has to queue for a slot.
    f.writeSettings(1, 4, { { u"max_parallel_updates"_qs, 3 } });
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    // Row 2 shows its available version even with the wrong password, so it enters the update in
    // the same state in both data rows and fails only there.
    QTRY_VERIFY_WITH_TIMEOUT(f.cell(2, 6) == u"v-2.1.0"_qs, 10000);
    for (int row : { 0, 1, 2 })
        f.clickRow(row);
    const qsizetype from = EventLog::instance().size();

    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::bulkUpdateFinished);
    QVERIFY(f.startUpdate());
    QVERIFY(f.page->isUpdating());
    QVERIFY(!f.updateButton()->isEnabled());
    QVERIFY(!f.list()->rowActionsEnabled());
    // Taps and boxes change nothing now; the select-all box and the address still work.
    f.clickRow(3);
    f.clickBox(3);
    f.clickBox(0);
    // Still the three from before: row 3 was not added by its tap or box, and row 0 was not
    // removed by its box.
    QCOMPARE(f.manager->selectionSize(), 3);
    QVERIFY(!f.manager->isSelected(*f.manager->at(3)));
    _urls.urls.clear();
    f.clickAddress(0);
    QCOMPARE(_urls.urls.size(), 1);
    QVERIFY(f.selectAllBox()->isEnabled());
    QVERIFY(f.scanButton()->isEnabled());

    QVERIFY(!finished.isEmpty() || finished.wait(30000));
    // The signal's first argument is true only if no miner failed, so one failure among three
    // makes it false.
    QCOMPARE(finished.first().first().toBool(), !oneFails);
    QVERIFY(!f.page->isUpdating());
    QVERIFY(f.updateButton()->isEnabled());
    QVERIFY(f.list()->rowActionsEnabled());
    for (int row : { 0, 1, 2 }) {
        // Row 2 is host 3, the one given the wrong password in the second data row.
        const bool failed = oneFails && row == 2;
        QCOMPARE(f.role(row, MinerTableModel::HasErrorRole).toBool(), failed);
        QCOMPARE(f.role(row, MinerTableModel::HasSuccessRole).toBool(), !failed);
        QCOMPARE(MinerRowDelegate::ringColor(!failed, failed, false),
            failed ? QColor(0xe5, 0x39, 0x35) : QColor(0x43, 0xa0, 0x47));
        // A failed ring keeps the percentage it had reached, so only the successful ones must read
        // 100%.
        if (!failed)
            QCOMPARE(MinerTableModel::percentText(f.role(row, MinerTableModel::ProgressRole).toDouble()), u"100%"_qs);
    }
    QCOMPARE(f.role(3, MinerTableModel::ProgressRole).toDouble(), 0.0); // not selected, not touched
    const QStringList records = MinerPageFixture::messagesSince(from);
    QVERIFY(records.contains(u"Bulk Update started for selected miners."_qs));
    // The closing record has to be the very last, after anything recorded for single miners.
    QCOMPARE(records.last(), oneFails ? u"Bulk Update ended with errors."_qs : u"Bulk Update ended without errors."_qs);
    QCOMPARE(f.sim.unlockCount(f.address(4)), 0);
}

void TestMinerPage::pageLeftWhileWorkRuns_data()
{
    QTest::addColumn<bool>("update");
    QTest::newRow("scan") << false;
    QTest::newRow("bulk update") << true;
}

// The page is destroyed while its scan or update runs: the work ends in the manager and its
// closing record is still made; nothing touches the gone page.
void TestMinerPage::pageLeftWhileWorkRuns()
{
    QFETCH(bool, update);
    MinerPageFixture f(8);
    QVERIFY(f.addMiner(1, simMiner([](SimMiner &m) { m.uploadDelayMs = 500; })));
    QVERIFY(f.addMiner(2, simMiner([](SimMiner &m) {
        // The slow answer holds the scan open, as the upload delay on host 1 holds the update, so
        // the page is destroyed in the middle of the work.
        m.behaviour = SimBehaviour::Slow;
        m.delayMs = 400;
    })));
    f.writeSettings(1, 2);
    QVERIFY(f.openPage());
    // An update needs miners that are listed, know their versions and are selected. The scan case
    // starts from an empty manager instead.
    if (update) {
        QVERIFY(f.scan());
        QTRY_VERIFY_WITH_TIMEOUT(f.cell(0, 6) == u"v-2.1.0"_qs, 10000);
        QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    }
    const qsizetype from = EventLog::instance().size();
    if (update)
        QVERIFY(f.startUpdate());
    else
        QTest::mouseClick(f.scanButton(), Qt::LeftButton);
    // Guards the test's premise: if the work had already ended, destroying the page would prove
    // nothing.
    QVERIFY(update ? f.page->isUpdating() : f.page->isScanning());
    // Only the page goes. The manager belongs to the fixture and has to outlive every page that
    // refers to it.
    f.page.reset();

    const QString closing = update ? u"Bulk Update ended without errors."_qs : u"Network scan ended successfully."_qs;
    // With the page gone there is no signal left to spy on, so the event log shows that the work
    // ended.
    QTRY_VERIFY_WITH_TIMEOUT(MinerPageFixture::messagesSince(from).contains(closing), 20000);
    QCOMPARE(f.manager->size(), 2);

    // Shown again: a new page object with fresh flags, counting what the manager holds.
    f.page = std::make_unique<MinerKorvelOSView>(f.context, *f.manager);
    QSignalSpy loaded(f.page.get(), &MinerKorvelOSView::settingsLoadFinished);
    // If the settings are already loaded no signal will follow, so the flag is asked before
    // waiting.
    QVERIFY(!f.page->isLoading() || loaded.wait(10000));
    QVERIFY(!f.page->isScanning() && !f.page->isUpdating());
    QCOMPARE(f.page->model()->rowCount(), 2);
    // The selection lives in the manager and survives the page: two miners after the update case,
    // none after a plain scan.
    QCOMPARE(
        f.page->counterText(), update ? u"2 shown · 2 selected · 2 found"_qs : u"2 shown · 0 selected · 2 found"_qs);
}

// A miner's change is one dataChanged of its own row; a spinning ring animates only while
// such a row is visible.
void TestMinerPage::oneMinersChangeTouchesItsRowOnly()
{
    MinerPageFixture f(9);
    for (int host = 1; host <= 3; ++host)
        QVERIFY(f.addMiner(host));
    f.writeSettings(1, 3);
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    // No events are processed between here and the size check, so a background refresh cannot add
    // to the count of one.
    QSignalSpy changed(f.page->model(), &QAbstractItemModel::dataChanged);
    auto *miner = qobject_cast<MinerKorvelOS *>(f.manager->at(1));
    // Setting the status and emitting changed() together give a single dataChanged. With false as
    // the first argument the ring spins although a progress of 0.75 is held.
    miner->status().set(false, { .progress = 0.75 });
    Q_EMIT miner->changed();
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.first().at(0).toModelIndex().row(), 1);
    QCOMPARE(changed.first().at(1).toModelIndex().row(), 1);
    QVERIFY(f.list()->isAnimating());
    QCOMPARE(MinerTableModel::percentText(f.role(1, MinerTableModel::ProgressRole).toDouble()), u"75%"_qs);

    miner->status().set(true, { .progress = 1.0, .hasSuccess = true });
    Q_EMIT miner->changed();
    // Polled, because the animation may stop a little after the change that ends the spinning.
    QTRY_VERIFY(!f.list()->isAnimating());
}

void TestMinerPage::ringLook_data()
{
    QTest::addColumn<double>("progress");
    QTest::addColumn<bool>("hasSuccess");
    QTest::addColumn<bool>("hasError");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("percent");
    QTest::addColumn<QColor>("color");
    const QColor red(0xe5, 0x39, 0x35), green(0x43, 0xa0, 0x47);
    // Without a result the ring's colour depends on the theme alone: black on light, white on
    // dark.
    QTest::newRow("fresh, light") << 0.0 << false << false << false << u"0%"_qs << QColor(Qt::black);
    QTest::newRow("fresh, dark") << 0.0 << false << false << true << u"0%"_qs << QColor(Qt::white);
    QTest::newRow("three quarters") << 0.75 << false << false << false << u"75%"_qs << QColor(Qt::black);
    // 0.999 is 99.9 percent and shows as 99%, so 100% is not reached before the work is done.
    QTest::newRow("truncated, not rounded") << 0.999 << false << false << false << u"99%"_qs << QColor(Qt::black);
    // In doubles 0.29 * 100 is slightly below 29, so plain truncation would show 28%. The
    // conversion has to absorb that error and still cut 99.9 down to 99.
    QTest::newRow("binary rounding") << 0.29 << false << false << false << u"29%"_qs << QColor(Qt::black);
    QTest::newRow("success") << 1.0 << true << false << false << u"100%"_qs << green;
    // Dark is set here, yet red is expected: a result's colour takes precedence over the theme's.
    QTest::newRow("failure keeps its percentage") << 0.5 << false << true << true << u"50%"_qs << red;
    QTest::newRow("error wins over success") << 1.0 << true << true << false << u"100%"_qs << red;
}

void TestMinerPage::ringLook()
{
    QFETCH(double, progress);
    QFETCH(bool, hasSuccess);
    QFETCH(bool, hasError);
    QFETCH(bool, dark);
    QFETCH(QString, percent);
    QFETCH(QColor, color);
    // Both functions are static and depend on their arguments alone, so this test needs no
    // fixture, page or simulator.
    QCOMPARE(MinerTableModel::percentText(progress), percent);
    QCOMPARE(MinerRowDelegate::ringColor(hasSuccess, hasError, dark), color);
}

// Page 0 of the scaffold is the miner page over the one manager of the context: miners
// found there are still listed when the page is made again.
void TestMinerPage::pageZeroSharesTheContextsManager()
{
    MinerPageFixture f(11);
    QVERIFY(f.addMiner(1));
    QVERIFY(f.addMiner(2));
    f.writeSettings(1, 2);
    QVERIFY(f.sim.startService());
    qputenv("BEXA_SERVICE_URL", f.sim.serviceUrl().toString().toUtf8());
    MinerManager &shared = f.context.minerManager();
    QCOMPARE(&f.context.minerManager(), &shared);
    // This test uses the context's manager and not the fixture's, so the simulator's port has to
    // be given to it by hand before the scan.
    shared.setMinerPort(f.sim.minerPort());

    // Declared before the page pointers so that it is destroyed after them. A Qt parent deletes
    // its remaining children, and the pointers would then delete the pages a second time.
    QWidget area;
    std::unique_ptr<QWidget> first(createPage(Pages::home, f.context, &area));
    auto *page = qobject_cast<MinerKorvelOSView *>(first.get());
    QVERIFY(page);
    QSignalSpy loaded(page, &MinerKorvelOSView::settingsLoadFinished);
    QVERIFY(!page->isLoading() || loaded.wait(10000));
    QSignalSpy scanned(page, &MinerKorvelOSView::scanFinished);
    // Called directly because the area is never shown, so there is no visible button to click.
    page->startScan();
    QVERIFY(!scanned.isEmpty() || scanned.wait(10000));
    QCOMPARE(shared.size(), 2);
    first.reset();

    std::unique_ptr<QWidget> again(createPage(Pages::home, f.context, &area));
    // The count is right as soon as the page is made, with no new scan and no wait: the rows come
    // from the shared manager.
    QCOMPARE(qobject_cast<MinerKorvelOSView *>(again.get())->model()->rowCount(), 2);
}

// With BEXA_SCREENSHOTS_DIR set: the page mid-update (a spinning ring, a filling one, a
// green and a red one) in the light and dark themes and in Persian, as PNG files there.
void TestMinerPage::screenshotsMidUpdate()
{
    const QString out = qEnvironmentVariable("BEXA_SCREENSHOTS_DIR");
    if (out.isEmpty())
        QSKIP("BEXA_SCREENSHOTS_DIR not set");
    MinerPageFixture f(10);
    QVERIFY(f.addMiner(1, simMiner([](SimMiner &m) {
        // Five seconds of upload delay keep row 0 spinning while the other three reach the states
        // wanted for the picture.
        m.uploadDelayMs = 5000;
        m.hostname = u"rack1-a"_qs;
    })));
    QVERIFY(f.addMiner(2, simMiner([](SimMiner &m) {
        m.model = u"S21"_qs;
        m.platform = u"zynq"_qs;
        m.fwVersion = u"1.4.2"_qs;
    })));
    QVERIFY(f.addMiner(3, simMiner([](SimMiner &m) { m.buildName = u"korvel-lts"_qs; })));
    QVERIFY(f.addMiner(4, simMiner([](SimMiner &m) {
        // The upload to this miner fails, which gives the red ring.
        m.behaviour = SimBehaviour::Upload500;
        m.installType = u"sd"_qs;
    })));
    QVERIFY(f.addMiner(5, simMiner([](SimMiner &m) {
        m.model = u"S19j Pro"_qs;
        m.fwVersion = u"2.1.0"_qs;
    })));
    QVERIFY(f.addMiner(6));
    QVERIFY(f.sim.startService());
    qputenv("BEXA_SERVICE_URL", f.sim.serviceUrl().toString().toUtf8());
    // The S21's firmware arrives slowly: its ring fills while the others move on.
    SimFirmwareFile slow;
    // 3 MiB at 512 KiB per second takes about 6 seconds, long enough to catch the ring partly
    // filled.
    slow.size = 3 * 1024 * 1024;
    slow.bytesPerSecond = 512 * 1024;
    f.sim.setFirmwareFile(u"/firmware/slow.bin"_qs, slow);
    // Only host 2 reports S21 on zynq, so the slow file holds up that miner alone. Its two entries
    // in the latest channel also show how a cell with several versions looks.
    f.sim.setCatalogue(u"S21"_qs, u"zynq"_qs, u"nand"_qs,
        QJsonArray {
            QJsonObject { { u"channel"_qs, u"latest"_qs }, { u"version"_qs, u"2.1.0"_qs },
                { u"label"_qs, u"Stable"_qs }, { u"url"_qs, f.sim.firmwareUrl(u"/firmware/slow.bin"_qs).toString() } },
            QJsonObject { { u"channel"_qs, u"latest"_qs }, { u"version"_qs, u"2.0.4"_qs },
                { u"label"_qs, u"Stable"_qs },
                { u"url"_qs, f.sim.firmwareUrl(u"/firmware/slow.bin"_qs).toString() } } });
    // Four at a time for the four selected miners, so all the rings are active together.
    f.writeSettings(1, 12, { { u"max_parallel_updates"_qs, 4 } });
    QVERIFY(f.openPage());
    f.page->resize(1280, 460);
    QVERIFY(f.scan());
    QTRY_VERIFY_WITH_TIMEOUT(f.cell(1, 6) == u"v-2.1.0, 2.0.4"_qs, 10000);
    for (int row : { 0, 1, 2, 3 })
        f.clickRow(row);
    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::bulkUpdateFinished);
    QVERIFY(f.startUpdate());
    // Success and failure last once reached, so they are awaited first. The spinning and the
    // filling ring are passing states and are checked last, right before the pictures are taken.
    QTRY_VERIFY_WITH_TIMEOUT(f.role(2, MinerTableModel::HasSuccessRole).toBool(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(f.role(3, MinerTableModel::HasErrorRole).toBool(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!f.role(0, MinerTableModel::DeterminateRole).toBool(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(f.role(1, MinerTableModel::ProgressRole).toDouble() > 0.15, 10000);

    QVERIFY(savePageShotsInEveryLook(f, out, u"miner-page"_qs));
    // The update has to end before the final picture, which shows the result of every ring.
    QVERIFY(!finished.isEmpty() || finished.wait(30000));
    QVERIFY(savePageShot(f, out, u"miner-page-after-update"_qs));
}

int main(int argc, char **argv)
{
    // The shared runner takes the place of Qt's QTEST_MAIN, and its result is the exit code of the
    // process.
    return runMinerPageTest<TestMinerPage>(argc, argv);
}

#include "test_miner_page.moc"
