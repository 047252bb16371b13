// Scan benchmark (not a test): only ever touches 127.0.0.0/8 and namespaces of its own.
// One scenario per run, so that the peak memory printed is that scenario's:
//
//   --live-only         the simulator with 2,000 miners and 500 other web servers in
//                       127.20.0.0/16; the whole /16 scanned, every first refresh awaited
//                       (with a bare connect sweep of the same addresses as the yardstick)
//   --refused-only      127.23.0.0/16 where nothing listens, the scan against a bare connect
//                       sweep of the same addresses: time ratio and CPU per refused address
//   --delayed-service   the same, the maker's service answering each catalogue query after
//                       100 ms
//   --dead-only         in a network namespace of its own (unshare -n), every connection
//                       attempt to the 4,096 addresses of 127.21.0.0/20 dropped; 127.21.0.0/16
//                       scanned (the rest refuse)
//   --huge-description  a /24 with 20 miners, one of them answering its description with
//                       50 MiB; peak memory
//   --lan-rig           a farm-like link of two namespaces (see tests/support/lan_rig.h), 20
//                       miners spread over 127.90.0.0/16, every other address unanswered by
//                       ARP; the /16 scanned (minutes: ARP gives up after about 3 s a round)
//   --routed-rig        a router namespace between the scanner and the farm (see
//                       tests/support/lan_rig.h), 20 miners in 127.90.0.0/20 behind it, the
//                       router's ARP at the kernel's defaults; the /20 scanned twice, with the
//                       default bound and with --max-in-flight N (default 900: under the 1,024
//                       entries of the kernel's table, which every namespace of this machine shares)
//   --cidr-blocks       three /22 blocks (127.30.0.0/22, 127.30.8.0/22, 127.30.16.0/22) with 100
//                       miners each, scanned as three CIDR targets (3,072 addresses)
//   --covering-range    the same farm scanned as one range covering the blocks, 127.30.0.0 to
//                       127.30.19.255 (5,120 addresses, 2,048 of them in the gaps)
//     add --silent-gaps to either: in a network namespace of its own the gaps drop every
//     connection attempt, as empty addresses of a real LAN give no answer
//
// Prints wall times, peak memory (getrusage) and the peak number of requests and open
// descriptors in flight. The simulator is BEXA_SIMULATOR, or tools/simulator/bexa-simulator
// of this build. scripts/bench-scan runs every scenario.

#include "miner/miner.h"
#include "miner/miner_manager.h"
#include "miner/miner_scan_range.h"
#include "net/fd_limit.h"
#include "net/http_engine.h"
#include "net/service_url.h"
#include "support/lan_rig.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTask>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using BenchSupport::simulatorPath;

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

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Sweep {
    qint64 ms = 0;
    double cpu = 0;
    quint32 accepted = 0;
};

// The yardstick: a bare non-blocking connect to every address of first..last, at most
// `inFlight` at a time, each closed as soon as it is decided (no HTTP). What a scan costs
// beyond this is the scan's own.
Sweep connectSweep(quint32 first, quint32 last, quint16 port, int inFlight)
{
    Sweep sweep;
    const double cpuBefore = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    quint64 next = first;
    int open = 0;
    const auto decided = [&sweep](int fd, int error) {
        if (error == 0)
            ++sweep.accepted;
        ::close(fd);
    };
    std::vector<epoll_event> events(1024);
    while (next <= last || open > 0) {
        while (next <= last && open < inFlight) {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(quint32(next++));
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) {
                decided(fd, 0);
            } else if (errno != EINPROGRESS) {
                decided(fd, errno);
            } else {
                epoll_event event {};
                event.events = EPOLLOUT;
                event.data.fd = fd;
                epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
                ++open;
            }
        }
        if (open == 0)
            continue;
        const int ready = epoll_wait(poller, events.data(), int(events.size()), 5000);
        for (int i = 0; i < ready; ++i) {
            int error = 0;
            socklen_t length = sizeof(error);
            getsockopt(events[i].data.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            decided(events[i].data.fd, error);
            --open;
        }
        if (ready <= 0)
            break; // nothing decided in 5 s: the rest would only time out
    }
    ::close(poller);
    sweep.ms = clock.elapsed();
    sweep.cpu = cpuSeconds() - cpuBefore;
    return sweep;
}

struct Result {
    qint64 scanMs = 0;
    double scanCpu = 0; // seconds of CPU the scan itself took (until findMiners returned)
    qint64 totalMs = 0;
    qsizetype found = 0;
    quint64 scanErrors = 0;
    int peakFds = 0;
    int peakProbes = 0;
};

QCoro::Task<Result> scanOf(MinerScanRange range, quint16 port)
{
    MinerManager manager;
    manager.setMinerPort(port);
    PeakSampler sampler;
    QElapsedTimer clock;
    clock.start();
    const double cpuBefore = cpuSeconds();
    co_await manager.findMiners(range);
    Result result;
    result.scanMs = clock.elapsed();
    result.scanCpu = cpuSeconds() - cpuBefore;
    co_await manager.waitForRefreshes();
    result.totalMs = clock.elapsed();
    result.found = manager.size();
    result.scanErrors = manager.scanProgress().scanErrors;
    result.peakFds = sampler.peakFds;
    result.peakProbes
        = std::max({ sampler.peakProbes, MinerManager::peakProbesInFlight(), HttpEngine::peakInFlight() });
    co_return result;
}

QCoro::Task<Result> scanRange(QString first, QString last, quint16 port)
{
    co_return co_await scanOf(MinerScanRange::fromInterval(QHostAddress(first), QHostAddress(last)), port);
}

// Starts the simulator with `arguments`; sets the miner port and the service. False on failure.
bool startSimulator(QProcess &sim, const QStringList &arguments, quint16 *port)
{
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(simulatorPath(),
        arguments
            + QStringList { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--service"),
                QStringLiteral("127.0.0.1:0") });
    if (!sim.waitForStarted()) {
        std::fprintf(stderr, "cannot start the simulator %s\n", qPrintable(simulatorPath()));
        return false;
    }
    QByteArray ready;
    while (!ready.contains('\n') && sim.waitForReadyRead(60000))
        ready += sim.readAllStandardOutput();
    // ready port=<port> service=<url> miners=<n>
    QString service;
    for (const QByteArray &part : ready.trimmed().split(' ')) {
        if (part.startsWith("port="))
            *port = quint16(part.mid(5).toUInt());
        else if (part.startsWith("service="))
            service = QString::fromLatin1(part.mid(8));
    }
    if (*port == 0 || service.isEmpty()) {
        std::fprintf(stderr, "simulator not ready: %s\n", ready.constData());
        return false;
    }
    ServiceUrl::setBase(QUrl(service));
    return true;
}

void printResult(const char *title, const Result &result, qsizetype expected)
{
    std::printf("%s\n"
                "  scan %lld ms, with every first refresh %lld ms\n"
                "  miners found %lld%s, scan errors %llu\n"
                "  peak requests in flight %d (probe bound %d), peak open descriptors %d\n"
                "  peak memory %ld MB\n",
        title, qint64(result.scanMs), qint64(result.totalMs), qint64(result.found),
        result.found == expected ? " (all)" : " (MISSING SOME)", qulonglong(result.scanErrors), result.peakProbes,
        MinerManager::maxProbesInFlight(), result.peakFds, maxRssKb() / 1024);
}

int farm(const char *title, const QStringList &arguments, const QString &first, const QString &last, int expected,
    bool withSweep = false)
{
    QProcess sim;
    quint16 port = 0;
    if (!startSimulator(sim, arguments, &port))
        return 1;
    Sweep sweep;
    if (withSweep) {
        // Same addresses, same process, same bound on connections at once.
        sweep = connectSweep(QHostAddress(first).toIPv4Address(), QHostAddress(last).toIPv4Address(), port,
            MinerManager::maxProbesInFlight());
    }
    const Result result = QCoro::waitFor(scanRange(first, last, port));
    printResult(title, result, expected);
    if (withSweep) {
        const double addresses = double(QHostAddress(last).toIPv4Address() - QHostAddress(first).toIPv4Address() + 1);
        std::printf("  bare connect sweep of the same addresses: %lld ms, CPU %.2f s (%.1f us an address), "
                    "%u accepted\n"
                    "  scan against the sweep: %.2fx the time; scan CPU %.2f s (%.1f us an address)\n",
            qint64(sweep.ms), sweep.cpu, sweep.cpu * 1e6 / addresses, sweep.accepted,
            double(result.scanMs) / double(std::max<qint64>(sweep.ms, 1)), result.scanCpu,
            result.scanCpu * 1e6 / addresses);
    }
    sim.closeWriteChannel();
    sim.waitForFinished(10000);
    return result.found == expected ? 0 : 1;
}

// A /16 where nothing listens: every address refuses at once. The scan's CPU for an address
// that refuses, against a bare connect sweep of the same addresses.
int refusedOnly()
{
    // A port held (bound, never listening) so that no one else listens on it meanwhile.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound {};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(bound);
    if (holder < 0 || ::bind(holder, reinterpret_cast<const sockaddr *>(&bound), sizeof(bound)) != 0
        || ::getsockname(holder, reinterpret_cast<sockaddr *>(&bound), &length) != 0)
        return 1;
    const quint16 port = ntohs(bound.sin_port);
    const QString first = QStringLiteral("127.23.0.0");
    const QString last = QStringLiteral("127.23.255.255");
    const Sweep sweep = connectSweep(QHostAddress(first).toIPv4Address(), QHostAddress(last).toIPv4Address(), port,
        MinerManager::maxProbesInFlight());
    const Result result = QCoro::waitFor(scanRange(first, last, port));
    ::close(holder);
    printResult("refused /16: 65536 addresses, nothing listening", result, 0);
    std::printf("  bare connect sweep of the same addresses: %lld ms, CPU %.2f s (%.1f us an address)\n"
                "  scan against the sweep: %.2fx the time; scan CPU %.2f s (%.1f us an address)\n",
        qint64(sweep.ms), sweep.cpu, sweep.cpu * 1e6 / 65536,
        double(result.scanMs) / double(std::max<qint64>(sweep.ms, 1)), result.scanCpu, result.scanCpu * 1e6 / 65536);
    return result.found == 0 && result.scanErrors == 0 ? 0 : 1;
}

int liveFarm(bool delayedService)
{
    QStringList arguments { QStringLiteral("--miners"), QStringLiteral("2500"), QStringLiteral("--in"),
        QStringLiteral("127.20.0.0/16"), QStringLiteral("--mix"), QStringLiteral("normal:4,otherpage:1") };
    if (delayedService)
        arguments << QStringLiteral("--service-delay-ms") << QStringLiteral("100");
    return farm(delayedService ? "live /16, the service answering after 100 ms: 65536 addresses, 2000 miners, "
                                 "500 other web servers"
                               : "live /16: 65536 addresses, 2000 miners, 500 other web servers",
        arguments, QStringLiteral("127.20.0.0"), QStringLiteral("127.20.255.255"), 2000, true);
}

int hugeDescription()
{
    return farm("/24 with one 50 MiB description: 256 addresses, 20 miners",
        { QStringLiteral("--miners"), QStringLiteral("20"), QStringLiteral("--in"), QStringLiteral("127.22.0.0/24"),
            QStringLiteral("--mix"), QStringLiteral("normal:19,infohuge:1") },
        QStringLiteral("127.22.0.0"), QStringLiteral("127.22.0.255"), 20);
}

QStringList lanMiners(int blocks)
{
    QStringList hosts;
    for (int i = 0; i < 20; ++i)
        hosts.append(QStringLiteral("127.90.%1.%2").arg(i * 13 % blocks).arg(10 + i * 11 % 240));
    return hosts;
}

// Runs this program's near side in the rig; `bound` 0 leaves the gate at its default.
int nearSideOf(LanRig &rig, quint16 port, const QString &service, const QString &last, int bound)
{
    std::fflush(stdout);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BEXA_SERVICE_URL"), service);
    environment.insert(QStringLiteral("BEXA_MINER_PORT"), QString::number(port));
    environment.insert(QStringLiteral("BEXA_RIG_LAST"), last);
    environment.insert(QStringLiteral("BEXA_RIG_BOUND"), QString::number(bound));
    child.setProcessEnvironment(environment);
    child.start(rig.ip(), rig.nearCommand(QCoreApplication::applicationFilePath(), { QStringLiteral("--in-lan-rig") }));
    child.waitForFinished(30 * 60 * 1000);
    return child.exitCode();
}

int lanRig(LanRig::Topology topology, int bound)
{
    const bool routed = topology == LanRig::Topology::Routed;
    const QStringList miners = lanMiners(routed ? 16 : 256);
    LanRig rig;
    QString error;
    if (!rig.setUp(miners, &error, 0, topology)) {
        std::printf("lan rig: skipped (%s)\n", qPrintable(error));
        return rig.unavailable() ? 0 : 1;
    }
    QString service;
    const quint16 port = rig.startSimulator(simulatorPath(), miners, &service, &error);
    if (port == 0) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    if (!routed)
        return nearSideOf(rig, port, service, QStringLiteral("127.90.255.255"), 0);
    return nearSideOf(rig, port, service, QStringLiteral("127.90.15.255"), 0)
        | nearSideOf(rig, port, service, QStringLiteral("127.90.15.255"), bound);
}

int lanRigNearSide()
{
    ServiceUrl::setBase(QUrl(qEnvironmentVariable("BEXA_SERVICE_URL")));
    const int bound = qEnvironmentVariableIntValue("BEXA_RIG_BOUND");
    MinerManager::setMaxResolvingInFlight(bound);
    const QHostAddress first(QStringLiteral("127.90.0.0"));
    const QHostAddress last(qEnvironmentVariable("BEXA_RIG_LAST"));
    const auto size = last.toIPv4Address() - first.toIPv4Address() + 1;
    rusage before {};
    getrusage(RUSAGE_SELF, &before);
    const Result result = QCoro::waitFor(scanOf(MinerScanRange::fromInterval(first, last), Miner::defaultPort()));
    rusage after {};
    getrusage(RUSAGE_SELF, &after);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    const double cpu
        = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
    // The link rig scans its whole /16, the routed one a /20.
    const QByteArray title = QStringLiteral("%1: %2 addresses, 20 miners, the rest unanswered by ARP, bound %3%4")
                                 .arg(size == 65536 ? QStringLiteral("lan rig /16") : QStringLiteral("routed rig /20"))
                                 .arg(size)
                                 .arg(MinerManager::maxResolvingInFlight())
                                 .arg(bound > 0 ? QStringLiteral(" (--max-in-flight)") : QStringLiteral(" (default)"))
                                 .toUtf8();
    printResult(title.constData(), result, 20);
    std::printf("  peak probes to unresolved neighbours %d (bound %d), CPU %.2f s\n",
        MinerManager::peakResolvingInFlight(), MinerManager::maxResolvingInFlight(), cpu);
    return result.found == 20 && result.scanErrors == 0 ? 0 : 1;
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

// Three /22 blocks of 100 miners each, scanned as CIDR targets or as one covering range.
int cidrBlocks(bool asBlocks, bool gapsSilent)
{
    const QStringList blocks { QStringLiteral("127.30.0.0/22"), QStringLiteral("127.30.8.0/22"),
        QStringLiteral("127.30.16.0/22") };
    QTemporaryDir dir;
    QFile farmFile(dir.filePath(QStringLiteral("farm.json")));
    if (!farmFile.open(QIODevice::WriteOnly))
        return 1;
    farmFile.write(R"({"miners": [{"address": "127.30.0.1", "count": 100}, {"address": "127.30.8.1", "count": 100},
                   {"address": "127.30.16.1", "count": 100}]})");
    farmFile.close();
    QProcess sim;
    quint16 port = 0;
    if (!startSimulator(sim, { QStringLiteral("--farm-file"), farmFile.fileName() }, &port))
        return 1;
    QList<Ipv4Interval> targets;
    for (const QString &block : blocks) {
        const auto subnet = QHostAddress::parseSubnet(block);
        const quint32 first = subnet.first.toIPv4Address();
        targets.append(Ipv4Interval { first, first + ((quint32(1) << (32 - subnet.second)) - 1) });
    }
    const MinerScanRange range = asBlocks ? MinerScanRange::fromIntervals(targets)
                                          : MinerScanRange::fromInterval(QHostAddress(QStringLiteral("127.30.0.0")),
                                              QHostAddress(QStringLiteral("127.30.19.255")));
    const long before = maxRssKb();
    const Result result = QCoro::waitFor(scanOf(range, port));
    const QByteArray title = QStringLiteral("%1, gaps %2: %3 addresses, 300 miners")
                                 .arg(asBlocks ? QStringLiteral("three /22 blocks as CIDR targets")
                                               : QStringLiteral("one range covering the three /22 blocks"),
                                     gapsSilent ? QStringLiteral("silent") : QStringLiteral("refusing"))
                                 .arg(range.size())
                                 .toUtf8();
    printResult(title.constData(), result, 300);
    std::printf("  peak memory before the scan %ld MB; the range holds %lld pieces\n", before / 1024,
        qint64(range.pieces().size()));
    sim.closeWriteChannel();
    sim.waitForFinished(10000);
    return result.found == 300 ? 0 : 1;
}

// Runs this program with `scenario` in a network namespace whose loopback drops every
// connection attempt to the gaps between the three blocks.
int inSilentGaps(const QString &scenario)
{
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    const QString nft = QStandardPaths::findExecutable(
        QStringLiteral("nft"), { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin") });
    const QString ip = QStandardPaths::findExecutable(
        QStringLiteral("ip"), { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin") });
    if (unshare.isEmpty() || nft.isEmpty() || ip.isEmpty()) {
        std::printf("%s --silent-gaps: skipped (unshare, nft or ip missing)\n", qPrintable(scenario));
        return 0;
    }
    QTemporaryDir dir;
    QFile rules(dir.filePath(QStringLiteral("rules.nft")));
    if (!rules.open(QIODevice::WriteOnly))
        return 1;
    rules.write("table inet cidrbench { chain input { type filter hook input priority filter; policy accept;\n"
                "  ip daddr { 127.30.4.0/22, 127.30.12.0/22 } tcp flags & (syn|ack) == syn drop\n}\n}\n");
    rules.close();
    std::fflush(stdout);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    const QString script = QStringLiteral("%1 link set lo up && %2 -f '%3' && exec '%4' %5 --in-gap-namespace")
                               .arg(ip, nft, rules.fileName(), QCoreApplication::applicationFilePath(), scenario);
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
    if (args.contains(QStringLiteral("--in-lan-rig")))
        return lanRigNearSide();
    if (args.contains(QStringLiteral("--delayed-service")))
        return liveFarm(true);
    if (args.contains(QStringLiteral("--refused-only")))
        return refusedOnly();
    if (args.contains(QStringLiteral("--huge-description")))
        return hugeDescription();
    if (args.contains(QStringLiteral("--lan-rig")))
        return lanRig(LanRig::Topology::Link, 0);
    if (args.contains(QStringLiteral("--routed-rig"))) {
        const qsizetype at = args.indexOf(QStringLiteral("--max-in-flight"));
        const int bound = at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : 900;
        return lanRig(LanRig::Topology::Routed, bound > 0 ? bound : 900);
    }
    for (const QString &scenario : { QStringLiteral("--cidr-blocks"), QStringLiteral("--covering-range") }) {
        if (!args.contains(scenario))
            continue;
        if (args.contains(QStringLiteral("--in-gap-namespace")))
            return cidrBlocks(scenario == u"--cidr-blocks", true);
        if (args.contains(QStringLiteral("--silent-gaps")))
            return inSilentGaps(scenario);
        return cidrBlocks(scenario == u"--cidr-blocks", false);
    }
    int status = 0;
    if (!args.contains(QStringLiteral("--dead-only")))
        status |= liveFarm(false);
    if (!args.contains(QStringLiteral("--live-only")))
        status |= deadFarm();
    return status;
}
