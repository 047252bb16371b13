// A bulk update in the stages of a rollout plan against the miner simulator on loopback: a
// pilot of every kind, batches that wait for the verdicts of the one before, the failure
// limit, pause, resume and stop.

#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"
#include "support/sim_farm_fixture.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace
{

// The rebootMs values set below are 200 and 300, so a 20 s timeout leaves each verdict ample time
// on a slow host, while checks 100 ms apart keep the tests short.
const MinerManager::VerifyOptions verify { .enabled = true, .timeout = 20s, .interval = 100ms };

// What addKinds copies into the simulated machines. The first two kinds differ in the model alone,
// so a pilot per kind has to look at the model to end up with one S19 and one S21.
struct Kind {
    QString model;
    QString platform;
    QString installType;
};
// The position in this list is the number addKinds takes as badKind, and it also decides the rows:
// with 4 machines a kind, entry 1 fills rows 4 to 7. Reordering the list moves the rows that the
// tests name.
const QList<Kind> kinds { { u"S19"_s, u"xil"_s, u"nand"_s }, { u"S21"_s, u"xil"_s, u"nand"_s },
    { u"L7"_s, u"aml"_s, u"sd"_s } };

QString addressOf(int index)
{
    return u"127.66.%1.%2"_s.arg(1 + index / 200).arg(1 + index % 200);
}

// The limit is text, a count such as "2" or a share such as "20%", and must be one that
// FailureLimit can read, because value() is called without a check. Options not set here keep
// their defaults, the size of a counted pilot among them.
RolloutOptions optionsOf(RolloutOptions::Pilot pilot, int batch, const QString &maxFailures)
{
    RolloutOptions options;
    options.pilot = pilot;
    options.batchSize = batch;
    options.maxFailures = FailureLimit::fromText(maxFailures).value();
    return options;
}

} // namespace

// Each test fills the simulator with machines, scans them into a fresh MinerManager, runs
// rolloutSelection and then compares two sides: what the manager and its plan report, and how many
// requests the simulator counted per address. The second side proves that a machine was really
// left alone.
class TestMinerRollout : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(_farm.setUp()); }
    // Qt Test runs this before each test function and each data row, so every run adds its own
    // machines from index 0 again.
    void init() { QVERIFY2(_farm.reset(), qPrintable(_farm.sim().errorString())); }

    // A bad image for one kind: its pilot machine comes back on the old version, the rollout
    // stops in the pilot and no machine outside the pilot receives a file.
    void badKindStopsInPilot()
    {
        // Rows 0 to 3 are S19, 4 to 7 S21 and 8 to 11 L7; kind 1, the S21, gets the bad image.
        addKinds(4, 1);
        MinerManager manager;
        _farm.scanAndSelectAll(manager, addressOf(0), addressOf(11));
        QCOMPARE(manager.size(), 12);

        // With a failure limit of 1, the single bad pilot machine is enough to end the run, and
        // the result is false.
        QCOMPARE(QCoro::waitFor(manager.rolloutSelection(
                     u"rudur"_s, u"latest"_s, 4, optionsOf(RolloutOptions::Pilot::PerKind, 4, u"1"_s), verify)),
            false);
        const RolloutPlan *plan = manager.rollout();
        QVERIFY(plan);
        QVERIFY(plan->stoppedInPilot());
        QCOMPARE(plan->stopReason(), u"rollout stopped after 1 failure"_s);
        for (qsizetype row = 0; row < manager.size(); ++row) {
            const QHostAddress address(manager.at(row)->name());
            const UpdateOutcome outcome = manager.updateOutcome(*manager.at(row));
            // The pilot takes the first machine of each kind, rows 0, 4 and 8, so a remainder
            // other than 0 marks a machine that must stay untouched.
            if (row % 4 != 0) {
                QCOMPARE(_farm.sim().uploadCount(address), 0);
                QCOMPARE(outcome.kind, UpdateOutcome::Kind::Cancelled);
                QCOMPARE(outcome.text, u"not started: rollout stopped after 1 failure"_s);
                QCOMPARE(outcomeText(outcome), u"not started: rollout stopped after 1 failure"_s);
                continue;
            }
            // The pilot: one of each kind, each verified.
            QCOMPARE(manager.rolloutStage(*manager.at(row)), u"pilot"_s);
            QCOMPARE(_farm.sim().uploadCount(address), 1);
            // Row 4 accepted its upload but came back on the old version. That is Unchanged rather
            // than Failed, yet it counts against the failure limit.
            QCOMPARE(outcome.kind, row == 4 ? UpdateOutcome::Kind::Unchanged : UpdateOutcome::Kind::Updated);
        }
        QCOMPARE(manager.lastUpdateSummary().cancelled, 9);
        QVERIFY(SimFarmFixture::messages(true).contains(
            u"Rollout: rollout stopped after 1 failure in pilot; 9 miners not started."_s));
        // The failed one is the one to retry.
        manager.selectFailed();
        // Unchanged counts as failed for the selection too, while the nine cancelled machines stay
        // out of it.
        QCOMPARE(manager.selectionSize(), 1);
        QCOMPARE(manager.selection().first(), manager.at(4));
    }

    // 3 kinds × 10 machines: the pilot, then batches of 10; no machine starts before every
    // machine of the stages before it has its verdict, and the parallel limit holds.
    void stagesWaitForVerdicts()
    {
        addKinds(10, -1);
        MinerManager manager;
        _farm.scanAndSelectAll(manager, addressOf(0), addressOf(29));
        QCOMPARE(manager.size(), 30);

        // Both sets hold rows. The order of events can't be read from the final outcomes, so the
        // handler below records it while the rollout runs, and the checks follow once it is over.
        QSet<qsizetype> started;
        QSet<qsizetype> ended;
        int sending = 0;
        int peakSending = 0;
        QStringList outOfTurn;
        QHash<qsizetype, UpdateOutcome::Kind> last;
        connect(&manager, &MinerManager::outcomeChanged, this, [&](qsizetype row) {
            const UpdateOutcome::Kind kind = manager.updateOutcome(*manager.at(row)).kind;
            const UpdateOutcome::Kind before = last.value(row, UpdateOutcome::Kind::None);
            last.insert(row, kind);
            // Only these three kinds count towards the parallel limit of 4 in this test; a machine
            // that has its file and is waiting for its verdict is not counted.
            const auto holdsSlot = [](UpdateOutcome::Kind k) {
                return k == UpdateOutcome::Kind::Unlocking || k == UpdateOutcome::Kind::Downloading
                    || k == UpdateOutcome::Kind::Uploading;
            };
            // The difference is +1 on entering a counted kind, -1 on leaving and 0 between two of
            // them, so going from Unlocking to Uploading doesn't count a machine twice. This is
            // why the last kind of each row is kept.
            sending += int(holdsSlot(kind)) - int(holdsSlot(before));
            peakSending = std::max(peakSending, sending);
            // Unlocking is taken as the start of a machine, and only its first occurrence is
            // checked against the earlier stages.
            if (kind == UpdateOutcome::Kind::Unlocking && !started.contains(row)) {
                started.insert(row);
                const int stage = manager.rollout()->stageOf(int(row));
                // Every machine of an earlier stage has its verdict.
                for (qsizetype other = 0; other < manager.size(); ++other) {
                    if (manager.rollout()->stageOf(int(other)) < stage && !ended.contains(other))
                        outOfTurn.append(manager.at(row)->name());
                }
            }
            // A kind that is not in progress is a verdict only after the row was seen starting;
            // without that condition an outcome reported before the start would pass as an end.
            if (!UpdateOutcome::of(kind).inProgress() && started.contains(row))
                ended.insert(row);
        });
        QSignalSpy changes(&manager, &MinerManager::rolloutChanged);

        QVERIFY(QCoro::waitFor(manager.rolloutSelection(
            u"rudur"_s, u"latest"_s, 4, optionsOf(RolloutOptions::Pilot::PerKind, 10, u"1"_s), verify)));
        QVERIFY2(outOfTurn.isEmpty(), qPrintable(outOfTurn.join(u", "_s)));
        QVERIFY(peakSending <= 4);
        QVERIFY(peakSending >= 2); // the limit, not one at a time, inside a batch
        const RolloutPlan *plan = manager.rollout();
        QCOMPARE(plan->state(), RolloutPlan::State::Done);
        // The pilot takes 3 of the 30 machines, and the other 27 make batches of 10, 10 and 7:
        // four stages in all.
        QCOMPARE(plan->stageCount(), 4);
        QCOMPARE(plan->stageMembers(0), (QList<int> { 0, 10, 20 }));
        QCOMPARE(manager.rolloutStage(*manager.at(1)), u"batch 1"_s);
        QCOMPARE(manager.rolloutStage(*manager.at(29)), u"batch 3"_s);
        QCOMPARE(plan->counts().succeeded, 30);
        QVERIFY(changes.size() >= 4);
        for (qsizetype row = 0; row < manager.size(); ++row)
            QCOMPARE(manager.updateOutcome(*manager.at(row)).kind, UpdateOutcome::Kind::Updated);
        QCOMPARE(manager.lastUpdateSummary().updated, 30);
        // The log counts stages from 1, whereas stageMembers(0) above is the pilot. Each stage has
        // to be announced exactly once.
        for (int stage = 1; stage <= 4; ++stage) {
            QVERIFY(SimFarmFixture::messages(false).filter(u"Rollout stage %1 of 4 "_s.arg(stage)).size() == 1);
        }
    }

    void failuresStopTheRollout_data()
    {
        QTest::addColumn<QString>("maxFailures");
        QTest::addColumn<bool>("stops");
        QTest::newRow("2 failures") << u"2"_s << true;
        // 20% of 10 machines is 2, so this row must behave like the plain count of 2. The third
        // row's limit of 3 lies above the two failures, and that rollout runs to its end.
        QTest::newRow("20% of 10") << u"20%"_s << true;
        QTest::newRow("limit not reached") << u"3"_s << false;
    }
    // Two machines of the first batch refuse the file: at a limit of 2 the second batch never
    // starts.
    void failuresStopTheRollout()
    {
        QFETCH(QString, maxFailures);
        QFETCH(bool, stops);
        SimMiner config;
        config.behaviour = SimBehaviour::RebootNewVersion;
        config.rebootMs = 200;
        QCOMPARE(_farm.sim().addFarm(QHostAddress(addressOf(0)), 10, config), 10);
        // A copy of the farm's settings, so the machines at index 1 and 3 differ from their
        // neighbours only in refusing the upload.
        SimMiner refusing = config;
        refusing.behaviour = SimBehaviour::Upload500;
        for (const int index : { 1, 3 }) {
            refusing.address = QHostAddress(addressOf(index));
            QVERIFY(_farm.sim().setMiner(refusing));
        }
        MinerManager manager;
        _farm.scanAndSelectAll(manager, addressOf(0), addressOf(9));

        // The result is false in all three data rows: two failed machines spoil it even where the
        // limit isn't reached and the second batch runs.
        QCOMPARE(QCoro::waitFor(manager.rolloutSelection(
                     u"rudur"_s, u"latest"_s, 5, optionsOf(RolloutOptions::Pilot::None, 5, maxFailures), verify)),
            false);
        const RolloutPlan *plan = manager.rollout();
        QCOMPARE(plan->state(), stops ? RolloutPlan::State::Stopped : RolloutPlan::State::Done);
        QCOMPARE(plan->counts().failed, 2);
        QCOMPARE(plan->counts().notStarted, stops ? 5 : 0);
        for (qsizetype row = 5; row < 10; ++row) {
            QCOMPARE(_farm.sim().uploadCount(QHostAddress(manager.at(row)->name())), stops ? 0 : 1);
            const UpdateOutcome outcome = manager.updateOutcome(*manager.at(row));
            QCOMPARE(outcome.kind, stops ? UpdateOutcome::Kind::Cancelled : UpdateOutcome::Kind::Updated);
            if (stops)
                QCOMPARE(outcome.text, u"not started: rollout stopped after 2 failures"_s);
        }
        // The stop doesn't change verdicts inside the first batch: row 0 is Updated although row 1
        // beside it failed.
        QCOMPARE(manager.updateOutcome(*manager.at(1)).kind, UpdateOutcome::Kind::Failed);
        QCOMPARE(manager.updateOutcome(*manager.at(0)).kind, UpdateOutcome::Kind::Updated);
    }

    void pauseLetsRunningFinish_data()
    {
        QTest::addColumn<bool>("thenStop");
        QTest::newRow("resume") << false;
        QTest::newRow("stop") << true;
    }
    // Paused: the machines running finish and are verified, none starts; Resume goes on,
    // Stop leaves the rest untouched.
    void pauseLetsRunningFinish()
    {
        QFETCH(bool, thenStop);
        SimMiner config;
        config.behaviour = SimBehaviour::RebootNewVersion;
        config.rebootMs = 300;
        QCOMPARE(_farm.sim().addFarm(QHostAddress(addressOf(0)), 6, config), 6);
        MinerManager manager;
        _farm.scanAndSelectAll(manager, addressOf(0), addressOf(5));

        // The call runs up to its first suspension before it returns, which lets the next check
        // see two machines running without an event loop turn. The task is kept and awaited
        // further down.
        QCoro::Task<bool> run = manager.rolloutSelection(
            u"rudur"_s, u"latest"_s, 2, optionsOf(RolloutOptions::Pilot::None, 0, u"1"_s), verify);
        // The first two have taken the two slots.
        QCOMPARE(manager.rollout()->counts().running, 2);
        manager.pauseRollout();
        QCOMPARE(manager.rollout()->state(), RolloutPlan::State::Paused);
        QTRY_COMPARE_WITH_TIMEOUT(manager.rollout()->counts().succeeded, 2, 20000);
        QCOMPARE(manager.rollout()->counts().running, 0);
        QTest::qWait(300); // a few of the rollout's looks for a free slot
        for (qsizetype row = 2; row < 6; ++row) {
            // Still Queued, not Cancelled, since a pause may be followed by a resume. The unlock
            // count shows that not even the first request went out.
            QCOMPARE(manager.updateOutcome(*manager.at(row)).kind, UpdateOutcome::Kind::Queued);
            QCOMPARE(_farm.sim().unlockCount(QHostAddress(manager.at(row)->name())), 0);
        }
        // A paused rollout still counts as a running update, even with no machine at work.
        QVERIFY(manager.isUpdating());

        if (thenStop) {
            manager.stopRollout();
            QCOMPARE(QCoro::waitFor(run), false);
            QCOMPARE(manager.rollout()->stopCause(), RolloutPlan::StopCause::Operator);
            for (qsizetype row = 2; row < 6; ++row) {
                QCOMPARE(
                    manager.updateOutcome(*manager.at(row)).text, u"not started: rollout stopped by the operator"_s);
                QCOMPARE(_farm.sim().unlockCount(QHostAddress(manager.at(row)->name())), 0);
            }
            QVERIFY(SimFarmFixture::messages(false).contains(
                u"Rollout: rollout stopped by the operator in batch 1; 4 miners not started."_s));
        } else {
            manager.resumeRollout();
            QVERIFY(QCoro::waitFor(run));
            for (qsizetype row = 0; row < 6; ++row)
                QCOMPARE(manager.updateOutcome(*manager.at(row)).kind, UpdateOutcome::Kind::Updated);
        }
        QVERIFY(!manager.isUpdating());
        QVERIFY(SimFarmFixture::messages(false).contains(u"Rollout paused."_s));
    }

    // Cancel ends a rollout like any bulk update: the machines not started are cancelled.
    void cancelEndsTheRollout()
    {
        SimMiner config;
        config.behaviour = SimBehaviour::RebootNewVersion;
        config.rebootMs = 300;
        QCOMPARE(_farm.sim().addFarm(QHostAddress(addressOf(0)), 4, config), 4);
        MinerManager manager;
        _farm.scanAndSelectAll(manager, addressOf(0), addressOf(3));
        // With one machine at a time only row 0 can have started when the cancel arrives, so rows
        // 1 to 3 must end Cancelled without a request. Row 0's own outcome is left unchecked.
        QCoro::Task<bool> run = manager.rolloutSelection(
            u"rudur"_s, u"latest"_s, 1, optionsOf(RolloutOptions::Pilot::Count, 1, u"1"_s), verify);
        manager.cancelUpdate();
        QCOMPARE(QCoro::waitFor(run), false);
        QCOMPARE(manager.rollout()->state(), RolloutPlan::State::Stopped);
        for (qsizetype row = 1; row < 4; ++row) {
            QCOMPARE(manager.updateOutcome(*manager.at(row)).kind, UpdateOutcome::Kind::Cancelled);
            QCOMPARE(_farm.sim().unlockCount(QHostAddress(manager.at(row)->name())), 0);
        }
    }

private:
    // `perKind` machines of each of the three kinds, kind by kind in address order; the kind
    // `badKind` (-1: none) gets an image that leaves its machines on the old version.
    void addKinds(int perKind, int badKind)
    {
        for (int kind = 0; kind < int(kinds.size()); ++kind) {
            SimMiner config;
            config.model = kinds.at(kind).model;
            config.platform = kinds.at(kind).platform;
            config.installType = kinds.at(kind).installType;
            config.behaviour = kind == badKind ? SimBehaviour::RebootOldVersion : SimBehaviour::RebootNewVersion;
            config.rebootMs = 200;
            // Each kind starts where the one before ended, at 0, 4 and 8 for 4 machines a kind, so
            // the addresses have no gaps and one scan from first to last covers the farm.
            QCOMPARE(_farm.sim().addFarm(QHostAddress(addressOf(kind * perKind)), perKind, config), perKind);
        }
    }

    SimFarmFixture _farm;
};

QTEST_GUILESS_MAIN(TestMinerRollout)
#include "test_miner_rollout.moc"
