// Bulk firmware update of a simulated farm: 50 miners, one 64 MiB firmware file, at most 10
// updates at a time. The simulator runs as its own process on loopback so that the memory
// figure is the client's alone.
//
//     bench_update [--miners N] [--firmware-mb N] [--max-parallel N] [--upload-delay-ms N]
//
// Prints the wall time of updateSelection, the downloads of the firmware file seen by the
// service, the peak of concurrent uploads seen by the miners and the client's peak resident
// memory. Exit status 1 when one of them misses its goal (1 download, peak = maximum,
// under 200 MB).

#include "eventlog/event_log.h"
#include "miner/miner_manager.h"
#include "miner/miner_scan_range.h"

#include "bench_support.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <QCoroSignal>
#include <QCoroTask>

#include <sys/resource.h>

namespace
{

using BenchSupport::peakRssMb;
using BenchSupport::simulatorPath;
using BenchSupport::readLine;
using BenchSupport::simulatorReady;
using BenchSupport::useThrowAwayHome;

// Built-in defaults, used for each option that is absent from the command line. main checks the
// ranges before run sees them, so run does no checks of its own.
struct Options {
    int miners = 50;
    int firmwareMb = 64;
    int maxParallel = 10;
    int uploadDelayMs = 200;
};

// Sets up the simulator and the client, times one updateSelection, then compares the simulator's
// counters with the goals. Returns 0 or 1 for goals met or missed, and 2 when the simulator could
// not be started or stopped too early. The options are taken by value, so the coroutine frame
// holds its own copy across every suspension.
QCoro::Task<int> run(Options options)
{
    QTextStream out(stdout);
    // Declared before the simulator and the manager, so it is destroyed after them and the folder
    // is still there while they shut down.
    QTemporaryDir home;
    useThrowAwayHome(home);

    const QString first = QStringLiteral("127.40.0.1");
    // The farm is a run of consecutive loopback addresses, one per miner: 50 miners give 50 / 256
    // = 0 and 50 % 256 = 50, so the range ends in 0.50.
    const QString last = QStringLiteral("127.40.%1.%2").arg((options.miners) / 256).arg(options.miners % 256);
    QProcess simulator;
    // Only standard error is passed through. Standard output stays piped, because the ready line
    // and the statistics are read from it.
    simulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Port 0 lets the system choose free ports, so the real ones are known only from the ready
    // line.
    simulator.start(simulatorPath(),
        { QStringLiteral("--farm"), first + u'-' + last, QStringLiteral("--port"), QStringLiteral("0"),
            QStringLiteral("--service"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--firmware-mb"),
            QString::number(options.firmwareMb), QStringLiteral("--upload-delay-ms"),
            QString::number(options.uploadDelayMs) });
    if (!simulator.waitForStarted()) {
        QTextStream(stderr) << "cannot start " << simulatorPath() << '\n';
        co_return 2;
    }
    // This also sets the service base URL, so it has to come before anything that asks for
    // firmware.
    const quint16 port = co_await simulatorReady(simulator);
    if (port == 0)
        co_return 2;

    MinerManager manager;
    manager.setMinerPort(port);
    co_await manager.findMiners(MinerScanRange::fromInterval(QHostAddress(first), QHostAddress(last)));
    // Searching and refreshing finish here, before the clock starts, so the wall time covers the
    // update alone.
    co_await manager.waitForRefreshes();
    manager.selectAll();
    // The system reports a high-water mark that never falls, so this is the peak so far, and the
    // later figure can only be equal or higher.
    const double rssBefore = peakRssMb();
    out << "miners found: " << manager.size() << ", firmware " << options.firmwareMb << " MiB, maximum "
        << options.maxParallel << ", upload answer delay " << options.uploadDelayMs << " ms\n"
        << Qt::flush;

    QElapsedTimer wall;
    wall.start();
    const bool result
        = co_await manager.updateSelection(QStringLiteral("rudur"), QStringLiteral("latest"), options.maxParallel);
    const qint64 wallMs = wall.elapsed();

    simulator.write("stats\n");
    // If the simulator has ended, the line is empty, the JSON object is empty and every counter
    // below reads as 0, which fails the download goal.
    const QJsonObject stats = QJsonDocument::fromJson(co_await readLine(simulator)).object();
    simulator.closeWriteChannel();
    // The figures are already read, so the result of this wait doesn't matter. A simulator still
    // running after 5 s is killed when the QProcess is destroyed.
    simulator.waitForFinished(5000);

    // Counts are summed over all paths, so one file fetched twice and two files fetched once both
    // give 2 and miss the goal.
    int downloads = 0;
    const QJsonObject perPath = stats.value(QStringLiteral("downloads")).toObject();
    for (auto it = perPath.begin(); it != perPath.end(); ++it)
        downloads += it.value().toInt();
    const int peakUploads = stats.value(QStringLiteral("peakUploads")).toInt();
    const int completed = stats.value(QStringLiteral("uploadsCompleted")).toInt();
    const double uploadedMb = stats.value(QStringLiteral("uploadBytes")).toDouble() / (1024.0 * 1024.0);
    const double peakMb = peakRssMb();

    out << "result: " << (result ? "all updated" : "FAILURES") << " (" << completed << " uploads completed)\n";
    // Bytes are converted to MiB and milliseconds to seconds: 3200 MiB in 4000 ms prints as 800
    // MiB/s.
    out << "wall time: " << wallMs << " ms (" << QString::number(uploadedMb / (double(wallMs) / 1000.0), 'f', 0)
        << " MiB/s uploaded)\n";
    out << "downloads: " << downloads << '\n';
    out << "peak concurrent uploads: " << peakUploads << '\n';
    out << "client peak RSS: " << QString::number(peakMb, 'f', 1)
        << " MB (before the update: " << QString::number(rssBefore, 'f', 1) << " MB)\n";
    // The peak must equal the maximum, not just stay below it, so a run needs at least as many
    // miners as parallel updates: 5 miners with a maximum of 10 cannot pass.
    const bool ok = result && downloads == 1 && peakUploads == options.maxParallel && peakMb < 200.0;
    out << (ok ? "PASS" : "FAIL") << '\n';
    co_return ok ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption miners(
        QStringLiteral("miners"), QStringLiteral("Simulated miners (default 50)."), QStringLiteral("n"));
    const QCommandLineOption firmwareMb(
        QStringLiteral("firmware-mb"), QStringLiteral("Firmware size in MiB (default 64)."), QStringLiteral("n"));
    const QCommandLineOption maxParallel(
        QStringLiteral("max-parallel"), QStringLiteral("Parallel updates (default 10)."), QStringLiteral("n"));
    const QCommandLineOption uploadDelay(QStringLiteral("upload-delay-ms"),
        QStringLiteral("Time each miner takes to answer an upload (default 200)."), QStringLiteral("ms"));
    parser.addOptions({ miners, firmwareMb, maxParallel, uploadDelay });
    parser.addHelpOption();
    parser.process(app);
    Options options;
    if (parser.isSet(miners))
        options.miners = parser.value(miners).toInt();
    if (parser.isSet(firmwareMb))
        options.firmwareMb = parser.value(firmwareMb).toInt();
    if (parser.isSet(maxParallel))
        options.maxParallel = parser.value(maxParallel).toInt();
    if (parser.isSet(uploadDelay))
        options.uploadDelayMs = parser.value(uploadDelay).toInt();
    // toInt gives 0 for text that is no number, so "--miners abc" ends here too. The limit of 250
    // keeps the last address within a single final octet.
    if (options.miners < 1 || options.miners > 250 || options.firmwareMb < 1 || options.maxParallel < 1) {
        QTextStream(stderr) << "bad options\n";
        return 2;
    }
    // waitFor runs an event loop until the coroutine has finished, so app.exec is not needed.
    return QCoro::waitFor(run(options));
}
