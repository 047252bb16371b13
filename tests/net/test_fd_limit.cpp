#include "net/fd_limit.h"

#include <QTest>

#include <sys/resource.h>

class TestFdLimit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Starts from a low soft limit, as a desktop session gives, and expects the hard limit.
    void raisesSoftLimitToHardLimit()
    {
        rlimit original {};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &original), 0);
        if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= 256)
            QSKIP("hard limit too low to show a raise");
        rlimit low = original;
        low.rlim_cur = 256;
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &low), 0);
        QCOMPARE(currentFileLimit(), 256);

        const qint64 got = raiseFileLimit();
        QVERIFY(got > 256);
        QCOMPARE(currentFileLimit(), got);
        if (original.rlim_max != RLIM_INFINITY)
            QCOMPARE(got, qint64(original.rlim_max));
        // Raising again changes nothing and never lowers.
        QCOMPARE(raiseFileLimit(), got);
    }
};

QTEST_GUILESS_MAIN(TestFdLimit)
#include "test_fd_limit.moc"
