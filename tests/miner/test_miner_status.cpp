/*
 * Pins down the partial-write rule of the status record: `set` takes `determinate` on every call,
 * and the optional second argument changes just the members named in it, so a left-out member
 * keeps its earlier value.
 */
#include "miner/miner_status.h"

#include <QtTest>

// One status record, written the way an update moves it.
class TestMinerStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void freshRecord()
    {
        const MinerStatus status;
        QCOMPARE(status.progress, 0.0);
        QVERIFY(status.determinate);
        QVERIFY(!status.hasSuccess);
        QVERIFY(!status.hasError);
    }

    void setWritesOnlyWhatIsGiven()
    {
        MinerStatus status;
        // Without a second argument just `determinate` moves, from true to false; progress keeps
        // its 0.0.
        status.set(false);
        QCOMPARE(status.progress, 0.0);
        QVERIFY(!status.determinate);
        QVERIFY(!status.hasSuccess && !status.hasError);

        status.set(true, { .progress = 0.5 });
        QCOMPARE(status.progress, 0.5);
        QVERIFY(status.determinate);
        QVERIFY(!status.hasSuccess && !status.hasError);

        status.set(true, { .progress = 1.0, .hasSuccess = true });
        QVERIFY(status.hasSuccess && !status.hasError);

        // An error after a success leaves both flags up until the next update clears them.
        status.set(true, { .hasError = true });
        QVERIFY(status.hasSuccess && status.hasError);
        QCOMPARE(status.progress, 1.0);

        // Clearing needs the values spelled out: leaving them out would keep the 1.0 and both
        // flags from above.
        status.set(false, { .progress = 0.0, .hasSuccess = false, .hasError = false });
        QCOMPARE(status.progress, 0.0);
        QVERIFY(!status.determinate && !status.hasSuccess && !status.hasError);
    }
};

QTEST_GUILESS_MAIN(TestMinerStatus)
#include "test_miner_status.moc"
