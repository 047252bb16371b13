#include "locking/lock.h"
#include "base/bexa_exception.h"

#include <QElapsedTimer>
#include <QtTest>

#include <QCoroTimer>

#include <memory>
#include <vector>

namespace
{

// Generous slack for a loaded 2-core machine: a waiter must notice a release at its next
// retry, i.e. within one retry interval plus scheduling noise.
constexpr qint64 slackMs = 250;

// Records when (on `clock`) one acquire completed, or how it failed.
struct Waiter {
    qint64 doneAt = -1;
    bool failed = false;
    QString failure;
};

template <typename L> QCoro::Task<> acquireInto(L &lock, const QElapsedTimer &clock, std::shared_ptr<Waiter> waiter)
{
    try {
        co_await lock.acquire();
        waiter->doneAt = clock.elapsed();
    } catch (const BexaException &e) {
        waiter->failed = true;
        waiter->failure = e.message();
    }
}

} // namespace

class TestLock : public QObject
{
    Q_OBJECT

    std::vector<QCoro::Task<>> _tasks; // kept until the test function ends

    template <typename L> std::shared_ptr<Waiter> start(L &lock, const QElapsedTimer &clock)
    {
        auto waiter = std::make_shared<Waiter>();
        _tasks.push_back(acquireInto(lock, clock, waiter));
        return waiter;
    }

private Q_SLOTS:
    void cleanup() { _tasks.clear(); }

    void lockIsTakenWithinTheCall()
    {
        Lock lock;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!lock.locked());
        auto first = start(lock, clock);
        QVERIFY(lock.locked());
        QVERIFY(!lock.tryAcquire());
        QVERIFY(first->doneAt >= 0 && first->doneAt < slackMs);
    }

    void waiterTakesTheLockAtItsFirstRetryAfterRelease()
    {
        Lock lock;
        QElapsedTimer clock;
        clock.start();
        auto first = start(lock, clock);
        auto second = start(lock, clock);
        QVERIFY(first->doneAt >= 0);
        QCOMPARE(second->doneAt, -1);

        // Held for a while: the second keeps waiting through several retries.
        QTest::qWait(350);
        QCOMPARE(second->doneAt, -1);
        QVERIFY(lock.locked());

        const qint64 releasedAt = clock.elapsed();
        lock.release();
        QVERIFY(!lock.locked()); // free until the waiter's next attempt
        QTRY_VERIFY_WITH_TIMEOUT(second->doneAt >= 0, 2000);
        QVERIFY(lock.locked());
        QVERIFY2(second->doneAt - releasedAt <= Lock::retryIntervalMs + slackMs,
            qPrintable(QString::number(second->doneAt - releasedAt)));
    }

    void releasingAFreeLockLeavesItFree()
    {
        Lock lock;
        lock.release();
        QVERIFY(!lock.locked());
        QVERIFY(lock.tryAcquire());
        QVERIFY(!lock.tryAcquire());
        lock.release();
        QVERIFY(lock.tryAcquire());
    }

    void limitBoundsTheHolders_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("callers");
        QTest::newRow("limit 1") << 1 << 3;
        QTest::newRow("limit 2") << 2 << 3;
        QTest::newRow("limit above the callers") << 5 << 3;
    }

    void limitBoundsTheHolders()
    {
        QFETCH(int, limit);
        QFETCH(int, callers);
        LockReentrantWithLimit lock(limit);
        QElapsedTimer clock;
        clock.start();
        std::vector<std::shared_ptr<Waiter>> waiters;
        for (int i = 0; i < callers; ++i)
            waiters.push_back(start(lock, clock));

        const int immediate = std::min(limit, callers);
        for (int i = 0; i < callers; ++i)
            QCOMPARE(waiters[size_t(i)]->doneAt >= 0, i < immediate);
        QCOMPARE(lock.count(), qint64(immediate));
        QVERIFY(!lock.tryAcquire() || limit > callers);
        if (limit > callers)
            lock.release();

        // Each release lets exactly one more waiter in, at its next retry.
        const auto done = [&waiters] {
            return int(std::count_if(waiters.begin(), waiters.end(), [](const auto &w) { return w->doneAt >= 0; }));
        };
        for (int released = 0; released < callers - immediate; ++released) {
            QTest::qWait(150);
            QCOMPARE(done(), immediate + released);
            const qint64 releasedAt = clock.elapsed();
            lock.release();
            QTRY_COMPARE_WITH_TIMEOUT(done(), immediate + released + 1, 2000);
            qint64 latest = 0;
            for (const auto &w : waiters)
                latest = std::max(latest, w->doneAt);
            QVERIFY2(latest - releasedAt <= Lock::retryIntervalMs + slackMs,
                qPrintable(QString::number(latest - releasedAt)));
            QCOMPARE(lock.count(), qint64(immediate));
        }
    }

    void oneTaskMayTakeSeveralSlots()
    {
        LockReentrantWithLimit lock(2);
        QElapsedTimer clock;
        clock.start();
        auto a = start(lock, clock);
        auto b = start(lock, clock);
        QVERIFY(a->doneAt >= 0 && b->doneAt >= 0);
        QCOMPARE(lock.count(), qint64(2));
        QVERIFY(!lock.tryAcquire());
    }

    void loweringTheLimitTakesNoSlotAway()
    {
        LockReentrantWithLimit lock(3);
        QVERIFY(lock.tryAcquire() && lock.tryAcquire() && lock.tryAcquire());
        lock.setLimit(1);
        QCOMPARE(lock.count(), qint64(3));

        QElapsedTimer clock;
        clock.start();
        auto waiter = start(lock, clock);
        lock.release();
        lock.release(); // count 1: still not below the limit
        QTest::qWait(350);
        QCOMPARE(waiter->doneAt, -1);
        lock.release(); // count 0
        QTRY_VERIFY_WITH_TIMEOUT(waiter->doneAt >= 0, 2000);
        QCOMPARE(lock.count(), qint64(1));
    }

    void raisingTheLimitLetsWaitersIn()
    {
        LockReentrantWithLimit lock(1);
        QVERIFY(lock.tryAcquire());
        QElapsedTimer clock;
        clock.start();
        auto a = start(lock, clock);
        auto b = start(lock, clock);
        lock.setLimit(3);
        QTRY_VERIFY_WITH_TIMEOUT(a->doneAt >= 0 && b->doneAt >= 0, 2000);
        QCOMPARE(lock.count(), qint64(3));
    }

    void limitBelowOneIsRefused_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::newRow("zero") << qint64(0);
        QTest::newRow("negative") << qint64(-3);
    }

    void limitBelowOneIsRefused()
    {
        QFETCH(qint64, limit);
        QVERIFY_THROWS_EXCEPTION(BexaException, LockReentrantWithLimit { limit });
        LockReentrantWithLimit lock(2);
        try {
            lock.setLimit(limit);
            QFAIL("a limit below 1 must be refused");
        } catch (const BexaException &e) {
            QVERIFY2(e.message().contains(QString::number(limit)), qPrintable(e.message()));
        }
        QCOMPARE(lock.limit(), qint64(2));
    }

    void waiterOfADestroyedLockFailsCleanly()
    {
        QElapsedTimer clock;
        clock.start();
        std::shared_ptr<Waiter> waiter;
        {
            Lock lock;
            QVERIFY(lock.tryAcquire());
            waiter = start(lock, clock);
        }
        QTRY_VERIFY_WITH_TIMEOUT(waiter->failed, 2000);
        QCOMPARE(waiter->doneAt, -1);
    }
};

QTEST_GUILESS_MAIN(TestLock)
#include "test_lock.moc"
