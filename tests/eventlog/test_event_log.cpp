#include "eventlog/event_log.h"

#include <QSignalSpy>
#include <QTest>

class TestEventLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { EventLog::instance().clear(); EventLog::instance().setCapacity(EventLog::defaultCapacity); }

    void exchangeId_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("id");
        QTest::newRow("zero") << qint64(0) << u"0"_qs;
        QTest::newRow("small") << qint64(12345) << u"12345"_qs;
        // x = 2^30 + 5: x >> 30 = 1, x ^ 1 = 2^30 + 4, masked to 30 bits → 4
        QTest::newRow("carries past 30 bits") << (qint64(1) << 30) + 5 << u"4"_qs;
        // 2026-12-15T00:00:00Z in microseconds
        const qint64 x = 1797292800000000LL;
        QTest::newRow("a real clock") << x << QString::number((x ^ (x >> 30)) & 0x3FFFFFFF);
        // a negative clock shifts arithmetically: -1 >> 30 = -1, -1 ^ -1 = 0
        QTest::newRow("negative") << qint64(-1) << u"0"_qs;
    }
    void exchangeId()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, id);
        QCOMPARE(EventLog::exchangeId(micros), id);
    }

    void messagesKeepOrderAndFlags()
    {
        auto &log = EventLog::instance();
        log.info(u"first"_qs);
        log.error(u"second"_qs);
        QCOMPARE(log.size(), 2);
        QCOMPARE(log.at(0).message()->message, u"first"_qs);
        QVERIFY(!log.at(0).message()->isError);
        QVERIFY(log.at(1).message()->isError);
        QVERIFY(log.at(0).message()->location.startsWith(u"test_event_log.cpp:"_qs));
    }

    void responsePairsWithFirstExchangeOfItsId()
    {
        auto &log = EventLog::instance();
        QSignalSpy replaced(&log, &EventLog::recordReplaced);
        const QDateTime t0 = QDateTime::currentDateTime();
        log.logRequest({u"7"_qs, u"http://a/"_qs, u"GET"_qs, {}, t0});
        log.info(u"between"_qs);
        log.logRequest({u"7"_qs, u"http://b/"_qs, u"GET"_qs, {}, t0});
        log.logResponse({u"7"_qs, 200, {}, u"héllo"_qs, t0.addMSecs(42), u"http://a/"_qs});
        QCOMPARE(replaced.count(), 1);
        QCOMPARE(replaced.at(0).at(0).toLongLong(), 0);
        const ExchangeRecord *first = log.at(0).exchange();
        QVERIFY(first->response);
        QCOMPARE(first->durationMs(), 42);
        QCOMPARE(first->responseSize(), 6); // é is two bytes in UTF-8
        QVERIFY(!log.at(2).exchange()->response);
        QCOMPARE(log.size(), 3);
    }

    void unpairedResponseIsDropped()
    {
        auto &log = EventLog::instance();
        log.logResponse({u"99"_qs, 200, {}, {}, QDateTime::currentDateTime(), u"http://x/"_qs});
        QCOMPARE(log.size(), 0);
    }

    void oldestRecordsLeaveAtCapacity()
    {
        auto &log = EventLog::instance();
        log.setCapacity(3);
        QSignalSpy dropped(&log, &EventLog::recordsDropped);
        const QDateTime t0 = QDateTime::currentDateTime();
        log.logRequest({u"1"_qs, u"http://old/"_qs, u"GET"_qs, {}, t0});
        for (int i = 0; i < 3; ++i)
            log.info(QString::number(i));
        QCOMPARE(log.size(), 3);
        QCOMPARE(dropped.count(), 1);
        QCOMPARE(log.at(0).message()->message, u"0"_qs);
        // the request that left can no longer be paired
        log.logResponse({u"1"_qs, 200, {}, {}, t0, u"http://old/"_qs});
        for (qsizetype i = 0; i < log.size(); ++i)
            QVERIFY(!log.at(i).exchange());
        // a request still held pairs normally after others left
        log.logRequest({u"2"_qs, u"http://new/"_qs, u"GET"_qs, {}, t0});
        log.logResponse({u"2"_qs, 404, {}, {}, t0, u"http://new/"_qs});
        QCOMPARE(log.at(2).exchange()->response->statusCode, 404);
    }
};

QTEST_GUILESS_MAIN(TestEventLog)
#include "test_event_log.moc"
