// The update history on the miner page, driven as a user: a run cut off when the window closed
// in the middle of it, the page shown again offering to select what that run did not finish,
// and a miner's history from its row menu.

#include "miner/update_history_recorder.h"
#include "ui/miner/miner_history_view.h"

#include "miner_page_fixture.h"

#include <QLabel>
#include <QMenu>
#include <QTreeWidget>

using namespace Qt::StringLiterals;

namespace
{

// Runs one update of four simulated miners, one at a time, and follows what it leaves in the
// history file through to the page. Two recorders write to the same path in turn: the first is
// deleted mid-run, the second is made before the page is shown again. The test then reads the file
// itself and uses that run as the expected value for the banner, the selection and the history
// dialog. The steps depend on each other, so their order matters.
bool fileHas(const QString &path, const QByteArray &text)
{
    // Opens the file afresh on each call, and a file that can't be opened counts as not containing
    // the text, so this can be polled before anything has been written.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(text);
}

// Takes the list by value, so the caller's own order stays as it was.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

class TestMinerPageHistory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void interruptedRunOfferAndRowHistory()
    {
        MinerPageFixture f(40);
        for (int host = 1; host <= 4; ++host)
            QVERIFY(f.addMiner(host, simMiner([](SimMiner &m) { m.uploadDelayMs = 600; })));
        // One update at a time, with 600 ms per upload, leaves miners still without an outcome
        // when the first result is written.
        f.writeSettings(1, 4, { { u"max_parallel_updates"_s, 1 } });
        QVERIFY(f.openPage());
        const QString path = f.dir.filePath(u"data/update-history.jsonl"_s);
        // The window's recorder, made with its manager.
        auto *closing = new UpdateHistoryRecorder(*f.manager, u"window"_s, UpdateHistory(path), f.manager.get());
        QVERIFY(f.scan());
        QCOMPARE(f.manager->size(), 4);
        QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
        // Connected before the update starts, so an early end of the run is still counted.
        QSignalSpy finished(f.manager.get(), &MinerManager::updateFinished);
        QVERIFY(f.startUpdate());
        // The window closes once the first miner has its outcome: its recorder goes with it.
        QTRY_VERIFY_WITH_TIMEOUT(fileHas(path, "\"type\":\"result\""), 30000);
        // Only the recorder goes; the manager lives on and carries the run to its end with nobody
        // recording it. Deleting the child also takes it off the manager's list of children.
        delete closing;
        // wait() looks only for a further signal, so a run that has already ended must be caught
        // by the isEmpty() check first.
        QVERIFY(!finished.isEmpty() || finished.wait(60000));

        // The next start of the window: the page offers the machines that run did not finish.
        f.manager->deselectAll();
        new UpdateHistoryRecorder(*f.manager, u"window"_s, UpdateHistory(path), f.manager.get());
        QVERIFY(f.showPage());
        const QList<HistoryRun> runs = UpdateHistory(path).runs();
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs.first().ending, u"interrupted"_s);
        QStringList unfinished;
        for (const HistoryMiner &miner : runs.first().unfinished())
            unfinished << miner.address;
        // At least one miner has its result and at least one has none. With a single result
        // recorded, 3 of the 4 are unfinished and the banner must contain "3".
        QVERIFY(!unfinished.isEmpty() && unfinished.size() < 4);
        auto *banner = f.find<QWidget>(u"interruptedRunBanner"_s);
        QVERIFY(banner && banner->isVisible());
        QVERIFY2(f.find<QLabel>(u"interruptedRunText"_s)->text().contains(QString::number(unfinished.size())),
            qPrintable(f.find<QLabel>(u"interruptedRunText"_s)->text()));
        auto *select = f.find<QPushButton>(u"selectUnfinishedButton"_s);
        QVERIFY(select->isEnabled());
        QTest::mouseClick(select, Qt::LeftButton);
        QStringList selected;
        for (const Miner *miner : f.manager->selection())
            selected << miner->name();
        // Both sides are sorted because selection order and file order need not agree. The
        // selection was cleared earlier, so these miners come from the button alone.
        QCOMPARE(sorted(selected), sorted(unfinished));

        const QString shots = qEnvironmentVariable("BEXA_SCREENSHOTS_DIR");
        if (!shots.isEmpty()) {
            QDir().mkpath(shots);
            QVERIFY(savePageShot(f, shots, u"interrupted-offer-light"_s));
        }

        // Right-click the row of the miner that finished: its history, one run, its outcome.
        const HistoryMiner done = runs.first().miners.first();
        QVERIFY(!done.isUnfinished());
        int row = -1;
        for (int i = 0; i < f.page->model()->rowCount(); ++i) {
            if (f.role(i, MinerTableModel::NameRole).toString() == done.address)
                row = i;
        }
        QVERIFY(row >= 0);
        const QPoint at = f.list()->cellCenter(row, 3);
        // Sent by hand, since a simulated right click from QTest doesn't produce a context menu
        // event.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, f.list()->viewport()->mapToGlobal(at));
        QApplication::sendEvent(f.list()->viewport(), &event);
        QMenu *menu = f.find<QMenu>(u"minerRowMenu"_s);
        QVERIFY(menu);
        QTRY_VERIFY(menu->isVisible());
        QAction *history = menu->findChild<QAction *>(u"minerHistoryAction"_s);
        QVERIFY(history);
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(history).center());
        OverlayDialog *dialog = nullptr;
        // The lookup is repeated on each poll, and the null check comes before isVisible(), so a
        // dialog that appears late is still found.
        QTRY_VERIFY((dialog = f.page->findChild<OverlayDialog *>(u"minerHistoryDialog"_s)) && dialog->isVisible());
        auto *tree = dialog->findChild<QTreeWidget *>(u"minerHistoryTree"_s);
        QVERIFY(tree && tree->isVisible());
        QCOMPARE(tree->topLevelItemCount(), 1);
        const QString outcome = tree->topLevelItem(0)->text(tree->columnCount() - 1);
        QCOMPARE(done.outcome, u"updated"_s);
        // Only the start is compared, so the cell may carry more text after the outcome's name.
        QVERIFY2(outcome.startsWith(MinerHistoryView::outcomeName(f.context, done.outcome)), qPrintable(outcome));

        if (!shots.isEmpty()) {
            QVERIFY(savePageShot(f, shots, u"miner-history-light"_s));
            f.context.setDarkMode(true);
            f.page->setPalette(darkTestPalette());
            QVERIFY(savePageShot(f, shots, u"miner-history-dark"_s));
            f.context.setDarkMode(false);
            f.page->setPalette(QApplication::palette());
            f.context.setLanguage(u"fa"_s);
            f.page->setLayoutDirection(Qt::RightToLeft);
            QVERIFY(savePageShot(f, shots, u"miner-history-fa"_s));
            f.context.setLanguage(u"en"_s);
            f.page->setLayoutDirection(Qt::LeftToRight);
            f.context.setDarkMode(true);
            f.page->setPalette(darkTestPalette());
            // Closed first, so that the last picture shows the banner without the dialog over it.
            dialog->findChild<QPushButton *>(u"minerHistoryClose"_s)->click();
            QVERIFY(savePageShot(f, shots, u"interrupted-offer-dark"_s));
        }
    }
};

int main(int argc, char **argv)
{
    return runMinerPageTest<TestMinerPageHistory>(argc, argv);
}

#include "test_miner_page_history.moc"
