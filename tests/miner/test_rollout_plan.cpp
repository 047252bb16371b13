// The rollout plan on its own: which machines form the pilot and the batches, that no stage
// starts before the previous one has ended, when failures stop it, pause, resume and stop.

#include "miner/rollout_plan.h"

#include <QJsonDocument>
#include <QTest>

using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(RolloutOptions)
Q_DECLARE_METATYPE(RolloutPlan::Member)

namespace
{

const MinerKind kindA { u"S19"_s, u"xil"_s, u"nand"_s };
const MinerKind kindB { u"S19"_s, u"xil"_s, u"sd"_s };
const MinerKind kindC { u"S21"_s, u"aml"_s, u"nand"_s };

// `count` machines per kind, the kinds taking turns (A B C A B C ...).
QList<RolloutPlan::Member> interleaved(int count, const QList<MinerKind> &kinds = { kindA, kindB, kindC })
{
    QList<RolloutPlan::Member> members;
    for (int i = 0; i < count; ++i) {
        for (const MinerKind &kind : kinds)
            members.append({ kind, true });
    }
    return members;
}

RolloutOptions options(RolloutOptions::Pilot pilot, int pilotCount, int batch, const QString &limit = u"1"_s)
{
    RolloutOptions options;
    options.pilot = pilot;
    options.pilotCount = pilotCount;
    options.batchSize = batch;
    options.maxFailures = *FailureLimit::fromText(limit);
    return options;
}

// Starts every machine the plan lets start now; returns them.
QList<int> startAll(RolloutPlan &plan)
{
    QList<int> started;
    while (const std::optional<int> next = plan.nextToStart()) {
        plan.markStarted(*next);
        started.append(*next);
    }
    return started;
}

} // namespace

class TestRolloutPlan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stages_data()
    {
        QTest::addColumn<RolloutOptions>("options");
        QTest::addColumn<QList<RolloutPlan::Member>>("members");
        QTest::addColumn<QList<QList<int>>>("stages");
        QTest::addColumn<QStringList>("names");

        using P = RolloutOptions::Pilot;
        QTest::newRow("one of each kind, then batches")
            << options(P::PerKind, 0, 2) << interleaved(3)
            << QList<QList<int>> { { 0, 1, 2 }, { 3, 4 }, { 5, 6 }, { 7, 8 } }
            << QStringList { u"pilot"_s, u"batch 1"_s, u"batch 2"_s, u"batch 3"_s };
        // Five pilots over three kinds: each kind once before any kind twice.
        QTest::newRow("a number, spread over the kinds")
            << options(P::Count, 5, 0) << interleaved(3) << QList<QList<int>> { { 0, 1, 2, 3, 4 }, { 5, 6, 7, 8 } }
            << QStringList { u"pilot"_s, u"batch 1"_s };
        QTest::newRow("kinds selected in blocks")
            << options(P::Count, 4, 3)
            << QList<RolloutPlan::Member> { { kindA, true }, { kindA, true }, { kindA, true }, { kindB, true },
                   { kindB, true }, { kindC, true } }
            << QList<QList<int>> { { 0, 1, 3, 5 }, { 2, 4 } } << QStringList { u"pilot"_s, u"batch 1"_s };
        QTest::newRow("no pilot") << options(P::None, 0, 4) << interleaved(2)
                                  << QList<QList<int>> { { 0, 1, 2, 3 }, { 4, 5 } }
                                  << QStringList { u"batch 1"_s, u"batch 2"_s };
        QTest::newRow("pilot larger than the run") << options(P::Count, 50, 10) << interleaved(1)
                                                   << QList<QList<int>> { { 0, 1, 2 } } << QStringList { u"pilot"_s };
        // A machine its channel offers nothing belongs to no stage, and a kind made only of
        // such machines has no pilot.
        QTest::newRow("machines that install nothing")
            << options(P::PerKind, 0, 0)
            << QList<RolloutPlan::Member> { { kindA, false }, { kindA, true }, { kindC, false }, { kindB, true },
                   { kindA, true } }
            << QList<QList<int>> { { 1, 3 }, { 4 } } << QStringList { u"pilot"_s, u"batch 1"_s };
    }
    void stages()
    {
        QFETCH(RolloutOptions, options);
        QFETCH(QList<RolloutPlan::Member>, members);
        QFETCH(QList<QList<int>>, stages);
        QFETCH(QStringList, names);

        const RolloutPlan plan(options, members);
        QCOMPARE(plan.stageCount(), int(stages.size()));
        for (int stage = 0; stage < plan.stageCount(); ++stage) {
            QCOMPARE(plan.stageMembers(stage), stages.at(stage));
            QCOMPARE(plan.stageName(stage), names.at(stage));
            for (const int member : stages.at(stage))
                QCOMPARE(plan.stageOf(member), stage);
        }
        int inStages = 0;
        for (const QList<int> &stage : stages)
            inStages += int(stage.size());
        QCOMPARE(plan.installingCount(), inStages);
    }

    // 3 kinds × 10 machines: the pilot starts alone, every batch only when the one before
    // has ended, however many slots are free.
    void stagesWaitForEachOther()
    {
        RolloutPlan plan(options(RolloutOptions::Pilot::PerKind, 0, 10), interleaved(10));
        QCOMPARE(plan.stageCount(), 4); // pilot of 3, batches of 10, 10 and 7
        QList<int> expectedSizes { 3, 10, 10, 7 };
        for (int stage = 0; stage < plan.stageCount(); ++stage) {
            QCOMPARE(plan.currentStage(), stage);
            const QList<int> started = startAll(plan);
            QCOMPARE(started, plan.stageMembers(stage));
            QCOMPARE(int(started.size()), expectedSizes.at(stage));
            // All but the last have ended: still nothing of the next stage may start.
            for (qsizetype i = 0; i + 1 < started.size(); ++i)
                plan.markFinished(started.at(i), false);
            QVERIFY(!plan.nextToStart());
            QCOMPARE(plan.currentStage(), stage);
            plan.markFinished(started.last(), false);
        }
        QCOMPARE(plan.state(), RolloutPlan::State::Done);
        QVERIFY(plan.isSettled());
        QCOMPARE(plan.counts().succeeded, 30);
        QVERIFY(plan.stopReason().isEmpty());
    }

    // Any failure in the pilot stops, whatever the limit; the machines of the pilot still
    // running go on, and every machine not started is told why.
    void pilotFailureStops()
    {
        RolloutPlan plan(options(RolloutOptions::Pilot::PerKind, 0, 10, u"5"_s), interleaved(10));
        const QList<int> pilot = startAll(plan);
        plan.markFinished(pilot.at(1), true);
        QCOMPARE(plan.state(), RolloutPlan::State::Stopped);
        QCOMPARE(plan.stopCause(), RolloutPlan::StopCause::Failures);
        QVERIFY(!plan.nextToStart());
        QVERIFY(!plan.isSettled());
        RolloutPlan::Counts counts = plan.counts();
        QCOMPARE(counts.running, 2);
        QCOMPARE(counts.notStarted, 27);
        QCOMPARE(counts.waiting, 0);
        plan.markFinished(pilot.at(0), false);
        plan.markFinished(pilot.at(2), true);
        QVERIFY(plan.isSettled());
        QCOMPARE(plan.failures(), 2);
        QCOMPARE(plan.failuresAtStop(), 1);
        QCOMPARE(plan.notStartedText(), u"not started: rollout stopped after 1 failure"_s);
        QCOMPARE(plan.memberState(29), RolloutPlan::MemberState::NotStarted);
    }

    // After the pilot: the failures of the whole run reaching K stop it in the middle of a
    // batch; slots left in that batch are not filled.
    void failureLimitInABatch()
    {
        RolloutPlan plan(options(RolloutOptions::Pilot::PerKind, 0, 10, u"2"_s), interleaved(10));
        for (const int member : startAll(plan))
            plan.markFinished(member, false);
        QCOMPARE(plan.currentStage(), 1);
        const std::optional<int> first = plan.nextToStart();
        plan.markStarted(*first);
        const std::optional<int> second = plan.nextToStart();
        plan.markStarted(*second);
        plan.markFinished(*first, true);
        QCOMPARE(plan.state(), RolloutPlan::State::Running);
        plan.markFinished(*second, true);
        QCOMPARE(plan.state(), RolloutPlan::State::Stopped);
        QCOMPARE(plan.counts().notStarted, 25);
        QCOMPARE(plan.stopReason(), u"rollout stopped after 2 failures"_s);
    }

    void failureLimits_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("machines");
        QTest::addColumn<int>("limit");
        QTest::newRow("count") << u"3"_s << 30 << 3;
        QTest::newRow("ten percent of thirty") << u"10%"_s << 30 << 3;
        QTest::newRow("rounded up") << u"10%"_s << 15 << 2;
        QTest::newRow("at least one") << u"2.5%"_s << 30 << 1;
        QTest::newRow("all") << u"100%"_s << 7 << 7;
        QTest::newRow("bad: zero") << u"0"_s << 0 << -1;
        QTest::newRow("bad: zero percent") << u"0%"_s << 0 << -1;
        QTest::newRow("bad: over 100%") << u"101%"_s << 0 << -1;
        QTest::newRow("bad: text") << u"many"_s << 0 << -1;
    }
    void failureLimits()
    {
        QFETCH(QString, text);
        QFETCH(int, machines);
        QFETCH(int, limit);
        const std::optional<FailureLimit> parsed = FailureLimit::fromText(text);
        QCOMPARE(parsed.has_value(), limit > 0);
        if (!parsed)
            return;
        QCOMPARE(parsed->limitFor(machines), limit);
        QCOMPARE(parsed->toText(), text);
    }

    // Pause: nothing new starts, running machines end (and may end their stage); resume
    // continues where it left off. Stop ends it for the operator.
    void pauseResumeStop()
    {
        RolloutPlan plan(options(RolloutOptions::Pilot::Count, 2, 3), interleaved(3));
        const QList<int> pilot = startAll(plan);
        QCOMPARE(pilot.size(), 2);
        plan.pause();
        QCOMPARE(plan.state(), RolloutPlan::State::Paused);
        plan.markFinished(pilot.at(0), false);
        plan.markFinished(pilot.at(1), false);
        QCOMPARE(plan.currentStage(), 1);
        QVERIFY(!plan.nextToStart());
        QCOMPARE(plan.counts().waiting, 7);
        plan.resume();
        QCOMPARE(startAll(plan).size(), 3);
        plan.stop();
        QCOMPARE(plan.stopCause(), RolloutPlan::StopCause::Operator);
        QCOMPARE(plan.counts().notStarted, 4);
        QCOMPARE(plan.stopReason(), u"rollout stopped by the operator"_s);
        plan.resume(); // a stopped rollout stays stopped
        QVERIFY(!plan.nextToStart());
    }

    void optionsAsJson_data()
    {
        QTest::addColumn<RolloutOptions>("options");
        QTest::addColumn<QByteArray>("json");
        using P = RolloutOptions::Pilot;
        QTest::newRow("auto") << options(P::PerKind, 0, 200, u"5"_s)
                              << QByteArray(R"({"batch":200,"maxFailures":5,"pilot":"auto"})");
        QTest::newRow("number and share")
            << options(P::Count, 4, 0, u"2.5%"_s) << QByteArray(R"({"batch":null,"maxFailures":"2.5%","pilot":4})");
        QTest::newRow("no pilot") << options(P::None, 0, 10)
                                  << QByteArray(R"({"batch":10,"maxFailures":1,"pilot":null})");
    }
    void optionsAsJson()
    {
        QFETCH(RolloutOptions, options);
        QFETCH(QByteArray, json);
        QCOMPARE(QJsonDocument(options.toJson()).toJson(QJsonDocument::Compact), json);
        QCOMPARE(RolloutOptions::fromJson(QJsonDocument::fromJson(json).object()), options);
    }
};

QTEST_GUILESS_MAIN(TestRolloutPlan)
#include "test_rollout_plan.moc"
