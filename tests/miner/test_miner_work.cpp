// The manager's long-running work against the miner simulator on loopback: a scan stopped, a
// second scan refused, a bulk update cancelled, and updated miners watched until they come
// back.

#include "base/bexa_exception.h"
#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"
#include "support/sim_farm_fixture.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// The verifiedUpdate table stores these two types in its columns, and Qt Test passes column values
// along as metatypes, so both are declared before addColumn and QFETCH use them.
Q_DECLARE_METATYPE(SimBehaviour)
Q_DECLARE_METATYPE(UpdateOutcome::Kind)

namespace
{

MinerScanRange rangeOf(const QString &first, const QString &last)
{
    return MinerScanRange::fromInterval(QHostAddress(first), QHostAddress(last));
}

// The failure text of a scan that throws (QCoro::waitFor would wait for ever on it).
QCoro::Task<QString> scanFailure(MinerManager &manager, MinerScanRange range)
{
    // The range arrives by value, so the coroutine frame keeps its own copy while suspended. The
    // manager is only a reference and must outlive the task.
    try {
        co_await manager.findMiners(range);
    } catch (const BexaException &failure) {
        co_return failure.message();
    }
    // An empty text means the scan ended without a BexaException, so a comparison with an expected
    // failure text then fails instead of hanging.
    co_return QString();
}

} // namespace

// The tests share one simulator fixture, and each makes its own MinerManager as a local. Each test
// takes its own loopback addresses for its miners. The usual path is to add miners to the
// simulator, scan them into the manager, start a coroutine, then drive the event loop with
// QCoro::waitFor or a QTRY macro.
class TestMinerWork : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(_farm.setUp()); }
    void init() { QVERIFY2(_farm.reset(), qPrintable(_farm.sim().errorString())); }

    // Stop: no address is probed after it, probes in flight end, the miners found stay.
    void stopEndsTheWalk()
    {
        // One miner near the start of the range and one far behind it: the scan is stopped on
        // finding .5, long before the walk reaches .200.
        for (const auto &host : { u"127.63.3.5"_s, u"127.63.3.200"_s }) {
            SimMiner miner;
            miner.address = QHostAddress(host);
            QVERIFY(_farm.sim().addMiner(miner));
        }
        // The limit is static, shared by all managers of the process, so the old value is kept and
        // put back after the scan for the tests that follow.
        const int bound = MinerManager::maxProbesInFlight();
        MinerManager::setMaxProbesInFlight(4);
        MinerManager manager;
        manager.setMinerPort(_farm.sim().minerPort());
        manager.stopScan(); // no scan: nothing happens
        QSignalSpy stopped(&manager, &MinerManager::scanStopped);
        quint64 probedAtStop = 0;
        connect(&manager, &MinerManager::scanProgressChanged, this, [&](const ScanProgress &progress) {
            // Progress can be reported again with found still at 1 while the last probes drain.
            // The two other conditions keep probedAtStop at its value from the first stop and
            // prevent a second stopScan call.
            if (progress.found == 1 && !manager.isStopping() && stopped.isEmpty()) {
                probedAtStop = progress.probed;
                manager.stopScan();
            }
        });

        // The stop is issued from the progress slot while this wait runs the event loop; the task
        // still completes normally, without an exception.
        QCoro::waitFor(manager.findMiners(rangeOf(u"127.63.3.0"_s, u"127.63.3.255"_s)));
        MinerManager::setMaxProbesInFlight(bound);
        QVERIFY(!manager.isScanning());
        QVERIFY(!manager.isStopping());
        QCOMPARE(stopped.size(), 1);
        const ScanProgress progress = manager.scanProgress();
        // With at most 4 probes in flight, no more than 4 can still complete after the stop:
        // stopped at 6 probed, the count may end at 10 but not at 11.
        QVERIFY2(progress.probed <= probedAtStop + 4,
            qPrintable(u"%1 probed, %2 at the stop"_s.arg(progress.probed).arg(probedAtStop)));
        QCOMPARE(manager.size(), 1);
        QCOMPARE(manager.at(0)->name(), u"127.63.3.5"_s);
        QCOMPARE(SimFarmFixture::messages(false).count(u"Network scan stopped."_s), 1);

        // The next scan walks its whole range again.
        QCoro::waitFor(manager.findMiners(rangeOf(u"127.63.3.190"_s, u"127.63.3.210"_s)));
        // 190 to 210 with both ends is 21 addresses. The range holds .200, so the list grows to
        // two while the miner from the stopped scan stays.
        QCOMPARE(manager.scanProgress().probed, 21u);
        QCOMPARE(manager.size(), 2);
        // Refreshes of the found miners can outlast the scan; they are waited for while the local
        // manager still exists.
        QCoro::waitFor(manager.waitForRefreshes());
    }

    void secondScanRefused()
    {
        SimMiner miner;
        miner.address = QHostAddress(u"127.63.4.7"_s);
        QVERIFY(_farm.sim().addMiner(miner));
        MinerManager manager;
        manager.setMinerPort(_farm.sim().minerPort());
        // A QCoro task starts running at the call, not at the first wait, so isScanning() already
        // holds on the next line.
        QCoro::Task<> first = manager.findMiners(rangeOf(u"127.63.4.0"_s, u"127.63.4.31"_s));
        QVERIFY(manager.isScanning());
        // The refused range is wider than the running one, 256 addresses against 32, so the totals
        // below would show it if the refusal had touched the running scan.
        QCOMPARE(QCoro::waitFor(scanFailure(manager, rangeOf(u"127.63.4.0"_s, u"127.63.4.255"_s))),
            u"A network scan is already running."_s);
        // The refusal must leave the running scan's state alone, not reset it on the way out.
        QVERIFY(manager.isScanning());
        QCoro::waitFor(first);
        QCOMPARE(manager.scanProgress().total, 32u);
        QCOMPARE(manager.scanProgress().probed, 32u);
        QCOMPARE(manager.size(), 1);
        QCoro::waitFor(manager.waitForRefreshes());
    }

    // Cancel: miners whose turn has not come are skipped at once; the running upload ends.
    void cancelSkipsMinersNotStarted()
    {
        SimMiner slow;
        // The delay keeps the first upload open long enough for the test to see it and cancel in
        // the middle of it.
        slow.uploadDelayMs = 600;
        QCOMPARE(_farm.sim().addFarm(QHostAddress(u"127.63.5.1"_s), 4, slow), 4);
        MinerManager manager;
        _farm.scanAndSelectAll(manager, u"127.63.5.1"_s, u"127.63.5.4"_s);
        QSignalSpy finished(&manager, &MinerManager::updateFinished);

        // With a limit of 1, the first miner alone is uploading and the other three are still
        // waiting for their turn when the cancel comes.
        QCoro::Task<bool> run = manager.updateSelection(u"rudur"_s, u"latest"_s, 1);
        QVERIFY(manager.isUpdating());
        // Runs the event loop until the simulator itself reports the upload, so the cancel can't
        // come before the transfer has begun.
        QTRY_COMPARE(_farm.sim().uploadsInProgress(), 1);
        manager.cancelUpdate();
        QVERIFY(manager.isCancelling());
        // No event loop turn lies between the cancel and these checks, so the waiting rows 1 to 3
        // must change inside cancelUpdate() itself, while row 0 goes on uploading.
        for (qsizetype row = 1; row < 4; ++row)
            QCOMPARE(manager.updateOutcome(*manager.at(row)).kind, UpdateOutcome::Kind::Cancelled);
        QCOMPARE(manager.updateOutcome(*manager.at(0)).kind, UpdateOutcome::Kind::Uploading);

        // A cancelled run yields false even though the one upload that had started is accepted.
        QCOMPARE(QCoro::waitFor(run), false);
        QVERIFY(!manager.isUpdating());
        QCOMPARE(finished.size(), 1);
        QCOMPARE(manager.updateOutcome(*manager.at(0)).kind, UpdateOutcome::Kind::Uploaded);
        QCOMPARE(_farm.sim().uploadCount(QHostAddress(u"127.63.5.1"_s)), 1);
        QCOMPARE(_farm.sim().lastUpload(QHostAddress(u"127.63.5.1"_s)).status, 200);
        for (const auto &host : { u"127.63.5.2"_s, u"127.63.5.3"_s, u"127.63.5.4"_s }) {
            // Skipped means not contacted for the update at all: no unlock and no upload reached
            // these three.
            QCOMPARE(_farm.sim().unlockCount(QHostAddress(host)), 0);
            QCOMPARE(_farm.sim().uploadCount(QHostAddress(host)), 0);
        }
        const UpdateSummary summary = manager.lastUpdateSummary();
        QVERIFY(summary.any);
        // The four miners split into 1 updated, 3 cancelled and 0 failed.
        QCOMPARE(summary.updated, 1);
        QCOMPARE(summary.cancelled, 3);
        QCOMPARE(summary.failed, 0);
        QCOMPARE(manager.updateLock().count(), 0);
        QVERIFY(SimFarmFixture::messages(false).contains(u"Bulk update cancelled."_s));

        // Cancelled miners are no failures to retry; the next run updates them.
        manager.selectFailed();
        QVERIFY(manager.isSelectionEmpty());
        manager.selectAll();
        // All four are selected again, the first included, so it is uploaded a second time and the
        // new summary counts 4. This run has no verification, so the accepted uploads are enough
        // for true.
        QVERIFY(QCoro::waitFor(manager.updateSelection(u"rudur"_s, u"latest"_s, 4)));
        QCOMPARE(manager.lastUpdateSummary().updated, 4);
    }

    void verifiedUpdate_data()
    {
        QTest::addColumn<SimBehaviour>("behaviour");
        QTest::addColumn<QString>("before"); // the version it runs
        QTest::addColumn<int>("rebootDelayMs"); // from the accepted upload to going down
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<UpdateOutcome::Kind>("outcome");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("seenDown");
        // Matched as the beginning of the message. Rows that end in an opening bracket leave out
        // the variable text that follows it.
        QTest::addColumn<QString>("record"); // the verdict, after "Miner <uri>"
        QTest::newRow("comes back with the new version")
            << SimBehaviour::RebootNewVersion << u"1.0.0"_s << 0 << 1500 << UpdateOutcome::Kind::Updated << u"2.1.0"_s
            << true << u" came back with firmware version 2.1.0."_s;
        // Ends as soon as it answers again, not at the (long) limit.
        QTest::newRow("back on the old version ends at once")
            << SimBehaviour::RebootOldVersion << u"1.0.0"_s << 0 << 600000 << UpdateOutcome::Kind::Unchanged
            << u"1.0.0"_s << true << u" came back, but still runs firmware version 1.0.0 instead of 2.1.0."_s;
        QTest::newRow("never comes back") << SimBehaviour::NeverBack << u"1.0.0"_s << 0 << 1500
                                          << UpdateOutcome::Kind::Unreachable << QString() << true
                                          << u" did not come back after the update to 2.1.0 (last seen "_s;
        // The version it already runs is no proof until it went down and came back.
        QTest::newRow("re-flash, goes down later")
            << SimBehaviour::RebootNewVersion << u"2.1.0"_s << 400 << 5000 << UpdateOutcome::Kind::Updated
            << u"2.1.0"_s << true << u" came back with firmware version 2.1.0."_s;
        // Answering on the expected version isn't enough here: the miner was never seen down, so
        // the watch runs to its 1500 ms limit and ends as Unchanged.
        QTest::newRow("re-flash, never goes down")
            << SimBehaviour::Normal << u"2.1.0"_s << 0 << 1500 << UpdateOutcome::Kind::Unchanged << u"2.1.0"_s
            << false << u" was never seen restarting after the update to 2.1.0; it answers on firmware version 2.1.0 ("_s;
    }
    void verifiedUpdate()
    {
        QFETCH(SimBehaviour, behaviour);
        QFETCH(QString, before);
        QFETCH(int, rebootDelayMs);
        QFETCH(int, timeoutMs);
        QFETCH(UpdateOutcome::Kind, outcome);
        QFETCH(QString, version);
        QFETCH(bool, seenDown);
        QFETCH(QString, record);
        // Unchanged and Unreachable make the whole run return false, although the upload itself
        // was accepted.
        const bool result = outcome == UpdateOutcome::Kind::Updated;

        SimMiner config;
        config.address = QHostAddress(u"127.63.6.1"_s);
        config.behaviour = behaviour;
        config.fwVersion = before;
        config.rebootMs = 300;
        // In the row with 400 ms, the watch polls every 100 ms and so meets the miner still up on
        // 2.1.0 a few times before it goes down; those answers must not end the watch as Updated.
        config.rebootDelayMs = rebootDelayMs;
        QVERIFY(_farm.sim().addMiner(config));
        MinerManager manager;
        _farm.scanAndSelectAll(manager, u"127.63.6.1"_s, u"127.63.6.1"_s);
        Miner *const miner = manager.at(0);
        QList<UpdateOutcome::Kind> seen;
        // The signal may repeat a phase, so only a change of kind is recorded. None is left out,
        // which makes the list start at Queued.
        connect(&manager, &MinerManager::outcomeChanged, this, [&](qsizetype row) {
            const UpdateOutcome::Kind kind = manager.updateOutcome(*manager.at(row)).kind;
            if (kind != UpdateOutcome::Kind::None && (seen.isEmpty() || seen.last() != kind))
                seen.append(kind);
        });

        // The interval is well below the 300 ms a reboot takes. The re-flash row needs the miner
        // to be seen down, and a poll slower than the outage could miss it.
        const MinerManager::VerifyOptions verify {
            .enabled = true, .timeout = std::chrono::milliseconds(timeoutMs), .interval = 100ms
        };
        QCOMPARE(QCoro::waitFor(manager.updateSelection(u"rudur"_s, u"latest"_s, 2, verify)), result);
        // Every phase, in order.
        QCOMPARE(seen,
            (QList<UpdateOutcome::Kind> { UpdateOutcome::Kind::Queued, UpdateOutcome::Kind::Unlocking,
                UpdateOutcome::Kind::Downloading, UpdateOutcome::Kind::Uploading, UpdateOutcome::Kind::Rebooting,
                outcome }));
        const UpdateOutcome last = manager.updateOutcome(*miner);
        // Empty for the miner that never came back: no version was read after the update.
        QCOMPARE(last.version, version);
        QCOMPARE(last.expected, u"2.1.0"_s);
        QCOMPARE(last.downSince.isValid(), seenDown);
        QVERIFY(last.lastSeen.isValid());
        QVERIFY(last.at.isValid());
        // One verdict; one record of its going away, when it went.
        const QString who = u"Miner "_s + miner->uri().toString();
        // A success is looked for among the ordinary messages, the other verdicts among the
        // errors. Escaping is needed because the text holds dots and, in some rows, an unclosed
        // bracket that would make the pattern invalid.
        const QStringList verdicts = (result ? SimFarmFixture::messages(false) : SimFarmFixture::messages(true))
                                         .filter(QRegularExpression(u"^"_s + QRegularExpression::escape(who + record)));
        QVERIFY2(verdicts.size() == 1, qPrintable(who + record));
        QCOMPARE(SimFarmFixture::messages(false).filter(who + u" went away after the update to 2.1.0"_s).size(),
            seenDown ? 1 : 0);
        const UpdateSummary summary = manager.lastUpdateSummary();
        QCOMPARE(summary.updated, outcome == UpdateOutcome::Kind::Updated ? 1 : 0);
        QCOMPARE(summary.unchanged, outcome == UpdateOutcome::Kind::Unchanged ? 1 : 0);
        QCOMPARE(summary.unreachable, outcome == UpdateOutcome::Kind::Unreachable ? 1 : 0);
        if (outcome == UpdateOutcome::Kind::Updated)
            QCOMPARE(qobject_cast<MinerKorvelOS *>(miner)->firmwareVersion(), std::optional(u"2.1.0"_s));
        // A miner that did not end up on the new version is one to retry.
        manager.selectFailed();
        // Unchanged and Unreachable both count as failed for the selection, unlike cancelled
        // miners, which selectFailed() leaves out.
        QCOMPARE(manager.selectionSize(), result ? 0 : 1);
    }

    // Cancel ends the watches at once and says so; the run ends when nothing is left running.
    void cancelEndsWatches()
    {
        SimMiner config;
        config.behaviour = SimBehaviour::NeverBack;
        QCOMPARE(_farm.sim().addFarm(QHostAddress(u"127.63.8.1"_s), 2, config), 2);
        MinerManager manager;
        _farm.scanAndSelectAll(manager, u"127.63.8.1"_s, u"127.63.8.2"_s);
        QSignalSpy cancelled(&manager, &MinerManager::updateCancelled);
        QSignalSpy finished(&manager, &MinerManager::updateFinished);
        // The 600 s limit is far beyond the test, so only the cancel can end these watches.
        const MinerManager::VerifyOptions verify { .enabled = true, .timeout = 600s, .interval = 100ms };
        QCoro::Task<bool> run = manager.updateSelection(u"rudur"_s, u"latest"_s, 2, verify);
        // Once both are seen down, both uploads are over and both watches are running, which is
        // the state the cancel has to meet.
        QTRY_VERIFY(manager.updateOutcome(*manager.at(0)).downSince.isValid()
            && manager.updateOutcome(*manager.at(1)).downSince.isValid());

        manager.cancelUpdate();
        QCOMPARE(cancelled.size(), 1);
        // Checked before the event loop runs again: the watches must already have their final
        // outcome when cancelUpdate() returns.
        for (qsizetype row = 0; row < 2; ++row) {
            const UpdateOutcome outcome = manager.updateOutcome(*manager.at(row));
            QCOMPARE(outcome.kind, UpdateOutcome::Kind::Cancelled);
            QCOMPARE(outcome.text, u"not verified: cancelled"_s);
            QCOMPARE(outcome.expected, u"2.1.0"_s);
        }
        QCOMPARE(QCoro::waitFor(run), false);
        QCOMPARE(finished.size(), 1);
        QVERIFY(!manager.isUpdating());
        // Their files went in: counted apart from the miners that were never sent one.
        QCOMPARE(manager.lastUpdateSummary().notVerified, 2);
        QCOMPARE(manager.lastUpdateSummary().cancelled, 0);
        QCOMPARE(SimFarmFixture::messages(false)
                     .filter(u" not verified: cancelled (expected 2.1.0, last seen "_s)
                     .size(),
            2);
    }

    // Miners that never come back leave one record of going away and one verdict each, and
    // no other error is pushed out by them.
    void neverBackRecordsOnce()
    {
        constexpr int count = 500;
        SimMiner config;
        config.behaviour = SimBehaviour::NeverBack;
        QCOMPARE(_farm.sim().addFarm(QHostAddress(u"127.63.9.1"_s), count, config), count);
        MinerManager manager;
        _farm.scanAndSelectAll(manager, u"127.63.9.1"_s, u"127.63.10.244"_s);
        QCOMPARE(manager.size(), count);
        const QString unrelated = u"Could not probe 127.99.0.1: unrelated"_s;
        EventLog::instance().error(unrelated);
        // The serial of the newest record marks where the run starts; records up to it, such as
        // those of the scan, are not counted.
        const quint64 before = EventLog::instance().at(EventLog::instance().size() - 1).serial;

        const MinerManager::VerifyOptions verify { .enabled = true, .timeout = 3s, .interval = 100ms };
        QCOMPARE(QCoro::waitFor(manager.updateSelection(u"rudur"_s, u"latest"_s, 64, verify)), false);
        QCOMPARE(manager.lastUpdateSummary().unreachable, count);
        QVERIFY(SimFarmFixture::messages(true).contains(unrelated));
        QHash<QString, int> perMiner;
        for (const EventRecord &record : EventLog::instance().records()) {
            const MessageRecord *message = record.message();
            // message() is null for records of another sort. The success message of the upload is
            // left out too, so that only the watch's records and any errors are counted.
            if (record.serial <= before || !message || message->message.startsWith(u"Update installation succeeded"_s))
                continue;
            const qsizetype at = message->message.indexOf(u"http://127.63."_s);
            if (at >= 0)
                ++perMiner[message->message.mid(at).section(u'/', 2, 2)];
        }
        // Each miner must appear at least once here, and the loop below allows at most two
        // records: going away and the verdict.
        QCOMPARE(perMiner.size(), count);
        for (auto it = perMiner.cbegin(); it != perMiner.cend(); ++it)
            QVERIFY2(it.value() <= 2, qPrintable(it.key()));
    }

    // A run of 2,000 miners keeps every miner's outcome in the activity share: its exchanges
    // are routine, so a success and its verdict are all it adds per miner, and the failures of
    // its first miners are still there when it ends.
    void largeRunKeepsEveryOutcome()
    {
        constexpr int good = 1900;
        constexpr int bad = 100;
        SimMiner rebooting;
        rebooting.behaviour = SimBehaviour::RebootNewVersion;
        rebooting.rebootMs = 200;
        SimMiner refusing;
        refusing.behaviour = SimBehaviour::WrongPassword;
        // The failures come first in the run: 2,000 miners' records follow them.
        QCOMPARE(_farm.sim().addFarm(QHostAddress(u"127.64.0.1"_s), bad, refusing), bad);
        QCOMPARE(_farm.sim().addFarm(QHostAddress(u"127.64.0.101"_s), good, rebooting), good);
        // A gentle scan: on a busy machine thousands of probes at once outrun the simulator.
        const int bound = MinerManager::maxProbesInFlight();
        // Lowered for this scan only and restored right after it, as the limit is shared by the
        // whole process.
        MinerManager::setMaxProbesInFlight(128);
        MinerManager manager;
        _farm.scanAndSelectAll(manager, u"127.64.0.1"_s, u"127.64.7.208"_s);
        MinerManager::setMaxProbesInFlight(bound);
        QCOMPARE(manager.size(), good + bad);

        const MinerManager::VerifyOptions verify { .enabled = true, .timeout = 60s, .interval = 1s };
        // False because of the 100 refusing miners; the 1900 others still have to be updated and
        // verified.
        QCOMPARE(QCoro::waitFor(manager.updateSelection(u"rudur"_s, u"latest"_s, 64, verify)), false);
        QCOMPARE(manager.lastUpdateSummary().updated, good);
        QCOMPARE(manager.lastUpdateSummary().failed, bad);

        // Sets of addresses, so a miner with several matching messages counts once and the sizes
        // below are numbers of miners.
        QSet<QString> verified;
        QSet<QString> failed;
        // The capture stops at the colon before the port, which leaves the bare address to compare
        // with.
        const QRegularExpression host(u"http://(127\\.64\\.[0-9.]+)"_s);
        for (const EventRecord &record : EventLog::instance().records()) {
            const MessageRecord *message = record.message();
            if (!message || message->category != EventCategory::Activity)
                continue;
            const QRegularExpressionMatch match = host.match(message->message);
            if (!match.hasMatch())
                continue;
            // The success verdict is tested first; other messages count only if they are errors,
            // so routine ones are passed over.
            if (message->message.contains(u" came back with firmware version 2.1.0."_s))
                verified.insert(match.captured(1));
            else if (message->isError)
                failed.insert(match.captured(1));
        }
        QCOMPARE(verified.size(), good);
        QCOMPARE(failed.size(), bad);
        // The first miner's failure is among the oldest records of the run, so it would be among
        // the first to go if the log had dropped any.
        QVERIFY(failed.contains(u"127.64.0.1"_s));
    }

    // The watch holds no update slot: a rebooting miner does not hold back the next upload.
    void watchDoesNotHoldASlot()
    {
        SimMiner config;
        config.behaviour = SimBehaviour::NeverBack;
        QCOMPARE(_farm.sim().addFarm(QHostAddress(u"127.63.7.1"_s), 3, config), 3);
        MinerManager manager;
        _farm.scanAndSelectAll(manager, u"127.63.7.1"_s, u"127.63.7.3"_s);
        // The 3 s limit has to be longer than the three uploads take one after another, or the
        // first miner would already be Unreachable at the check below.
        const MinerManager::VerifyOptions verify { .enabled = true, .timeout = 3s, .interval = 200ms };
        QCoro::Task<bool> run = manager.updateSelection(u"rudur"_s, u"latest"_s, 1, verify);
        // All three uploads end while the first miner is still being watched.
        QTRY_COMPARE(_farm.sim().stats().value(u"uploadsCompleted"_s).toInt(), 3);
        QCOMPARE(manager.updateOutcome(*manager.at(0)).kind, UpdateOutcome::Kind::Rebooting);
        // The run isn't over with the last upload: it waits for the three watches to time out,
        // which makes the result false.
        QCOMPARE(QCoro::waitFor(run), false);
        QCOMPARE(manager.lastUpdateSummary().unreachable, 3);
    }

private:
    // One fixture for the whole class: set up once in initTestCase() and reset before each test.
    SimFarmFixture _farm;
};

// Supplies a main() with a QCoreApplication, whose event loop the waits need, and no GUI.
QTEST_GUILESS_MAIN(TestMinerWork)
#include "test_miner_work.moc"
