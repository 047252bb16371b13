#include "eventlog/event_log_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

namespace
{

const QDateTime t0 = QDateTime(QDate(2026, 12, 15), QTime(3, 4, 5, 6));

void exchange(
    const QString &id, const QString &method, const QString &url, std::optional<int> status, const QString &body = {})
{
    auto &log = EventLog::instance();
    log.logRequest({ id, url, method, { { u"Accept"_qs, u"*/*"_qs } }, t0 });
    if (status)
        log.logResponse({ id, *status, {}, body, t0.addMSecs(42), url });
}

// The text column of every row the model shows, top to bottom.
QStringList shownTexts(const QAbstractItemModel &model)
{
    QStringList texts;
    for (int row = 0; row < model.rowCount(); ++row)
        texts << model.index(row, EventLogModel::TextColumn).data().toString();
    return texts;
}

QStringList rowTexts(const QAbstractItemModel &model, int row)
{
    QStringList texts;
    for (int column = 0; column < model.columnCount(); ++column)
        texts << model.index(row, column).data().toString();
    return texts;
}

} // namespace

class TestEventLogModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        EventLog::instance().clear();
        EventLog::instance().setCapacity(EventLog::defaultCapacity);
    }

    void rowsShowEachKindOfRecord()
    {
        auto &log = EventLog::instance();
        log.info(u"Application started."_qs);
        log.error(u"two\nlines"_qs);
        exchange(u"1"_qs, u"GET"_qs, u"http://127.0.0.1/api/v1/info"_qs, 200, u"héllo"_qs);
        exchange(u"2"_qs, u"POST"_qs, u"http://127.0.0.1/api/v1/unlock"_qs, std::nullopt);
        log.logNavigation(u"/settings"_qs, u"/"_qs, u"push"_qs);

        EventLogModel model; // built over records that already exist
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model.rowCount(), 5);
        const QString time = t0.toString(u"HH:mm:ss.zzz"_qs);
        QCOMPARE(rowTexts(model, 0).mid(1), QStringList({ u"Info"_qs, {}, u"Application started."_qs, {}, {}, {} }));
        QCOMPARE(rowTexts(model, 1).mid(1), QStringList({ u"Error"_qs, {}, u"two lines"_qs, {}, {}, {} }));
        QCOMPARE(rowTexts(model, 2),
            QStringList({ time, u"HTTP"_qs, u"GET"_qs, u"http://127.0.0.1/api/v1/info"_qs, u"200"_qs, u"42 ms"_qs,
                u"6 B"_qs })); // é takes two bytes in UTF-8
        QCOMPARE(rowTexts(model, 3),
            QStringList({ time, u"HTTP"_qs, u"POST"_qs, u"http://127.0.0.1/api/v1/unlock"_qs, u"…"_qs, {}, {} }));
        QCOMPARE(
            rowTexts(model, 4).mid(1), QStringList({ u"Route"_qs, {}, u"push /settings (from /)"_qs, {}, {}, {} }));
        QCOMPARE(
            model.index(1, 0).data(EventLogModel::KindRole).value<EventLogModel::Kind>(), EventLogModel::Kind::Error);
        QCOMPARE(model.index(1, EventLogModel::TextColumn).data(Qt::ToolTipRole).toString(), u"two\nlines"_qs);
        QCOMPARE(model.index(3, 0).data(EventLogModel::StatusCodeRole).toInt(), 0);
    }

    void followsTheLogLive()
    {
        auto &log = EventLog::instance();
        log.setCapacity(4);
        EventLogModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

        log.info(u"a"_qs);
        exchange(u"7"_qs, u"GET"_qs, u"http://x/"_qs, std::nullopt);
        log.info(u"b"_qs);
        QCOMPARE(shownTexts(model), QStringList({ u"a"_qs, u"http://x/"_qs, u"b"_qs }));

        log.logResponse({ u"7"_qs, 204, {}, {}, t0.addMSecs(5), u"http://x/"_qs });
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 1); // only the answered row
        QCOMPARE(changed.at(0).at(1).toModelIndex().row(), 1);
        QCOMPARE(model.index(1, EventLogModel::StatusColumn).data().toString(), u"204"_qs);

        // Past the capacity the oldest routine rows empty at once and leave from the top together,
        // each remaining row keeping its record.
        log.info(u"c"_qs);
        log.info(u"d"_qs);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        log.info(u"e"_qs);
        QCOMPARE(shownTexts(model), QStringList({ {}, {}, u"b"_qs, u"c"_qs, u"d"_qs, u"e"_qs }));
        QTRY_COMPARE(shownTexts(model), QStringList({ u"b"_qs, u"c"_qs, u"d"_qs, u"e"_qs }));
        QCOMPARE(removed.count(), 1);
        const quint64 serialOfC = model.index(1, 0).data(EventLogModel::SerialRole).value<quint64>();
        QCOMPARE(model.rowOfSerial(serialOfC), 1);
        log.setCapacity(2);
        QCOMPARE(model.rowOfSerial(serialOfC), -1);
        model.removeDroppedRows();
        QCOMPARE(shownTexts(model), QStringList({ u"d"_qs, u"e"_qs }));
        // More records than the log holds arrive before the rows are removed.
        for (const QString &text : { u"f"_qs, u"g"_qs, u"h"_qs })
            log.info(text);
        model.removeDroppedRows();
        QCOMPARE(shownTexts(model), QStringList({ u"g"_qs, u"h"_qs }));

        log.clear();
        QCOMPARE(model.rowCount(), 0);
        log.info(u"after clear"_qs);
        QCOMPARE(shownTexts(model), QStringList { u"after clear"_qs });
    }

    void filterNarrowsByTabSearchAndNetworkFilters_data()
    {
        QTest::addColumn<EventLogFilterModel::Tab>("tab");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("method");
        QTest::addColumn<EventLogFilterModel::StatusFilter>("status");
        QTest::addColumn<QStringList>("shown");
        using T = EventLogFilterModel::Tab;
        using S = EventLogFilterModel::StatusFilter;
        const QString info = u"http://10.0.0.1/api/v1/info"_qs;
        const QString unlock = u"http://10.0.0.2/api/v1/unlock"_qs;
        const QString upload = u"http://10.0.0.2/api/v1/firmware/update"_qs;
        const QString root = u"http://10.0.0.3/"_qs;
        const QStringList all { u"Application started."_qs, info, u"Scan failed"_qs, unlock, upload, root,
            u"push /settings (from /)"_qs };
        QTest::newRow("all") << T::All << QString() << QString() << S::Any << all;
        QTest::newRow("logs") << T::Logs << QString() << QString() << S::Any
                              << QStringList { u"Application started."_qs, u"Scan failed"_qs };
        QTest::newRow("network") << T::Network << QString() << QString() << S::Any
                                 << QStringList { info, unlock, upload, root };
        QTest::newRow("navigation") << T::Navigation << QString() << QString() << S::Any
                                    << QStringList { u"push /settings (from /)"_qs };
        QTest::newRow("search any case") << T::All << u"  10.0.0.2 "_qs << QString() << S::Any
                                         << QStringList { unlock, upload };
        QTest::newRow("search message") << T::All << u"STARTED"_qs << QString() << S::Any
                                        << QStringList { u"Application started."_qs };
        QTest::newRow("search status") << T::Network << u"403"_qs << QString() << S::Any << QStringList { unlock };
        QTest::newRow("search route") << T::Navigation << u"settings"_qs << QString() << S::Any
                                      << QStringList { u"push /settings (from /)"_qs };
        QTest::newRow("search nothing") << T::All << u"no such text"_qs << QString() << S::Any << QStringList {};
        QTest::newRow("method") << T::Network << QString() << u"POST"_qs << S::Any << QStringList { unlock, upload };
        QTest::newRow("success") << T::Network << QString() << QString() << S::Success << QStringList { info };
        QTest::newRow("client error") << T::Network << QString() << QString() << S::ClientError
                                      << QStringList { unlock };
        QTest::newRow("server error") << T::Network << QString() << QString() << S::ServerError
                                      << QStringList { upload };
        QTest::newRow("pending") << T::Network << QString() << QString() << S::Pending << QStringList { root };
        QTest::newRow("method and status")
            << T::Network << QString() << u"POST"_qs << S::ServerError << QStringList { upload };
        // The network filters belong to the network tab and leave the others alone.
        QTest::newRow("filters off the network tab") << T::All << QString() << u"POST"_qs << S::Success << all;
    }
    void filterNarrowsByTabSearchAndNetworkFilters()
    {
        QFETCH(EventLogFilterModel::Tab, tab);
        QFETCH(QString, search);
        QFETCH(QString, method);
        QFETCH(EventLogFilterModel::StatusFilter, status);
        QFETCH(QStringList, shown);
        auto &log = EventLog::instance();
        log.info(u"Application started."_qs);
        exchange(u"1"_qs, u"GET"_qs, u"http://10.0.0.1/api/v1/info"_qs, 200);
        log.error(u"Scan failed"_qs);
        exchange(u"2"_qs, u"POST"_qs, u"http://10.0.0.2/api/v1/unlock"_qs, 403);
        exchange(u"3"_qs, u"POST"_qs, u"http://10.0.0.2/api/v1/firmware/update"_qs, 500);
        exchange(u"4"_qs, u"GET"_qs, u"http://10.0.0.3/"_qs, std::nullopt);
        log.logNavigation(u"/settings"_qs, u"/"_qs, u"push"_qs);

        EventLogModel model;
        EventLogFilterModel filter;
        filter.setSourceModel(&model);
        QAbstractItemModelTester tester(&filter, QAbstractItemModelTester::FailureReportingMode::QtTest);
        filter.setMethodFilter(method);
        filter.setStatusFilter(status);
        filter.setSearchText(search);
        filter.setTab(tab);
        QCOMPARE(shownTexts(filter), shown);
    }

    void filterFollowsNewRecords()
    {
        auto &log = EventLog::instance();
        EventLogModel model;
        EventLogFilterModel filter;
        filter.setSourceModel(&model);
        QAbstractItemModelTester tester(&filter, QAbstractItemModelTester::FailureReportingMode::QtTest);
        filter.setTab(EventLogFilterModel::Tab::Network);
        filter.setStatusFilter(EventLogFilterModel::StatusFilter::Success);

        log.info(u"not shown"_qs);
        exchange(u"5"_qs, u"GET"_qs, u"http://a/"_qs, std::nullopt);
        QCOMPARE(filter.rowCount(), 0);
        // The answer arrives and the exchange now passes the status filter.
        log.logResponse({ u"5"_qs, 200, {}, {}, t0, u"http://a/"_qs });
        QCOMPARE(shownTexts(filter), QStringList { u"http://a/"_qs });
        exchange(u"6"_qs, u"GET"_qs, u"http://b/"_qs, 204);
        QCOMPARE(shownTexts(filter), QStringList({ u"http://a/"_qs, u"http://b/"_qs }));
    }
};

QTEST_GUILESS_MAIN(TestEventLogModel)
#include "test_event_log_model.moc"
