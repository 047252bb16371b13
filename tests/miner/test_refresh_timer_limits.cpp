// The periodic refresh timer at the edge of what QTimer can hold (milliseconds in an int).

#include "miner/miner_manager.h"

#include <QTest>

#include <chrono>
#include <limits>

using namespace std::chrono_literals;

class TestRefreshTimerLimits final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void delaysAtTheTimersEdge_data()
    {
        QTest::addColumn<qint64>("delayMs");
        QTest::addColumn<qint64>("waitsMs");
        constexpr qint64 longest = std::numeric_limits<int>::max();
        QTest::newRow("one millisecond") << qint64(1) << qint64(1);
        QTest::newRow("30 s") << qint64(30'000) << qint64(30'000);
        QTest::newRow("2,147,483 s") << qint64(2'147'483'000) << qint64(2'147'483'000);
        QTest::newRow("the largest int") << longest << longest;
        QTest::newRow("one past the largest int") << longest + 1 << longest;
        QTest::newRow("4,294,968 s: would wrap to 0.7 s") << qint64(4'294'968'000) << longest;
        QTest::newRow("30 days: would never start") << qint64(2'592'000'000) << longest;
        QTest::newRow("2^32 ms: would wrap to 0") << qint64(4'294'967'296) << longest;
        QTest::newRow("largest seconds") << std::numeric_limits<qint64>::max() << longest;
        QTest::newRow("negative: an overflowed huge delay") << qint64(-5) << longest;
    }
    // Whatever delay reaches the timer, it waits that long or the longest it can: no storm
    // of refreshes, and no refresh silently switched off.
    void delaysAtTheTimersEdge()
    {
        QFETCH(qint64, delayMs);
        QFETCH(qint64, waitsMs);
        int cycles = 0;
        MinerManager::RefreshTimer timer([&cycles]() -> QCoro::Task<> {
            ++cycles;
            co_return;
        });
        timer.setup(std::chrono::milliseconds(delayMs));
        QCOMPARE(timer.delay(), std::chrono::milliseconds(delayMs));
        QVERIFY(timer.isPending());
        QCOMPARE(timer.pendingInterval(), std::chrono::milliseconds(waitsMs));
        if (waitsMs > 1000) {
            QTest::qWait(900);
            QCOMPARE(cycles, 0);
        } else {
            QTRY_VERIFY(cycles > 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestRefreshTimerLimits)
#include "test_refresh_timer_limits.moc"
