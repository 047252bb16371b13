// Times the event log page's models over a full log: building the table and its filter over
// 20,000 records, switching tabs and searching, and records arriving while the log is full.
#include "eventlog/event_log_model.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTextStream>
#include <QTimer>

namespace
{

void fill(int count)
{
    auto &log = EventLog::instance();
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < count; ++i) {
        switch (i % 4) {
        case 0:
            log.info(u"Refreshed miner http://10.0."_qs + QString::number(i % 256) + u".1/"_qs);
            break;
        case 1: {
            const QString id = QString::number(i);
            const QString url = u"http://10.0."_qs + QString::number(i % 256) + u".1/api/v1/info"_qs;
            log.logRequest({ id, url, u"GET"_qs, { { u"Accept"_qs, u"application/json"_qs } }, now });
            log.logResponse(
                { id, i % 20 == 1 ? 500 : 200, {}, u"{\"fw_version\":\"1.2.3\"}"_qs, now.addMSecs(7), url });
            break;
        }
        case 2:
            log.error(u"Exception: [http://10.0.0.1/api/v1/info] server returned 500"_qs);
            break;
        default:
            log.logNavigation(u"/"_qs, QString(), u"push"_qs);
            break;
        }
    }
}

double ms(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    constexpr int records = 20000;
    auto &log = EventLog::instance();

    QElapsedTimer timer;
    timer.start();
    fill(records);
    out << "record 20000 into the log:            " << ms(timer) << " ms\n";

    timer.restart();
    EventLogModel model;
    EventLogFilterModel filter;
    filter.setSourceModel(&model);
    out << "build table + filter over 20000:      " << ms(timer) << " ms (" << filter.rowCount() << " rows)\n";

    timer.restart();
    filter.setTab(EventLogFilterModel::Tab::Network);
    out << "switch to the network tab:            " << ms(timer) << " ms (" << filter.rowCount() << " rows)\n";

    timer.restart();
    filter.setStatusFilter(EventLogFilterModel::StatusFilter::ServerError);
    out << "network status filter (5xx):          " << ms(timer) << " ms (" << filter.rowCount() << " rows)\n";

    timer.restart();
    filter.setTab(EventLogFilterModel::Tab::All);
    filter.setSearchText(u"10.0.17."_qs);
    out << "search \"10.0.17.\" on all:             " << ms(timer) << " ms (" << filter.rowCount() << " rows)\n";

    timer.restart();
    filter.setSearchText(QString());
    out << "clear the search:                     " << ms(timer) << " ms (" << filter.rowCount() << " rows)\n";

    // The log is full: each new record now also drops the oldest one.
    timer.restart();
    fill(records);
    model.removeDroppedRows();
    out << "20000 more records into a full log:   " << ms(timer) << " ms (" << filter.rowCount() << " rows, "
        << ms(timer) * 1000.0 / records << " us per record)\n";

    // Records as they really come: one per turn of the event loop, the log full.
    {
        int left = records;
        QTimer tick;
        tick.setInterval(0);
        QObject::connect(&tick, &QTimer::timeout, &app, [&] {
            log.info(u"Refreshed miner http://10.0.0.1/"_qs);
            if (--left == 0) {
                tick.stop();
                app.quit();
            }
        });
        timer.restart();
        tick.start();
        app.exec();
        out << "20000 records, one per event-loop turn: " << ms(timer) << " ms (" << filter.rowCount() << " rows)\n";
    }

    // The same with the table alone, to tell the table's share from the filter's.
    filter.setSourceModel(nullptr);
    timer.restart();
    fill(records);
    model.removeDroppedRows();
    out << "20000 more, table without the filter: " << ms(timer) << " ms\n";
    filter.setSourceModel(&model);

    log.clear();
    timer.restart();
    fill(records);
    out << "20000 records into an empty log, live:" << ms(timer) << " ms (" << filter.rowCount() << " rows)\n";
    return 0;
}
