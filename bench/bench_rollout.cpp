// A verified bulk update of a simulated farm of three kinds of machine, each of which reboots
// for a while after its upload: all at once, and as a staged rollout (one machine of each kind,
// then batches), with the same parallel limit. The simulator runs as its own process on
// loopback so that the memory figure is the client's alone; each plan runs in a process of its
// own so that each peak is its own.
//
//     bench_rollout [--miners N] [--batch N] [--max-parallel N] [--reboot-ms N] [--plan all|rollout]
//
// Without --plan, runs both plans one after the other and prints both. Prints, per plan, the
// wall time of the update, the stages, how many miners were verified and the client's peak
// resident memory.

#include "miner/miner_manager.h"
#include "miner/miner_scan_range.h"

#include "bench_support.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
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

struct Options {
    int miners = 2000;
    int batch = 200;
    int maxParallel = 50;
    int rebootMs = 5000;
    QString plan; // empty: both, each in a child process
};

QString addressOf(int index)
{
    return QStringLiteral("127.41.%1.%2").arg(index / 250).arg(1 + index % 250);
}

QCoro::Task<int> run(Options options)
{
    QTextStream out(stdout);
    QTemporaryDir home;
    useThrowAwayHome(home);

    // Three kinds, in blocks of addresses; each machine reboots for rebootMs after its upload.
    const QStringList models { QStringLiteral("S19"), QStringLiteral("S21"), QStringLiteral("L7") };
    QJsonArray farm;
    int placed = 0;
    for (int kind = 0; kind < int(models.size()); ++kind) {
        const int count = (options.miners - placed) / int(models.size() - kind);
        // A block may not cross an address's last group: one entry per run of addresses.
        for (int index = placed; index < placed + count;) {
            const int run = std::min(placed + count - index, 250 - index % 250);
            farm.append(QJsonObject { { QStringLiteral("address"), addressOf(index) }, { QStringLiteral("count"), run },
                { QStringLiteral("behaviour"), QStringLiteral("rebootnewversion") },
                { QStringLiteral("model"), models.at(kind) }, { QStringLiteral("rebootMs"), options.rebootMs } });
            index += run;
        }
        placed += count;
    }
    const QString farmPath = home.filePath(QStringLiteral("farm.json"));
    QFile farmFile(farmPath);
    if (!farmFile.open(QIODevice::WriteOnly)
        || farmFile.write(
               QJsonDocument(QJsonObject { { QStringLiteral("port"), 0 }, { QStringLiteral("miners"), farm } })
                   .toJson())
            < 0) {
        QTextStream(stderr) << "cannot write " << farmPath << '\n';
        co_return 2;
    }
    farmFile.close();

    QProcess simulator;
    simulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    simulator.start(simulatorPath(),
        { QStringLiteral("--farm-file"), farmPath, QStringLiteral("--service"), QStringLiteral("127.0.0.1:0"),
            QStringLiteral("--firmware-bytes"), QStringLiteral("65536") });
    if (!simulator.waitForStarted()) {
        QTextStream(stderr) << "cannot start " << simulatorPath() << '\n';
        co_return 2;
    }
    const quint16 port = co_await simulatorReady(simulator);
    if (port == 0)
        co_return 2;

    MinerManager manager;
    manager.setMinerPort(port);
    co_await manager.findMiners(
        MinerScanRange::fromInterval(QHostAddress(addressOf(0)), QHostAddress(addressOf(options.miners - 1))));
    co_await manager.waitForRefreshes();
    manager.selectAll();
    const double rssBefore = peakRssMb();

    const bool rollout = options.plan == u"rollout";
    const VerifyOptions verify {
        .enabled = true, .timeout = std::chrono::minutes(10), .interval = std::chrono::seconds(1)
    };
    RolloutOptions plan;
    plan.pilot = RolloutOptions::Pilot::PerKind;
    plan.batchSize = options.batch;
    QElapsedTimer wall;
    wall.start();
    const bool result = rollout ? co_await manager.rolloutSelection(
                            QStringLiteral("rudur"), QStringLiteral("latest"), options.maxParallel, plan, verify)
                                : co_await manager.updateSelection(
                                    QStringLiteral("rudur"), QStringLiteral("latest"), options.maxParallel, verify);
    const qint64 wallMs = wall.elapsed();

    simulator.write("stats\n");
    const QJsonObject stats = QJsonDocument::fromJson(co_await readLine(simulator)).object();
    simulator.closeWriteChannel();
    simulator.waitForFinished(5000);

    const QString title
        = rollout ? QString(QStringLiteral("rollout (") + plan.describe() + u')') : QStringLiteral("all at once");
    out << title << ": " << manager.size() << " miners found, maximum " << options.maxParallel
        << " in parallel, reboot " << options.rebootMs << " ms\n";
    out << "  result: " << (result ? "all verified" : "FAILURES") << ", verified "
        << manager.lastUpdateSummary().updated << ", uploads completed "
        << stats.value(QStringLiteral("uploadsCompleted")).toInt() << ", peak concurrent uploads "
        << stats.value(QStringLiteral("peakUploads")).toInt() << '\n';
    if (rollout && manager.rollout())
        out << "  stages: " << manager.rollout()->stageCount() << '\n';
    out << "  wall time: " << wallMs << " ms\n";
    out << "  client peak RSS: " << QString::number(peakRssMb(), 'f', 1)
        << " MB (after the scan, before the update: " << QString::number(rssBefore, 'f', 1) << " MB)\n"
        << Qt::flush;
    co_return result ? 0 : 1;
}

// Runs this program once per plan, one after the other, and passes their output on.
int runBoth(const QStringList &arguments)
{
    int status = 0;
    for (const QString &plan : { QStringLiteral("all"), QStringLiteral("rollout") }) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(
            QCoreApplication::applicationFilePath(), arguments + QStringList { QStringLiteral("--plan"), plan });
        if (!child.waitForStarted() || !child.waitForFinished(-1))
            return 2;
        status = std::max(status, child.exitCode());
    }
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption miners(
        QStringLiteral("miners"), QStringLiteral("Simulated miners (default 2000)."), QStringLiteral("n"));
    const QCommandLineOption batch(QStringLiteral("batch"),
        QStringLiteral("Miners per batch after the pilot (default 200)."), QStringLiteral("n"));
    const QCommandLineOption maxParallel(
        QStringLiteral("max-parallel"), QStringLiteral("Parallel updates (default 50)."), QStringLiteral("n"));
    const QCommandLineOption rebootMs(QStringLiteral("reboot-ms"),
        QStringLiteral("How long each miner reboots after its upload (default 5000)."), QStringLiteral("ms"));
    const QCommandLineOption plan(QStringLiteral("plan"),
        QStringLiteral("all (at once) or rollout; both, each in its own process, when not given."),
        QStringLiteral("plan"));
    parser.addOptions({ miners, batch, maxParallel, rebootMs, plan });
    parser.addHelpOption();
    parser.process(app);
    Options options;
    QStringList forwarded;
    const auto number = [&](const QCommandLineOption &option, int *field) {
        if (parser.isSet(option)) {
            *field = parser.value(option).toInt();
            forwarded << QStringLiteral("--") + option.names().constFirst() << parser.value(option);
        }
    };
    number(miners, &options.miners);
    number(batch, &options.batch);
    number(maxParallel, &options.maxParallel);
    number(rebootMs, &options.rebootMs);
    options.plan = parser.value(plan);
    if (options.miners < 3 || options.miners > 60000 || options.batch < 1 || options.maxParallel < 1
        || options.rebootMs < 0 || (!options.plan.isEmpty() && options.plan != u"all" && options.plan != u"rollout")) {
        QTextStream(stderr) << "bad options\n";
        return 2;
    }
    if (options.plan.isEmpty())
        return runBoth(forwarded);
    return QCoro::waitFor(run(options));
}
