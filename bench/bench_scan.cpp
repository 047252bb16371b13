// Scan benchmark (not a test): only ever touches 127.0.0.0/8.
//
// 1. Starts the miner simulator as a process with 2,000 miners in 127.20.0.0/16, scans the
//    whole /16 with the application's MinerManager and waits for every miner's first refresh.
// 2. In a network namespace of its own (unshare -n), drops every connection attempt to the
//    4,096 addresses of 127.21.0.0/20 and scans 127.21.0.0/16 (the rest refuse).
//
// Prints wall times, peak memory (getrusage) and the peak number of probes and open
// descriptors in flight. Usage: bench_scan [--live-only | --dead-only]
// The simulator is BEXA_SIMULATOR, or tools/simulator/bexa-simulator of this build.

#include "miner/miner_manager.h"
#include "miner/miner_scan_range.h"
#include "net/fd_limit.h"
#include "net/http_engine.h"
#include "net/service_url.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTask>

#include <cstdio>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

long maxRssKb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int openDescriptors()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count - 3; // ".", ".." and the listing's own descriptor
}

// Samples the open descriptors and probes in flight every 100 ms.
struct PeakSampler {
    int peakFds = 0;
    int peakProbes = 0;
    QTimer timer;

    PeakSampler()
    {
        QObject::connect(&timer, &QTimer::timeout, &timer, [this] {
            peakFds = std::max(peakFds, openDescriptors());
            peakProbes = std::max(peakProbes, HttpEngine::inFlight());
        });
        timer.start(100);
    }
};

struct Result {
    qint64 scanMs = 0;
    qint64 totalMs = 0;
    qsizetype found = 0;
    quint64 scanErrors = 0;
    int peakFds = 0;
    int peakProbes = 0;
};

QCoro::Task<Result> scanRange(QString first, QString last, quint16 port)
{
    MinerManager manager;
    manager.setMinerPort(port);
    PeakSampler sampler;
    QElapsedTimer clock;
    clock.start();
    co_await manager.findMiners(MinerScanRange::fromInterval(QHostAddress(first), QHostAddress(last)));
    Result result;
    result.scanMs = clock.elapsed();
    co_await manager.waitForRefreshes();
    result.totalMs = clock.elapsed();
    result.found = manager.size();
    result.scanErrors = manager.scanProgress().scanErrors;
    result.peakFds = sampler.peakFds;
    result.peakProbes = std::max(sampler.peakProbes, MinerManager::peakProbesInFlight());
    co_return result;
}

QString simulatorPath()
{
    const QString fromEnv = qEnvironmentVariable("BEXA_SIMULATOR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../tools/simulator/bexa-simulator"));
}

int liveFarm()
{
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(simulatorPath(),
        { QStringLiteral("--miners"), QStringLiteral("2000"), QStringLiteral("--in"), QStringLiteral("127.20.0.0/16"),
            QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--service"),
            QStringLiteral("127.0.0.1:0") });
    if (!sim.waitForStarted()) {
        std::fprintf(stderr, "cannot start the simulator %s\n", qPrintable(simulatorPath()));
        return 1;
    }
    QByteArray ready;
    while (!ready.contains('\n') && sim.waitForReadyRead(60000))
        ready += sim.readAllStandardOutput();
    // ready port=<port> service=<url> miners=<n>
    quint16 port = 0;
    QString service;
    for (const QByteArray &part : ready.trimmed().split(' ')) {
        if (part.startsWith("port="))
            port = quint16(part.mid(5).toUInt());
        else if (part.startsWith("service="))
            service = QString::fromLatin1(part.mid(8));
    }
    if (port == 0 || service.isEmpty()) {
        std::fprintf(stderr, "simulator not ready: %s\n", ready.constData());
        return 1;
    }
    ServiceUrl::setBase(QUrl(service));

    const Result result
        = QCoro::waitFor(scanRange(QStringLiteral("127.20.0.0"), QStringLiteral("127.20.255.255"), port));
    std::printf("live /16: 65536 addresses, 2000 miners in the simulator\n"
                "  scan %lld ms, with every first refresh %lld ms\n"
                "  miners found %lld%s, scan errors %llu\n"
                "  peak probes in flight %d (bound %d), peak open descriptors %d\n"
                "  peak memory %ld MB\n",
        qint64(result.scanMs), qint64(result.totalMs), qint64(result.found),
        result.found == 2000 ? " (all)" : " (MISSING SOME)", qulonglong(result.scanErrors), result.peakProbes,
        MinerManager::maxProbesInFlight(), result.peakFds, maxRssKb() / 1024);
    sim.closeWriteChannel();
    sim.waitForFinished(10000);
    return result.found == 2000 ? 0 : 1;
}

int deadInNamespace()
{
    const Result result = QCoro::waitFor(scanRange(QStringLiteral("127.21.0.0"), QStringLiteral("127.21.255.255"), 80));
    std::printf("dead /16: 65536 addresses, 4096 never answer\n"
                "  scan %lld ms, peak probes in flight %d (bound %d), peak open descriptors %d, scan errors %llu\n"
                "  peak memory %ld MB\n",
        qint64(result.scanMs), result.peakProbes, MinerManager::maxProbesInFlight(), result.peakFds,
        qulonglong(result.scanErrors), maxRssKb() / 1024);
    return 0;
}

int deadFarm()
{
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    const QString nft = QStandardPaths::findExecutable(
        QStringLiteral("nft"), { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin") });
    const QString ip = QStandardPaths::findExecutable(
        QStringLiteral("ip"), { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin") });
    if (unshare.isEmpty() || nft.isEmpty() || ip.isEmpty()) {
        std::printf("dead /16: skipped (unshare, nft or ip missing)\n");
        return 0;
    }
    QTemporaryDir dir;
    QFile rules(dir.filePath(QStringLiteral("rules.nft")));
    if (!rules.open(QIODevice::WriteOnly))
        return 1;
    rules.write("table inet scanbench { chain input { type filter hook input priority filter; policy accept;\n"
                "  ip daddr 127.21.0.0/20 tcp flags & (syn|ack) == syn drop\n}\n}\n");
    rules.close();
    std::fflush(stdout);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    const QString script = QStringLiteral("%1 link set lo up && %2 -f '%3' && exec '%4' --in-namespace")
                               .arg(ip, nft, rules.fileName(), QCoreApplication::applicationFilePath());
    QStringList args { QStringLiteral("-n"), QStringLiteral("sh"), QStringLiteral("-c"), script };
    if (geteuid() != 0)
        args.prepend(QStringLiteral("-r"));
    child.start(unshare, args);
    child.waitForFinished(300000);
    return child.exitCode();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    raiseFileLimit();
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("--in-namespace")))
        return deadInNamespace();
    int status = 0;
    if (!args.contains(QStringLiteral("--dead-only")))
        status |= liveFarm();
    if (!args.contains(QStringLiteral("--live-only")))
        status |= deadFarm();
    return status;
}
