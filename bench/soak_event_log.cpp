// A long run of the whole application against a simulated farm: the root window (offscreen),
// 2,000 miners on 127.31.0.1-127.31.7.208, a scan, then the periodic refresh every 5 s. Memory
// is sampled on the way; at minute 2 one miner fails its description for 30 s. At the end the
// event log page is opened and must still show that miner's error.
//
//   dbus-run-session -- sh -c 'echo -n x | gnome-keyring-daemon --unlock --components=secrets >/dev/null;
//       QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$(mktemp -d) nice -n 19 build/bench/soak_event_log
//       build/tools/simulator/bexa-simulator [minutes]'
//
// Output: one line per sample (minute, RSS, records, bytes, dropped per share), then the verdict.
#include "eventlog/event_log.h"
#include "eventlog/event_log_model.h"
#include "net/fd_limit.h"
#include "net/service_url.h"
#include "settings/settings.h"
#include "ui/app/bexa.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

namespace
{

const QString failingMiner = QStringLiteral("127.31.3.100");

qint64 rssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

template <typename T> T *findNamed(QWidget &root, const QString &name)
{
    return root.findChild<T *>(name);
}

} // namespace

int main(int argc, char **argv)
{
    raiseFileLimit();
    QApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        out << "usage: soak_event_log SIMULATOR [MINUTES]\n";
        return 2;
    }
    const double minutes = args.size() > 2 ? args.at(2).toDouble() : 22.0;

    QProcess simulator;
    simulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    simulator.start(args.at(1),
        { u"--farm"_qs, u"127.31.0.1-127.31.7.208"_qs, u"--port"_qs, u"0"_qs, u"--service"_qs, u"127.0.0.1:0"_qs });
    QByteArray ready;
    while (!ready.startsWith("ready ") && simulator.waitForReadyRead(30000))
        while (simulator.canReadLine() && !ready.startsWith("ready "))
            ready = simulator.readLine().trimmed();
    if (!ready.startsWith("ready ")) {
        out << "the simulator did not start\n";
        return 1;
    }
    const QString readyText = QString::fromLatin1(ready);
    const QString port = readyText.section(u"port="_qs, 1).section(u' ', 0, 0);
    const QString service = readyText.section(u"service="_qs, 1).section(u' ', 0, 0);
    qputenv("BEXA_MINER_PORT", port.toLatin1());
    ServiceUrl::setBase(QUrl(service));
    out << "simulator: " << readyText << Qt::endl;

    QTemporaryDir dir;
    const QString settingsFile = dir.filePath(u"preferences.ini"_qs);
    QFile settings(settingsFile);
    if (!settings.open(QIODevice::WriteOnly))
        return 1;
    settings.write("[General]\nlanguage=en\nscan_interval_first=127.31.0.1\nscan_interval_last=127.31.7.208\n"
                   "self_refresh_interval=5\n");
    settings.close();
    Settings::useStore(settingsFile);

    QElapsedTimer clock;
    clock.start();
    Bexa root(settingsFile);
    root.resize(1200, 800);
    root.show();

    auto minuteNow = [&clock] { return double(clock.elapsed()) / 60000.0; };
    auto sample = [&] {
        const EventLog &log = EventLog::instance();
        out << QString::asprintf("minute %6.2f  rss %7.1f MB  records %6lld  bytes %6.1f MB  dropped routine %8lld "
                                 "errors %5lld activity %5lld",
            minuteNow(), double(rssKiB()) / 1024.0, qlonglong(log.size()), double(log.byteSize()) / 1048576.0,
            qlonglong(log.droppedCount(EventShare::Routine)), qlonglong(log.droppedCount(EventShare::Errors)),
            qlonglong(log.droppedCount(EventShare::Activity)))
            << Qt::endl;
    };

    // The scan, once the miner page has its settings (the button waits for them).
    QTimer startScan;
    startScan.setInterval(2000);
    QObject::connect(&startScan, &QTimer::timeout, &root, [&] {
        for (const EventRecord &record : EventLog::instance().records()) {
            if (record.message() && record.message()->message == u"Network scan started.") {
                startScan.stop();
                return;
            }
        }
        auto *scan = findNamed<QAbstractButton>(root, u"scanButton"_qs);
        if (qEnvironmentVariableIsSet("SOAK_DEBUG"))
            out << "scan button: " << (scan ? (scan->isEnabled() ? "enabled" : "disabled") : "missing")
                << (scan && scan->isVisible() ? " visible" : " hidden") << Qt::endl;
        if (scan && scan->isEnabled() && scan->isVisible())
            scan->click();
    });
    startScan.start();
    QTimer samples;
    samples.setInterval(30000);
    QObject::connect(&samples, &QTimer::timeout, &root, sample);
    samples.start();
    QTimer::singleShot(120000, &root, [&] {
        simulator.write("behave " + failingMiner.toLatin1() + " info500\n");
        out << "minute " << minuteNow() << ": " << failingMiner << " fails its description" << Qt::endl;
    });
    QTimer::singleShot(150000, &root, [&] {
        simulator.write("behave " + failingMiner.toLatin1() + " normal\n");
        out << "minute " << minuteNow() << ": " << failingMiner << " answers again" << Qt::endl;
    });

    int verdict = 1;
    QTimer::singleShot(int(minutes * 60000), &root, [&] {
        sample();
        if (auto *eventLog = findNamed<QAbstractButton>(root, u"destination3"_qs))
            eventLog->click();
        QTimer::singleShot(1000, &root, [&] {
            auto *table = findNamed<QTableView>(root, u"eventLogTable"_qs);
            int shown = 0;
            QString first;
            if (table) {
                const QAbstractItemModel *model = table->model();
                for (int row = 0; row < model->rowCount(); ++row) {
                    const QModelIndex text = model->index(row, EventLogModel::TextColumn);
                    if (text.data(EventLogModel::KindRole).value<EventLogModel::Kind>() == EventLogModel::Kind::Error
                        && text.data().toString().contains(failingMiner)) {
                        if (shown++ == 0)
                            first = model->index(row, EventLogModel::TimeColumn).data().toString() + u' '
                                + text.data().toString();
                    }
                }
            }
            out << "event log page: " << shown << " error rows of " << failingMiner << "; first: " << first << Qt::endl;
            // What filled the errors' share: each error text up to its first digit or colon.
            QMap<QString, int> kinds;
            for (const EventRecord &record : EventLog::instance().records()) {
                if (record.share() != EventShare::Errors)
                    continue;
                QString text = record.message()
                    ? record.message()->message
                    : u"HTTP "_qs + QString::number(record.exchange()->response->statusCode);
                text.replace(QRegularExpression(u"http://[0-9.:]+/"_qs), u"<miner>"_qs);
                ++kinds[text.left(90)];
            }
            for (auto it = kinds.cbegin(); it != kinds.cend(); ++it)
                out << "  errors held: " << it.value() << " x " << it.key() << Qt::endl;
            if (qEnvironmentVariableIsSet("SOAK_DEBUG")) {
                for (const EventRecord &record : EventLog::instance().records())
                    if (record.message())
                        out << "  " << record.message()->message.left(200) << Qt::endl;
                auto *scan = findNamed<QAbstractButton>(root, u"scanButton"_qs);
                out << "scan button " << (scan ? (scan->isEnabled() ? "enabled" : "disabled") : "missing") << Qt::endl;
            }
            if (auto *count = root.findChild<QWidget *>(u"eventLogCount"_qs))
                out << "count: " << count->property("text").toString() << Qt::endl;
            verdict = shown > 0 ? 0 : 1;
            QApplication::quit();
        });
    });
    app.exec();
    simulator.closeWriteChannel();
    simulator.waitForFinished(5000);
    return verdict;
}
