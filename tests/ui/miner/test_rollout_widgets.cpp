// The staged rollout's widgets on their own: the plan chosen in the confirmation, the progress
// line with its controls, a miner's history and the offer after an interrupted run.

#include "miner/rollout_plan.h"
#include "miner/update_history.h"
#include "ui/common/app_context.h"
#include "ui/miner/interrupted_run_banner.h"
#include "ui/miner/miner_history_view.h"
#include "ui/miner/rollout_plan_chooser.h"
#include "ui/miner/rollout_progress_bar.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

using namespace Qt::StringLiterals;

// Makes the optional plan known to the meta-type system, through which QSignalSpy keeps the
// arguments of a signal it records.
Q_DECLARE_METATYPE(std::optional<RolloutOptions>)

namespace
{

// Returns 2 * perKind members with the two kinds alternating, so indexes 0 and 1 are already one
// of each kind. progressBar() counts on that order when it names a pilot machine by its index.
QList<RolloutPlan::Member> farm(int perKind)
{
    QList<RolloutPlan::Member> members;
    for (int i = 0; i < perKind; ++i) {
        members.append({ { u"S19"_s, u"xil"_s, u"nand"_s }, true });
        members.append({ { u"S21"_s, u"aml"_s, u"nand"_s }, true });
    }
    return members;
}

// Builds a run with a single miner. Stage and versions are fixed because history() compares the
// exact cell texts made from them; only outcome, failure and start time vary.
HistoryRun runWith(const QString &outcome, const QString &failure, const QDateTime &start)
{
    HistoryRun run;
    run.start = start;
    run.channel = u"latest"_s;
    HistoryMiner miner;
    miner.address = u"127.0.0.1"_s;
    miner.stage = u"batch 2"_s;
    miner.versionBefore = u"1.0.0"_s;
    miner.targetVersion = u"2.1.0"_s;
    miner.outcome = outcome;
    miner.failure = failure;
    run.miners = { miner };
    return run;
}

} // namespace

// Each test builds its own widget from a fresh AppContext, sets its state through the public
// setters and then reads the result from child controls looked up by object name. Renaming a
// control in a widget therefore breaks these lookups at run time, not at compile time.
class TestRolloutWidgets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test function. The negative lookahead matches every warning text except the
    // one about size hints, so any other Qt warning fails the test.
    void init() { QTest::failOnWarning(QRegularExpression(u"^(?!This plugin does not support propagateSizeHints)"_s)); }

    // The plan as the operator sets it with the keyboard and the mouse.
    void chooser()
    {
        AppContext context;
        RolloutPlanChooser chooser(context);
        // The second argument is the number of kinds; it comes back as the "(3)" in the first
        // pilot choice.
        chooser.setSelection(30, 3);
        chooser.show();
        // No value means that no staged rollout is chosen, which is why the details are disabled
        // too.
        QCOMPARE(chooser.plan(), std::nullopt);
        QVERIFY(!chooser.findChild<QWidget *>(u"rolloutDetails"_s)->isEnabled());
        auto *pilot = chooser.findChild<QComboBox *>(u"pilotChoice"_s);
        QCOMPARE(pilot->itemText(0), u"One machine of each kind (3)"_s);

        QSignalSpy changed(&chooser, &RolloutPlanChooser::planChanged);
        // The point near the corner matters: QTest clicks the centre by default, which on a radio
        // button wider than its text can lie outside the area that reacts.
        QTest::mouseClick(
            chooser.findChild<QRadioButton *>(u"stagedRolloutChoice"_s), Qt::LeftButton, {}, QPoint(4, 4));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(chooser.plan(), RolloutOptions());

        pilot->setFocus();
        QTest::keyClick(pilot, Qt::Key_Down); // "A number of machines"
        auto *count = chooser.findChild<QSpinBox *>(u"pilotCount"_s);
        QVERIFY(count->isVisible());
        count->setValue(5);
        chooser.findChild<QSpinBox *>(u"batchSize"_s)->setValue(200);
        // Index 1 turns the failure limit into a percentage. It has to be chosen before the value
        // is entered, or the 500 below would not meet the 100% cap.
        chooser.findChild<QComboBox *>(u"maxFailuresUnit"_s)->setCurrentIndex(1);
        auto *failures = chooser.findChild<QSpinBox *>(u"maxFailures"_s);
        failures->setValue(500); // a share is at most 100%
        QCOMPARE(failures->value(), 100);
        failures->setValue(5);

        RolloutOptions expected;
        expected.pilot = RolloutOptions::Pilot::Count;
        expected.pilotCount = 5;
        expected.batchSize = 200;
        expected.maxFailures.percent = 5.0;
        QCOMPARE(chooser.plan(), expected);

        // Shown again as it was chosen.
        RolloutPlanChooser again(context);
        again.setPlan(expected);
        QCOMPARE(again.plan(), expected);
    }

    // The line tells the stage and the counts, failures first; the controls follow the state.
    void progressBar()
    {
        AppContext context;
        RolloutProgressBar bar(context);
        bar.resize(900, 40);
        // isVisibleTo() asks whether a button would show if the bar did, so the answer does not
        // depend on the bar itself being on screen.
        const auto visible = [&bar](const char *name) {
            return bar.findChild<QPushButton *>(QString::fromLatin1(name))->isVisibleTo(&bar);
        };
        bar.show(nullptr, false);
        QVERIFY(bar.isHidden());

        RolloutOptions options;
        options.batchSize = 4;
        RolloutPlan plan(options, farm(5)); // pilot of 2, batches of 4 and 4
        // The index is kept because this same machine is the one reported as failed further down.
        std::optional<int> first = plan.nextToStart();
        plan.markStarted(*first);
        bar.show(&plan, true);
        // farm(5) gives 10 machines: 1 started leaves 9 waiting, and stages of 2, 4 and 4 make
        // three.
        QCOMPARE(bar.text(), u"Stage 1 of 3: pilot \u2014 1 running, 9 waiting"_s);
        QVERIFY(visible("pauseRolloutButton") && visible("stopRolloutButton"));
        QVERIFY(!visible("resumeRolloutButton") && !visible("retryFailedButton"));

        plan.pause();
        bar.show(&plan, true);
        QVERIFY(bar.text().startsWith(u"Paused: no machine starts, running ones finish \u2014 Stage 1 of 3"_s));
        QVERIFY(visible("resumeRolloutButton") && !visible("pauseRolloutButton"));

        plan.resume();
        // Both pilot machines run from here on. The second one is finished below as plain index 1,
        // which holds because farm() lists one of each kind first.
        plan.markStarted(*plan.nextToStart());
        plan.markFinished(*first, false);
        plan.markFinished(1, true);
        // One failure in the pilot ends the rollout, yet the result of the machine still running
        // is counted: 1 failed + 1 verified + 8 not started = 10.
        bar.show(&plan, true);
        QCOMPARE(
            bar.text(), u"Rollout stopped: a machine of the pilot failed \u2014 1 failed, 1 verified, 8 not started"_s);
        QVERIFY(bar.showsStop());
        QVERIFY(!visible("pauseRolloutButton") && !visible("stopRolloutButton"));
        // The same stopped plan, now with false as the second argument: the state in which a retry
        // has to be on offer.
        bar.show(&plan, false);
        QVERIFY(visible("retryFailedButton"));
        QSignalSpy retry(&bar, &RolloutProgressBar::retryFailedClicked);
        QTest::mouseClick(bar.findChild<QPushButton *>(u"retryFailedButton"_s), Qt::LeftButton);
        QCOMPARE(retry.size(), 1);

        context.setLanguage(u"ru"_s);
        bar.retranslate();
        bar.show(&plan, false);
        QVERIFY2(bar.text().startsWith(u"Развёртывание остановлено"_s), qPrintable(bar.text()));
    }

    // Newest first, the failure beside the outcome; a host's text is never read as markup.
    void history()
    {
        AppContext context;
        MinerHistoryView view(context);
        view.setRuns({});
        QVERIFY(view.findChild<QLabel *>(u"minerHistoryEmpty"_s)->isVisibleTo(&view));

        const QDateTime now = QDateTime::currentDateTime();
        // Handed over oldest first, so row 0 being the failed run proves that the view does the
        // sorting.
        view.setRuns({ runWith(u"updated"_s, QString(), now.addDays(-2)),
            runWith(u"not started"_s, u"not started: rollout stopped after 1 failure"_s, now.addDays(-1)),
            runWith(u"failed"_s, u"<b>Update failed</b>"_s, now) });
        QTreeWidget *tree = view.tree();
        QCOMPARE(tree->topLevelItemCount(), 3);
        QCOMPARE(tree->topLevelItem(0)->text(4), u"Failed: <b>Update failed</b>"_s);
        // Qt renders a tooltip that looks like HTML as rich text, so the markup must be escaped
        // here, while the cell shows its text as it is.
        QCOMPARE(tree->topLevelItem(0)->toolTip(4), u"Failed: &lt;b&gt;Update failed&lt;/b&gt;"_s);
        QCOMPARE(tree->topLevelItem(1)->text(4), u"Not started: not started: rollout stopped after 1 failure"_s);
        QCOMPARE(tree->topLevelItem(2)->text(2), u"batch 2"_s);
        QCOMPARE(tree->topLevelItem(2)->text(3), u"1.0.0 \u2192 2.1.0"_s);
        QCOMPARE(tree->topLevelItem(2)->text(4), u"Updated"_s);
    }

    // The offer names the run and how many machines it left; nothing to select before a scan.
    void interruptedOffer()
    {
        AppContext context;
        InterruptedRunBanner banner(context);
        banner.setRun(std::nullopt, 0);
        QVERIFY(banner.isHidden());
        HistoryRun run = runWith(u"running"_s, QString(), QDateTime::currentDateTime());
        // A copy of the first miner with another outcome: one running and one waiting, and both
        // count as unfinished, which gives the 2 machines in the text.
        run.miners.append(run.miners.first());
        run.miners.last().outcome = u"waiting"_s;
        banner.setRun(run, 0);
        QVERIFY(!banner.isHidden());
        QVERIFY(banner.text().contains(u"did not finish: 2 machines"_s));
        auto *select = banner.findChild<QPushButton *>(u"selectUnfinishedButton"_s);
        QVERIFY(!select->isEnabled());
        // Only the second argument changes. The text counts machines from the run, while the
        // button depends on how many can be selected now.
        banner.setRun(run, 2);
        QVERIFY(select->isEnabled());
        QSignalSpy clicked(&banner, &InterruptedRunBanner::selectClicked);
        QTest::mouseClick(select, Qt::LeftButton);
        QCOMPARE(clicked.size(), 1);
    }
};

QTEST_MAIN(TestRolloutWidgets)
#include "test_rollout_widgets.moc"
