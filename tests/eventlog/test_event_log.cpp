#include "eventlog/event_log.h"
#include "eventlog/event_log_export.h"

#include <QSignalSpy>
#include <QTest>

namespace
{

enum class Flood { RoutineMessages, SuccessfulExchanges, Errors, FailedExchanges };

void exchange(const QString &id, int status, const QString &body = {}, EventCategory category = EventCategory::Routine)
{
    auto &log = EventLog::instance();
    const QDateTime now = QDateTime::currentDateTime();
    const QString url = u"http://127.0.0.1/api/v1/info"_qs;
    log.logRequest({ id, url, u"GET"_qs, { { u"Accept"_qs, u"application/json"_qs } }, now }, category);
    log.logResponse({ id, status, { { u"content-type"_qs, u"application/json"_qs } }, body, now, url });
}

// A bulk update as the application records it, with the scan before it.
QStringList recordUpdateRun()
{
    auto &log = EventLog::instance();
    const QStringList texts { u"Network scan started."_qs, u"Network scan ended successfully."_qs,
        u"Bulk Update started for selected miners."_qs, u"Update installation succeeded on Miner http://127.0.0.1/."_qs,
        u"Bulk Update ended with errors."_qs };
    for (const QString &text : texts)
        log.info(text, EventCategory::Activity);
    exchange(u"unlock"_qs, 403, u"{}"_qs, EventCategory::Activity);
    log.error(u"Update installation failed on Miner http://127.0.0.2/: Exception: * Login failed"_qs,
        EventCategory::Activity);
    log.logNavigation(u"/settings"_qs, u"/"_qs, u"push"_qs);
    return texts;
}

QStringList messagesOf(bool errors)
{
    QStringList texts;
    for (const EventRecord &record : EventLog::instance().records()) {
        if (record.message() && record.message()->isError == errors)
            texts << record.message()->message;
    }
    return texts;
}

} // namespace

class TestEventLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        EventLog::instance().clear();
        EventLog::instance().setCapacity(EventLog::defaultCapacity);
    }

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

    // The plain-text save keeps one line per record: a line break inside a field from a device
    // cannot forge a record of its own.
    void plainTextEscapesLineBreaks()
    {
        EventLog &log = EventLog::instance();
        log.error(u"Failed to refresh Miner http://127.0.0.9/: a\r\n00:00:00 INFO  forged\u2028x"_qs);
        log.logRequest({ u"7"_qs, u"http://127.0.0.9/\napi"_qs, u"GET"_qs, { { u"x-a"_qs, u"1\r\n  < forged: 1"_qs } },
            QDateTime::currentDateTime() });
        const QString message = EventLogExport::toText(log.at(0));
        QVERIFY(!message.contains(u'\n') && !message.contains(u'\r') && !message.contains(QChar(0x2028)));
        QVERIFY2(message.endsWith(u"a\\r\\n00:00:00 INFO  forged\\u2028x"_qs), qPrintable(message));
        const QStringList exchange = EventLogExport::toText(log.at(1)).split(u'\n');
        QCOMPARE(exchange.size(), 2); // the request line and its one header
        QVERIFY(exchange.at(0).endsWith(u"GET http://127.0.0.9/\\napi -> no response"_qs));
        QCOMPARE(exchange.at(1), u"  > x-a: 1\\r\\n  < forged: 1"_qs);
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
        log.logRequest({ u"7"_qs, u"http://a/"_qs, u"GET"_qs, {}, t0 });
        log.info(u"between"_qs);
        log.logRequest({ u"7"_qs, u"http://b/"_qs, u"GET"_qs, {}, t0 });
        log.logResponse({ u"7"_qs, 200, {}, u"héllo"_qs, t0.addMSecs(42), u"http://a/"_qs });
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
        log.logResponse({ u"99"_qs, 200, {}, {}, QDateTime::currentDateTime(), u"http://x/"_qs });
        QCOMPARE(log.size(), 0);
    }

    void oldestRecordsLeaveAtCapacity()
    {
        auto &log = EventLog::instance();
        log.setCapacity(3);
        QSignalSpy dropped(&log, &EventLog::recordsDropped);
        const QDateTime t0 = QDateTime::currentDateTime();
        log.logRequest({ u"1"_qs, u"http://old/"_qs, u"GET"_qs, {}, t0 });
        for (int i = 0; i < 3; ++i)
            log.info(QString::number(i));
        QCOMPARE(log.size(), 3);
        QCOMPARE(dropped.count(), 1);
        QCOMPARE(log.at(0).message()->message, u"0"_qs);
        // the request that left can no longer be paired
        log.logResponse({ u"1"_qs, 200, {}, {}, t0, u"http://old/"_qs });
        for (qsizetype i = 0; i < log.size(); ++i)
            QVERIFY(!log.at(i).exchange());
        // a request still held pairs normally after others left
        log.logRequest({ u"2"_qs, u"http://new/"_qs, u"GET"_qs, {}, t0 });
        log.logResponse({ u"2"_qs, 404, {}, {}, t0, u"http://new/"_qs });
        QCOMPARE(log.at(2).exchange()->response->statusCode, 404);
    }

    void floodKeepsTheOtherShares_data()
    {
        QTest::addColumn<Flood>("flood");
        QTest::newRow("routine messages") << Flood::RoutineMessages;
        QTest::newRow("successful exchanges") << Flood::SuccessfulExchanges;
        QTest::newRow("errors") << Flood::Errors;
        QTest::newRow("failed exchanges") << Flood::FailedExchanges;
    }
    void floodKeepsTheOtherShares()
    {
        QFETCH(Flood, flood);
        auto &log = EventLog::instance();
        log.info(u"Application started."_qs, EventCategory::Activity);
        QStringList errors;
        for (int i = 0; i < 3; ++i) {
            errors << u"Failed to refresh Miner http://127.0.0.9/: timed out "_qs + QString::number(i);
            log.error(errors.last());
        }
        const QStringList run = recordUpdateRun();

        const int count = log.capacity() + 5000;
        for (int i = 0; i < count; ++i) {
            const QString n = QString::number(i);
            switch (flood) {
            case Flood::RoutineMessages:
                log.info(u"Started periodic network scan. "_qs + n);
                break;
            case Flood::SuccessfulExchanges:
                exchange(n, 200, u"{\"fw_version\":\"1.0.0\"}"_qs);
                break;
            case Flood::Errors:
                log.error(u"Failed to refresh Miner http://127.0.0.8/: "_qs + n);
                break;
            case Flood::FailedExchanges:
                exchange(n, 500, u"{}"_qs);
                break;
            }
        }

        QVERIFY(log.size() <= log.capacity());
        const QStringList infos = messagesOf(false);
        QVERIFY(infos.contains(u"Application started."_qs));
        for (const QString &text : run)
            QVERIFY2(infos.contains(text), qPrintable(text));
        const QStringList kept = messagesOf(true);
        QVERIFY(kept.contains(u"Update installation failed on Miner http://127.0.0.2/: Exception: * Login failed"_qs));
        int navigations = 0;
        int unlocks = 0;
        for (const EventRecord &record : log.records()) {
            navigations += record.navigation() ? 1 : 0;
            unlocks += record.exchange() && record.exchange()->request.id == u"unlock" ? 1 : 0;
        }
        QCOMPARE(navigations, 1);
        QCOMPARE(unlocks, 1);
        QCOMPARE(log.droppedCount(EventShare::Activity), 0);

        const bool errorFlood = flood == Flood::Errors || flood == Flood::FailedExchanges;
        if (errorFlood) {
            // The newest errors stay, as many as their share holds; routine records are untouched.
            QCOMPARE(log.shareSize(EventShare::Errors), log.limits().errorRecords);
            QCOMPARE(log.droppedCount(EventShare::Routine), 0);
            QCOMPARE(log.droppedCount(EventShare::Errors), count + qint64(errors.size()) - log.limits().errorRecords);
        } else {
            for (const QString &text : errors)
                QVERIFY2(kept.contains(text), qPrintable(text));
            QCOMPARE(log.size(), log.capacity());
            QCOMPARE(log.droppedCount(EventShare::Errors), 0);
            QCOMPARE(log.droppedCount(EventShare::Routine), log.droppedCount());
            QVERIFY(log.droppedCount() >= 5000);
        }

        // Whatever left, the records still read in the order they were made, by position too.
        const QList<EventRecord> records = log.records();
        QCOMPARE(records.size(), log.size());
        for (qsizetype i = 1; i < records.size(); ++i)
            QVERIFY(records.at(i - 1).serial < records.at(i).serial);
        for (const qsizetype i :
            { qsizetype(0), qsizetype(1), qsizetype(7), records.size() / 2, records.size() - 2, records.size() - 1 }) {
            QCOMPARE(log.at(i).serial, records.at(i).serial);
            QCOMPARE(log.indexOf(records.at(i).serial), i);
        }
    }

    void bodiesKeepABoundedShare_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<int>("unitBytes");
        QTest::newRow("ASCII") << u"a"_qs << 1;
        QTest::newRow("two-byte") << u"é"_qs << 2;
        QTest::newRow("three-byte") << u"€"_qs << 3;
        QTest::newRow("surrogate pair") << u"😀"_qs << 4;
    }
    void bodiesKeepABoundedShare()
    {
        QFETCH(QString, unit);
        QFETCH(int, unitBytes);
        auto &log = EventLog::instance();
        const qint64 units = (1 << 20) / unitBytes;
        const qint64 wholeBytes = units * unitBytes;
        const QString body = unit.repeated(units);
        exchange(u"big"_qs, 200, body);
        const ExchangeRecord *kept = log.at(0).exchange();
        QVERIFY(kept->response->bodyCut);
        QCOMPARE(kept->response->bodySize, wholeBytes);
        QCOMPARE(kept->responseSize(), wholeBytes); // the size shown is the size sent
        QVERIFY(body.startsWith(kept->response->body));
        const qint64 keptBytes = EventLog::utf8Size(kept->response->body);
        QVERIFY(keptBytes <= EventLog::keptTextBytes);
        QVERIFY(keptBytes > EventLog::keptTextBytes - unitBytes);

        exchange(u"small"_qs, 200, unit);
        QVERIFY(!log.at(1).exchange()->response->bodyCut);
        QCOMPARE(log.at(1).exchange()->response->bodySize, unitBytes);

        log.error(body);
        QCOMPARE(log.at(2).message()->textSize, wholeBytes);
        QVERIFY(EventLog::utf8Size(log.at(2).message()->message) <= EventLog::keptTextBytes);
    }

    void bigBodiesStayWithinTheByteBudget()
    {
        auto &log = EventLog::instance();
        log.info(u"Bulk Update started for selected miners."_qs, EventCategory::Activity);
        const QString body = u"x"_qs.repeated(1 << 20);
        for (int i = 0; i < 2000; ++i)
            exchange(QString::number(i), i % 10 == 0 ? 500 : 200, body);
        QVERIFY2(log.byteSize() <= log.limits().bytes, qPrintable(QString::number(log.byteSize())));
        // What the budget counts is what the records hold.
        qint64 counted = 0;
        for (const EventRecord &record : log.records())
            counted += record.byteSize();
        QCOMPARE(counted, log.byteSize());
        QVERIFY(log.byteSize() > log.limits().bytes / 2);
        QVERIFY(log.droppedCount(EventShare::Routine) > 0);
        QCOMPARE(messagesOf(false), QStringList { u"Bulk Update started for selected miners."_qs });
    }
};

QTEST_GUILESS_MAIN(TestEventLog)
#include "test_event_log.moc"
