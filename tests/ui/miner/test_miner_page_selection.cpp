// The miner page acts on what the user sees: select-all and its state cover the rows shown,
// the confirmation tells of selected miners the filter hides and can leave them out, a click
// acts on the row under the pointer, and the counter and the filter say what is shown.

#include "miner_page_fixture.h"

#include <QLabel>
#include <QSettings>
#include <QLineEdit>
#include <QScrollBar>

using namespace std::chrono_literals;

class TestMinerPageSelection final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        Settings::setCredentialService(QStringLiteral("BexaMinerSelectionTest"));
        Settings::setCredentialTimeout(2s);
    }

    void selectAllActsOnRowsShown_data();
    void selectAllActsOnRowsShown();
    void confirmationCounts_data();
    void confirmationCounts();
    void clickActsOnTheRowUnderThePointer_data();
    void clickActsOnTheRowUnderThePointer();
    void counterFollowsTheScan();
    void addressFilter_data();
    void addressFilter();
    void emptyTableSaysHowToStart();

private:
    static void typeFilter(MinerPageFixture &f, const QString &text)
    {
        auto *filter = f.find<QLineEdit>(u"minerFilter"_qs);
        filter->clear();
        QTest::keyClicks(filter, text);
    }
    static QStringList selectedNames(const MinerPageFixture &f)
    {
        QStringList names;
        for (Miner *miner : f.manager->selection())
            names << miner->name();
        names.sort();
        return names;
    }
};

void TestMinerPageSelection::selectAllActsOnRowsShown_data()
{
    // The filter typed, the hosts selected before it, the answer to the confirmation; then
    // the hosts the update reached.
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QList<int>>("before");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QList<int>>("updated");
    QTest::newRow("host names, none hidden") << u"rig-a"_qs << QList<int> {} << u"all"_qs << QList<int> { 1, 2, 3 };
    QTest::newRow("one hidden, update all")
        << u"rig-a"_qs << QList<int> { 10 } << u"all"_qs << QList<int> { 1, 2, 3, 10 };
    QTest::newRow("one hidden, only the shown")
        << u"rig-a"_qs << QList<int> { 10 } << u"shown"_qs << QList<int> { 1, 2, 3 };
    // A whole address is that miner only, not .10 to .19.
    QTest::newRow("one address") << u"127.77.50.1"_qs << QList<int> {} << u"all"_qs << QList<int> { 1 };
}

// With a filter, select-all picks the rows shown and its box speaks of them; a second click
// clears them and leaves hidden miners selected. The update that follows reaches the rows
// shown, or also the hidden ones when the user says so.
void TestMinerPageSelection::selectAllActsOnRowsShown()
{
    QFETCH(QString, filter);
    QFETCH(QList<int>, before);
    QFETCH(QString, answer);
    QFETCH(QList<int>, updated);
    MinerPageFixture f(50);
    for (int host : { 1, 2, 3 })
        QVERIFY(f.addMiner(host, simMiner([host](SimMiner &m) { m.hostname = u"rig-a-%1"_qs.arg(host); })));
    for (int host : { 10, 11 })
        QVERIFY(f.addMiner(host, simMiner([host](SimMiner &m) { m.hostname = u"rig-b-%1"_qs.arg(host); })));
    f.writeSettings(1, 11, { { u"max_parallel_updates"_qs, 5 } });
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    QTRY_VERIFY_WITH_TIMEOUT(f.cell(4, 6) == u"v-2.1.0"_qs && f.cell(0, 1) == u"rig-a-1"_qs, 10000);
    const QList<int> hosts { 1, 2, 3, 10, 11 };
    for (int host : before)
        f.clickRow(int(hosts.indexOf(host)));

    typeFilter(f, filter);
    const int shown = f.page->shownModel()->rowCount();
    QCOMPARE(shown, filter == u"rig-a" ? 3 : 1);
    QCOMPARE(f.selectAllBox()->checkState(), Qt::Unchecked); // none of the rows shown is selected
    QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    QCOMPARE(f.manager->selectionSize(), shown + before.size());
    QCOMPARE(f.selectAllBox()->checkState(), Qt::Checked);
    QCOMPARE(f.page->counterText(), u"%1 shown · %2 selected · 5 found"_qs.arg(shown).arg(shown + before.size()));
    // A second click clears what is shown; what the filter hides stays selected.
    QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    QCOMPARE(f.manager->selectionSize(), before.size());
    QCOMPARE(f.selectAllBox()->checkState(), Qt::Unchecked);
    QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    // One shown row deselected by hand: some of the rows shown are selected.
    if (shown > 1) {
        f.clickRow(0);
        QCOMPARE(f.selectAllBox()->checkState(), Qt::PartiallyChecked);
        f.clickRow(0);
    }

    QTest::mouseClick(f.updateButton(), Qt::LeftButton);
    OverlayDialog *dialog = f.confirmation();
    QVERIFY(dialog);
    const QString message = dialog->messageLabel()->text();
    auto *onlyShown = dialog->findChild<QPushButton *>(u"confirmShownOnlyButton"_qs);
    QCOMPARE(message.contains(u"Hidden by the filter: 1"_qs), !before.isEmpty());
    QCOMPARE(onlyShown->isVisible(), !before.isEmpty());
    if (!before.isEmpty())
        QCOMPARE(onlyShown->text(), u"Update only the %1 shown"_qs.arg(shown));
    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::bulkUpdateFinished);
    QTest::mouseClick(
        answer == u"shown" ? onlyShown : dialog->findChild<QPushButton *>(u"confirmUpdateButton"_qs), Qt::LeftButton);
    QVERIFY(!finished.isEmpty() || finished.wait(30000));
    for (int host : hosts)
        QCOMPARE(f.sim.unlockCount(f.address(host)), updated.contains(host) ? 1 : 0);
    if (answer == u"shown")
        QCOMPARE(f.manager->selectionSize(), shown);
}

void TestMinerPageSelection::confirmationCounts_data()
{
    // Whether the box "leave out the ones already on the version offered" is ticked, and which
    // update button answers; then the hosts the update reached.
    QTest::addColumn<bool>("leaveOut");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QList<int>>("updated");
    QTest::newRow("up to date included, as by default") << false << u"all"_qs << QList<int> { 1, 2, 4 };
    QTest::newRow("up to date left out") << true << u"all"_qs << QList<int> { 1, 4 };
    QTest::newRow("up to date left out, only the shown") << true << u"shown"_qs << QList<int> { 1 };
}

// The confirmation counts what the selection holds: the miners already on the version the
// channel offers (with the choice to leave them out, remembered for the next time), those
// whose update list could not be read and those the filter hides.
void TestMinerPageSelection::confirmationCounts()
{
    QFETCH(bool, leaveOut);
    QFETCH(QString, answer);
    QFETCH(QList<int>, updated);
    MinerPageFixture f(54);
    QVERIFY(f.addMiner(1, simMiner([](SimMiner &m) { m.hostname = u"rig-a-1"_qs; })));
    QVERIFY(f.addMiner(2, simMiner([](SimMiner &m) {
        m.hostname = u"rig-a-2"_qs;
        m.fwVersion = u"2.1.0"_qs;
    })));
    QVERIFY(f.addMiner(3, simMiner([](SimMiner &m) { m.behaviour = SimBehaviour::Info500; })));
    QVERIFY(f.addMiner(4, simMiner([](SimMiner &m) { m.hostname = u"rig-b-4"_qs; })));
    f.writeSettings(1, 4, { { u"max_parallel_updates"_qs, 4 } });
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    QTRY_VERIFY_WITH_TIMEOUT(f.cell(3, 6) == u"v-2.1.0"_qs && f.cell(1, 1) == u"rig-a-2"_qs, 10000);
    QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    typeFilter(f, u"rig-a"_qs);
    QCOMPARE(f.page->shownModel()->rowCount(), 2);

    f.updateButton()->setFocus();
    QTest::keyClick(f.updateButton(), Qt::Key_Space);
    OverlayDialog *dialog = f.confirmation();
    QVERIFY(dialog);
    const auto title = [&dialog] { return dialog->findChild<QLabel *>(u"dialogTitle"_qs)->text(); };
    auto *box = dialog->findChild<QCheckBox *>(u"confirmLeaveOutUpToDate"_qs);
    auto *onlyShown = dialog->findChild<QPushButton *>(u"confirmShownOnlyButton"_qs);
    QCOMPARE(title(), u"Update 4 miners?"_qs);
    QCOMPARE(dialog->messageLabel()->text(),
        u"Channel: latest\nVersions to install: 2.1.0 (3)\nAlready on the version offered: 1\n"
        "Update list could not be read: 1\nHidden by the filter: 2"_qs);
    QVERIFY(box->isVisible());
    QCOMPARE(box->text(), u"Leave out the 1 already on the version offered"_qs);
    QVERIFY(!box->isChecked()); // included unless the user leaves them out
    QCOMPARE(onlyShown->text(), u"Update only the 2 shown"_qs);
    if (leaveOut) {
        // From the keyboard: Tab from Cancel reaches the box first.
        QTest::keyClick(f.page->window()->focusWidget(), Qt::Key_Tab);
        QCOMPARE(f.page->window()->focusWidget(), box);
        QTest::keyClick(box, Qt::Key_Space);
        QVERIFY(box->isChecked());
        QCOMPARE(title(), u"Update 3 miners?"_qs);
        QCOMPARE(onlyShown->text(), u"Update only the 1 shown"_qs);
    }
    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::bulkUpdateFinished);
    QTest::mouseClick(
        answer == u"shown" ? onlyShown : dialog->findChild<QPushButton *>(u"confirmUpdateButton"_qs), Qt::LeftButton);
    QVERIFY(!finished.isEmpty() || finished.wait(30000));
    for (int host : { 1, 2, 4 })
        QCOMPARE(f.sim.unlockCount(f.address(host)), updated.contains(host) ? 1 : 0);
    QCOMPARE(QSettings(f.dir.filePath(u"settings.ini"_qs), QSettings::IniFormat)
                 .value(u"leave_out_up_to_date"_qs)
                 .toBool(),
        leaveOut);

    // The next confirmation offers the choice made last. With the one miner already on the
    // version offered left out, nothing remains: only Cancel answers.
    typeFilter(f, QString());
    f.manager->deselectAll();
    f.clickRow(1);
    QCOMPARE(selectedNames(f), QStringList({ f.address(2).toString() }));
    QTest::mouseClick(f.updateButton(), Qt::LeftButton);
    QVERIFY((dialog = f.confirmation()));
    box = dialog->findChild<QCheckBox *>(u"confirmLeaveOutUpToDate"_qs);
    QCOMPARE(box->isChecked(), leaveOut);
    box->setChecked(true);
    QCOMPARE(title(), u"Update 0 miners?"_qs);
    QVERIFY(!dialog->findChild<QPushButton *>(u"confirmUpdateButton"_qs)->isEnabled());
    dialog->dismiss();
    QTRY_VERIFY(!f.confirmation());
}

void TestMinerPageSelection::clickActsOnTheRowUnderThePointer_data()
{
    // Where the pointer is in the viewport of a list scrolled to `scroll` pixels: a fraction of
    // its height.
    QTest::addColumn<int>("scroll");
    QTest::addColumn<double>("at");
    QTest::newRow("middle of the view") << 1000 << 0.5;
    QTest::newRow("row cut at the bottom edge") << 1000 << 0.995;
    QTest::newRow("row cut at the top edge") << 1017 << 0.01;
}

// A freshly shown page, its list scrolled and never focused: the first click selects the
// miner drawn under the pointer, and the rows do not move under it.
void TestMinerPageSelection::clickActsOnTheRowUnderThePointer()
{
    QFETCH(int, scroll);
    QFETCH(double, at);
    MinerPageFixture f(51);
    for (int host = 1; host <= 60; ++host)
        QVERIFY(f.addMiner(host));
    f.writeSettings(1, 60);
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    QVERIFY(f.showPage()); // a fresh page over the found miners
    // An active window, as on a desktop: only then does a press give the list the focus.
    f.page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.page.get()));
    MinerListView *list = f.list();
    QTRY_COMPARE(list->model()->rowCount(), 60);
    QVERIFY(!list->hasFocus());
    QVERIFY(!list->currentIndex().isValid());
    list->verticalScrollBar()->setValue(scroll);
    const int before = list->verticalScrollBar()->value();
    QVERIFY(before > 0);

    const QPoint point(list->cellCenter(0, 2).x(), int(list->viewport()->height() * at));
    const QModelIndex under = list->indexAt(point);
    QVERIFY(under.isValid());
    const QString name = under.data(MinerTableModel::NameRole).toString();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, point);
    QCOMPARE(selectedNames(f), QStringList({ name }));
    QCOMPARE(list->verticalScrollBar()->value(), before);
    QVERIFY(list->hasFocus());
    QCOMPARE(list->currentIndex().data(MinerTableModel::NameRole).toString(), name);
}

// While a scan adds miners the counter follows it; the counter counts the rows shown, the
// miners selected and found.
void TestMinerPageSelection::counterFollowsTheScan()
{
    MinerPageFixture f(52);
    QVERIFY(f.addMiner(1));
    QVERIFY(f.addMiner(2));
    QVERIFY(f.addMiner(3, simMiner([](SimMiner &m) {
        m.behaviour = SimBehaviour::Slow;
        m.delayMs = 1500;
    })));
    f.writeSettings(1, 3);
    QVERIFY(f.openPage());
    QCOMPARE(f.page->counterText(), u"0 shown · 0 selected · 0 found"_qs);
    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::scanFinished);
    QTest::mouseClick(f.scanButton(), Qt::LeftButton);
    auto *counter = f.find<QLabel>(u"selectionCounter"_qs);
    QTRY_COMPARE(counter->text(), u"2 shown · 0 selected · 2 found"_qs);
    QVERIFY(f.page->isScanning());
    QVERIFY(!finished.isEmpty() || finished.wait(20000));
    QCOMPARE(counter->text(), u"3 shown · 0 selected · 3 found"_qs);
    f.clickRow(1);
    typeFilter(f, f.address(1).toString());
    QCOMPARE(counter->text(), u"1 shown · 1 selected · 3 found"_qs);
    QCOMPARE(f.selectAllBox()->text(), u"Select All"_qs);
}

void TestMinerPageSelection::addressFilter_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("matches"); // of 10.0.0.1, 10.0.0.15, 10.0.0.100, 10.0.1.1, 110.0.0.1
    QTest::newRow("whole address") << u"10.0.0.1"_qs << QStringList { u"10.0.0.1"_qs };
    QTest::newRow("block, ending in a dot")
        << u"10.0.0."_qs << QStringList { u"10.0.0.1"_qs, u"10.0.0.15"_qs, u"10.0.0.100"_qs };
    QTest::newRow("leading parts") << u"10.0"_qs
                                   << QStringList { u"10.0.0.1"_qs, u"10.0.0.15"_qs, u"10.0.0.100"_qs, u"10.0.1.1"_qs };
    QTest::newRow("digits alone: a part anywhere") << u"15"_qs << QStringList { u"10.0.0.15"_qs };
}

void TestMinerPageSelection::addressFilter()
{
    QFETCH(QString, text);
    QFETCH(QStringList, matches);
    QStringList matched;
    for (const QString &address :
        { u"10.0.0.1"_qs, u"10.0.0.15"_qs, u"10.0.0.100"_qs, u"10.0.1.1"_qs, u"110.0.0.1"_qs }) {
        if (MinerFilterModel::addressMatches(address, text))
            matched << address;
    }
    QCOMPARE(matched, matches);
}

// A first start shows how to begin instead of an empty table; a filter that hides every row
// says so.
void TestMinerPageSelection::emptyTableSaysHowToStart()
{
    MinerPageFixture f(53);
    QVERIFY(f.addMiner(1));
    f.writeSettings(1, 1);
    QVERIFY(f.openPage());
    QCOMPARE(f.list()->emptyText(),
        u"No miners yet. Set the address range on the “Network Settings” page, then press “Scan Network”."_qs);
    // Painted in the middle of the list.
    const QImage empty = f.list()->viewport()->grab().toImage();
    const QColor background = empty.pixelColor(2, 2);
    bool written = false;
    for (int x = 0; x < empty.width() && !written; ++x)
        written = empty.pixelColor(x, empty.height() / 2) != background;
    QVERIFY(written);
    f.context.setLanguage(u"fa"_qs);
    QVERIFY(f.list()->emptyText().contains(f.context.localizations().networkSettings()));
    f.context.setLanguage(u"en"_qs);

    QVERIFY(f.scan());
    typeFilter(f, u"nothing-like-this"_qs);
    QCOMPARE(f.page->shownModel()->rowCount(), 0);
    QCOMPARE(f.list()->emptyText(), u"No miner matches the filter."_qs);
}

int main(int argc, char **argv)
{
    return runMinerPageTest<TestMinerPageSelection>(argc, argv);
}

#include "test_miner_page_selection.moc"
