// The miner page with 5,000 miners: how long the table takes to take in each found miner,
// how long a repaint takes after one miner's change (and how many rows it paints), and
// scrolling through the list. The miners are simulated on 127.78.0.0/16 by the simulator in
// its own process (BEXA_SIMULATOR, or the one built next to this program) and found by a
// real scan through the page's Scan button.
//
//   bench_miner_table [miners]        default 5000

#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"
#include "settings/settings.h"
#include "ui/common/app_context.h"
#include "ui/miner/miner_list_view.h"
#include "ui/miner/miner_manager_view.h"
#include "ui/miner/miner_row_delegate.h"
#include "ui/miner/miner_table_model.h"

#include <QApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>

using namespace std::chrono_literals;

namespace
{

// Counts the paint events of a widget and the time spent in them.
class PaintClock final : public QObject
{
public:
    int paints = 0;
    qint64 ns = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint)
            return false;
        // Paint here, timed, and tell Qt the event was handled.
        QElapsedTimer clock;
        clock.start();
        static_cast<QWidget *>(watched)->removeEventFilter(this);
        QCoreApplication::sendEvent(watched, event);
        watched->installEventFilter(this);
        ns += clock.nsecsElapsed();
        ++paints;
        return true;
    }
};

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

// Runs the event loop until `done` holds or `limitMs` passed.
template <typename Done> bool spin(Done done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    for (const char *name : { "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME" })
        qputenv(name, (home.path() + u'/' + QString::fromLatin1(name)).toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    const int count = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 5000;

    // The farm runs in its own process: in this one it would compete with the page for the
    // one event loop and answer late.
    QString simulator = qEnvironmentVariable("BEXA_SIMULATOR");
    if (simulator.isEmpty())
        simulator = QDir(QCoreApplication::applicationDirPath())
                        .filePath(QStringLiteral("../tools/simulator/bexa-simulator"));
    const QHostAddress first(QStringLiteral("127.78.0.1"));
    const QHostAddress last(first.toIPv4Address() + quint32(count - 1));
    QProcess farm;
    farm.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    farm.start(simulator,
        { QStringLiteral("--farm"), first.toString() + u'-' + last.toString(), QStringLiteral("--port"),
            QStringLiteral("0"), QStringLiteral("--service"), QStringLiteral("127.0.0.1:0") });
    QByteArray ready;
    while (!ready.startsWith("ready ") && farm.waitForReadyRead(60000))
        ready = farm.readLine().trimmed();
    if (!ready.startsWith("ready ")) {
        std::fprintf(stderr, "the simulator (%s) did not start\n", qPrintable(simulator));
        return 1;
    }
    quint16 port = 0;
    for (const QByteArray &field : ready.split(' ')) {
        if (field.startsWith("port="))
            port = quint16(field.mid(5).toUInt());
        else if (field.startsWith("service="))
            qputenv("BEXA_SERVICE_URL", field.mid(8));
    }
    const QString ini = home.filePath(QStringLiteral("settings.ini"));
    {
        QSettings settings(ini, QSettings::IniFormat);
        settings.setValue(QStringLiteral("scan_interval_first"), first.toString());
        settings.setValue(QStringLiteral("scan_interval_last"), last.toString());
        settings.setValue(QStringLiteral("self_refresh_interval"), 0);
    }
    Settings::useStore(ini);
    Settings::setCredentialService(QStringLiteral("BexaBenchMinerTable"));
    Settings::setCredentialTimeout(2s);

    AppContext context;
    MinerManager manager;
    manager.setMinerPort(port);

    // Time spent from the manager's "about to insert" to the end of the page's redraw that
    // follows: the model, the view and the page taking in one miner. Connected around the
    // page's own connections, so the measurement brackets them.
    QElapsedTimer insertClock;
    qint64 insertNs = 0, worstInsertNs = 0;
    int inserts = 0;
    QObject::connect(&manager, &MinerManager::minerAboutToBeInserted, &manager, [&] { insertClock.start(); });
    MinerKorvelOSView page(context, manager);
    QObject::connect(&manager, &MinerManager::changed, &manager, [&] {
        if (!insertClock.isValid())
            return;
        const qint64 ns = insertClock.nsecsElapsed();
        insertNs += ns;
        worstInsertNs = std::max(worstInsertNs, ns);
        ++inserts;
        insertClock.invalidate();
    });
    page.resize(1280, 800);
    if (qEnvironmentVariableIsEmpty("BENCH_HIDDEN"))
        page.show();
    if (!spin([&] { return !page.isLoading(); }, 10000)) {
        std::fprintf(stderr, "settings did not load\n");
        return 1;
    }

    PaintClock scanPaints;
    page.listView()->viewport()->installEventFilter(&scanPaints);
    // The farm is scanned in slices: every probe of a scan has 5 s, and one process answering
    // thousands of probes at once on a busy machine would let many of them run out.
    constexpr int slice = 500;
    std::shared_ptr<Settings> settings = QCoro::waitFor(Settings::getInstance());
    QElapsedTimer wall;
    wall.start();
    for (int from = 0; from < count; from += slice) {
        QCoro::waitFor(settings->setScanIntervalFirst(QHostAddress(first.toIPv4Address() + quint32(from))));
        QCoro::waitFor(settings->setScanIntervalLast(
            QHostAddress(first.toIPv4Address() + quint32(std::min(count, from + slice) - 1))));
        page.startScan();
        spin([&] { return !page.isScanning(); }, 120000);
    }
    const qint64 scanMs = wall.elapsed();
    page.listView()->viewport()->removeEventFilter(&scanPaints);
    spin([&] { return !std::ranges::any_of(manager.miners(), &Miner::isRefreshing); }, 120000);
    const qint64 refreshedMs = wall.elapsed();

    if (manager.size() < 4) {
        std::fprintf(stderr, "only %lld miners found\n", qlonglong(manager.size()));
        return 1;
    }
    MinerListView *list = page.listView();
    MinerRowDelegate *delegate = list->rowDelegate();
    QCoreApplication::processEvents();

    // A full repaint of the visible rows (the first one also lays out the list: left out).
    list->viewport()->repaint();
    QElapsedTimer clock;
    constexpr int repaints = 20;
    quint64 painted = delegate->paintCount();
    clock.start();
    for (int i = 0; i < repaints; ++i)
        list->viewport()->repaint();
    const qint64 fullNs = clock.nsecsElapsed() / repaints;
    const quint64 fullRows = (delegate->paintCount() - painted) / repaints;

    // One miner's change: its row alone is repainted.
    auto *miner = qobject_cast<MinerKorvelOS *>(manager.at(3));
    qint64 changeNs = 0;
    quint64 changeRows = 0;
    constexpr int changes = 50;
    for (int i = 0; i < changes; ++i) {
        miner->status().set(true, { .progress = i / double(changes) });
        painted = delegate->paintCount();
        clock.start();
        Q_EMIT miner->changed();
        QCoreApplication::processEvents(); // the update request: only the dirty row paints
        changeNs += clock.nsecsElapsed();
        changeRows += delegate->paintCount() - painted;
    }

    // Scrolling the whole list a page at a time.
    QScrollBar *bar = list->verticalScrollBar();
    int steps = 0;
    clock.start();
    for (int value = 0; value < bar->maximum(); value += bar->pageStep(), ++steps) {
        bar->setValue(value);
        list->viewport()->repaint();
    }
    const qint64 scrollNs = clock.nsecsElapsed();

    const ScanProgress progress = manager.scanProgress();
    std::printf("miners found            %lld of %d (scan %lld ms, all refreshed %lld ms; last slice: "
                "probed %llu, scan errors %llu)\n",
        qlonglong(manager.size()), count, qlonglong(scanMs), qlonglong(refreshedMs), qulonglong(progress.probed),
        qulonglong(progress.scanErrors));
    std::printf("insert into the table   %.1f ms in all for %d miners: %.1f us each on average, worst %.2f ms\n",
        ms(insertNs), inserts, ms(insertNs) * 1000 / std::max(1, inserts), ms(worstInsertNs));
    std::printf(
        "painting during scan    %d repaints of the list, %.1f ms in all\n", scanPaints.paints, ms(scanPaints.ns));
    std::printf("full repaint            %.2f ms (%llu rows visible)\n", ms(fullNs), qulonglong(fullRows));
    std::printf("one miner's change      %.3f ms per repaint, %.2f rows painted per change\n", ms(changeNs) / changes,
        double(changeRows) / changes);
    std::printf("scrolling               %.2f ms per page (%d pages)\n", ms(scrollNs) / std::max(1, steps), steps);
    farm.closeWriteChannel(); // the simulator ends with its standard input
    farm.waitForFinished(5000);
    return manager.size() == count && changeRows == quint64(changes) ? 0 : 1;
}
