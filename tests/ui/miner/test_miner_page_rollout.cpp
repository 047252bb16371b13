// The miner page runs a staged rollout: the plan chosen in the confirmation, the rollout's
// progress above the run's summary with Pause, Resume and Stop, its stop and "Retry failed".

#include "miner_page_fixture.h"

#include "ui/miner/rollout_progress_bar.h"

#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QSpinBox>

using namespace Qt::StringLiterals;

class TestMinerPageRollout : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stoppedInThePilot();
    void pauseAndResume();

private:
    // Two kinds of three miners on .1-.3 and .4-.6 of the subnet; `bad`: hosts that stay on
    // the old version after their upload.
    static void twoKinds(MinerPageFixture &f, const QList<int> &bad);
    // Update pressed, a staged rollout with batches of `batch` chosen, confirmed.
    static bool startRollout(MinerPageFixture &f, int batch);
};

void TestMinerPageRollout::twoKinds(MinerPageFixture &f, const QList<int> &bad)
{
    for (int host = 1; host <= 6; ++host) {
        SimMiner miner;
        miner.model = host <= 3 ? u"S19"_s : u"S21"_s;
        QVERIFY(f.addMiner(host, miner));
        if (bad.contains(host))
            f.afterUpload.insert(f.address(host).toString(), AfterUpload::OldVersion);
    }
    f.writeSettings(1, 6, { { u"max_parallel_updates"_s, 1 } });
    QVERIFY(f.openPage());
    QVERIFY(f.scan());
    QTRY_COMPARE(f.manager->size(), 6);
    QTest::mouseClick(f.selectAllBox(), Qt::LeftButton);
    QCOMPARE(f.manager->selectionSize(), 6);
}

bool TestMinerPageRollout::startRollout(MinerPageFixture &f, int batch)
{
    QTest::mouseClick(f.updateButton(), Qt::LeftButton);
    OverlayDialog *dialog = f.confirmation();
    if (!dialog)
        return false;
    auto *staged = dialog->findChild<QRadioButton *>(u"stagedRolloutChoice"_s);
    auto *batchSize = dialog->findChild<QSpinBox *>(u"batchSize"_s);
    if (!staged || !batchSize)
        return false;
    QTest::mouseClick(staged, Qt::LeftButton);
    if (!staged->isChecked())
        return false;
    batchSize->setValue(batch);
    QTest::mouseClick(dialog->findChild<QPushButton *>(u"confirmUpdateButton"_s), Qt::LeftButton);
    return true;
}

// A kind whose pilot machine stays on the old version: the rollout stops in the pilot, the
// page says so in the error colour, no other machine gets a file, Retry failed is offered.
void TestMinerPageRollout::stoppedInThePilot()
{
    MinerPageFixture f(64);
    twoKinds(f, { 4 });
    auto *bar = f.find<RolloutProgressBar>(u"rolloutProgressBar"_s);
    QVERIFY(bar);
    QVERIFY(bar->isHidden());
    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::bulkUpdateFinished);
    QVERIFY(startRollout(f, 2));
    QTRY_VERIFY(bar->isVisible());
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().first().toBool(), false);

    QVERIFY2(bar->text().startsWith(u"Rollout stopped: a machine of the pilot failed"_s), qPrintable(bar->text()));
    QVERIFY(bar->text().contains(u"4 not started"_s));
    QVERIFY(bar->showsStop());
    for (int host : { 2, 3, 5, 6 })
        QCOMPARE(f.sim.uploadCount(f.address(host)), 0);
    QVERIFY(f.find<QPushButton>(u"retryFailedButton"_s)->isVisible());
    QVERIFY(!f.find<QPushButton>(u"pauseRolloutButton"_s)->isVisible());

    const QString out = qEnvironmentVariable("BEXA_SCREENSHOTS_DIR");
    if (!out.isEmpty())
        QVERIFY(savePageShotsInEveryLook(f, out, u"rollout-stopped"_s));

    // Retry failed: the one failed machine, with the plan chosen last time.
    QTest::mouseClick(f.find<QPushButton>(u"retryFailedButton"_s), Qt::LeftButton);
    QCOMPARE(f.manager->selectionSize(), 1);
    OverlayDialog *dialog = f.confirmation();
    QVERIFY(dialog);
    QVERIFY(dialog->findChild<QRadioButton *>(u"stagedRolloutChoice"_s)->isChecked());
    dialog->dismiss();
}

// Pause: no machine starts, Resume goes on; the bar shows the button that applies.
void TestMinerPageRollout::pauseAndResume()
{
    MinerPageFixture f(65);
    twoKinds(f, {});
    QSignalSpy finished(f.page.get(), &MinerKorvelOSView::bulkUpdateFinished);
    QVERIFY(startRollout(f, 2));
    auto *pause = f.find<QPushButton>(u"pauseRolloutButton"_s);
    QTRY_VERIFY(pause->isVisible());
    QTest::mouseClick(pause, Qt::LeftButton);
    QCOMPARE(f.manager->rollout()->state(), RolloutPlan::State::Paused);
    auto *resume = f.find<QPushButton>(u"resumeRolloutButton"_s);
    QVERIFY(resume->isVisible());
    QVERIFY(!pause->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(f.manager->rollout()->counts().running, 0, 20000);
    const int verified = f.manager->rollout()->counts().succeeded;
    QVERIFY(f.find<RolloutProgressBar>(u"rolloutProgressBar"_s)->text().startsWith(u"Paused"_s));
    QTest::qWait(300);
    QCOMPARE(f.manager->rollout()->counts().succeeded, verified);
    QCOMPARE(f.manager->rollout()->counts().running, 0);

    QTest::mouseClick(resume, Qt::LeftButton);
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().first().toBool(), true);
    QCOMPARE(f.manager->rollout()->counts().succeeded, 6);
    QVERIFY(f.find<RolloutProgressBar>(u"rolloutProgressBar"_s)->text().startsWith(u"Rollout finished"_s));
}

int main(int argc, char **argv)
{
    return runMinerPageTest<TestMinerPageRollout>(argc, argv);
}

#include "test_miner_page_rollout.moc"
