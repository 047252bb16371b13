// Scans on networks that behave like a farm's, built in network namespaces of the test's
// own: addresses that are rejected as unreachable, and a link where every empty address goes
// unanswered by ARP while a few hold miners. Needs root for the namespaces (CI runs tests as
// root); skipped elsewhere.

#include "miner/miner.h"
#include "miner/miner_manager.h"
#include "miner/miner_scan_range.h"
#include "net/neighbour_limit.h"
#include "net/service_url.h"
#include "support/lan_rig.h"

#include "miner_simulator.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroTask>

using namespace Qt::StringLiterals;

namespace
{

const QStringList rigMiners { u"127.90.0.10"_s, u"127.90.3.77"_s, u"127.90.7.200"_s, u"127.90.12.5"_s,
    u"127.90.15.254"_s };

QStringList hostsOf(const MinerManager &manager)
{
    QStringList hosts;
    for (const Miner *miner : manager.miners())
        hosts.append(miner->name());
    return hosts;
}

// Runs this test program's `function` again inside `command` (a namespace), with `env`.
QByteArray rerun(const QString &program, QStringList arguments, const QString &function,
    const QHash<QString, QString> &env, int *exitCode)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        environment.insert(it.key(), it.value());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    arguments.append(function);
    child.start(program, arguments);
    child.waitForFinished(110000);
    *exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    return child.readAll();
}

} // namespace

class TestLanScan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Addresses that the network rejects (ICMP unreachable, administratively prohibited, a
    // reset) are "no answer" like any empty address: nothing recorded, no scan error.
    void unreachable()
    {
        const QString unshare = QStandardPaths::findExecutable(u"unshare"_s);
        const QString nft = QStandardPaths::findExecutable(u"nft"_s, { u"/usr/sbin"_s, u"/sbin"_s });
        const QString ip = QStandardPaths::findExecutable(u"ip"_s, { u"/usr/sbin"_s, u"/sbin"_s, u"/usr/bin"_s });
        if (unshare.isEmpty() || nft.isEmpty() || ip.isEmpty())
            QSKIP("unshare, nft or ip missing");
        QTemporaryDir dir;
        QFile rules(dir.filePath(u"rules.nft"_s));
        QVERIFY(rules.open(QIODevice::WriteOnly));
        rules.write("table inet lantest { chain output { type filter hook output priority filter; policy accept;\n"
                    "  ip daddr 127.46.0.1 reject with icmp type host-unreachable\n"
                    "  ip daddr 127.46.0.2 reject with icmp type net-unreachable\n"
                    "  ip daddr 127.46.0.3 reject with icmp type admin-prohibited\n"
                    "  ip daddr 127.46.0.4 reject with icmp type port-unreachable\n"
                    "  ip daddr 127.46.0.5 tcp flags & (syn|ack) == syn reject with tcp reset\n}\n}\n");
        rules.close();
        const QString script
            = u"%1 link set lo up && %2 -f '%3' && exec \"$0\" \"$@\""_s.arg(ip, nft, rules.fileName());
        QStringList arguments { u"-n"_s, u"sh"_s, u"-c"_s, script, QCoreApplication::applicationFilePath() };
        if (geteuid() != 0)
            arguments.prepend(u"-r"_s);
        int exitCode = 0;
        const QByteArray output
            = rerun(unshare, arguments, u"unreachableInNamespace"_s, { { u"BEXA_IN_NETNS"_s, u"1"_s } }, &exitCode);
        if (exitCode != 0 && output.contains("Operation not permitted"))
            QSKIP("no network namespaces here");
        QVERIFY2(exitCode == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TestLanScan::unreachableInNamespace(reset)"), output.constData());
    }

    void unreachableInNamespace_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("host unreachable") << u"127.46.0.1"_s;
        QTest::newRow("network unreachable") << u"127.46.0.2"_s;
        QTest::newRow("administratively prohibited") << u"127.46.0.3"_s;
        QTest::newRow("port unreachable") << u"127.46.0.4"_s;
        QTest::newRow("reset") << u"127.46.0.5"_s;
    }
    void unreachableInNamespace()
    {
        if (!qEnvironmentVariableIsSet("BEXA_IN_NETNS"))
            QSKIP("runs inside a network namespace of its own (see unreachable)");
        QFETCH(QString, host);
        const Miner::ProbeResult result = QCoro::waitFor(Miner::probe(host, 80));
        QCOMPARE(int(result.outcome), int(Miner::ProbeOutcome::NoAnswer));
        MinerManager manager;
        manager.setMinerPort(80);
        QCoro::waitFor(manager.findMiners(MinerScanRange::fromInterval(QHostAddress(host), QHostAddress(host))));
        QCOMPARE(manager.scanProgress().scanErrors, 0u);
        QCOMPARE(manager.scanProgress().probed, 1u);
    }

    // Which destinations count against the neighbour gate: whatever leaves through an interface
    // that is not loopback, even when the route's source address sits on loopback (a loopback
    // address routed out, as the farm link of these tests does); this machine's own addresses, the rest of
    // loopback and destinations without a route do not. Asks routes only; sends nothing.
    void neighbourDecision()
    {
        const QString unshare = QStandardPaths::findExecutable(u"unshare"_s);
        const QString ip = QStandardPaths::findExecutable(u"ip"_s, { u"/usr/sbin"_s, u"/sbin"_s, u"/usr/bin"_s });
        if (unshare.isEmpty() || ip.isEmpty())
            QSKIP("unshare or ip missing");
        const QString script
            = u"%1 link set lo up && %1 link add bexa0 type veth peer name bexa1 && %1 link set bexa0 up && "
              "%1 link set bexa1 up && sysctl -qw net.ipv4.conf.all.route_localnet=1 "
              "net.ipv4.conf.bexa0.route_localnet=1 && "
              "%1 route add 198.51.100.0/24 dev bexa0 src 127.0.0.1 && exec \"$0\" \"$@\""_s.arg(ip);
        QStringList arguments { u"-n"_s, u"sh"_s, u"-c"_s, script, QCoreApplication::applicationFilePath() };
        if (geteuid() != 0)
            arguments.prepend(u"-r"_s);
        int exitCode = 0;
        const QByteArray output = rerun(
            unshare, arguments, u"neighbourDecisionInNamespace"_s, { { u"BEXA_IN_NETNS"_s, u"1"_s } }, &exitCode);
        if (exitCode != 0 && output.contains("Operation not permitted"))
            QSKIP("no network namespaces here");
        QVERIFY2(exitCode == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TestLanScan::neighbourDecisionInNamespace()"), output.constData());
    }
    void neighbourDecisionInNamespace()
    {
        if (!qEnvironmentVariableIsSet("BEXA_IN_NETNS"))
            QSKIP("runs inside a network namespace of its own (see neighbourDecision)");
        QVERIFY(NeighbourLimit::needsResolution(QHostAddress(u"198.51.100.7"_s)));
        QVERIFY(NeighbourLimit::needsResolution(QHostAddress(u"198.51.100.200"_s)));
        QVERIFY(!NeighbourLimit::needsResolution(QHostAddress(u"127.0.0.1"_s)));
        QVERIFY(!NeighbourLimit::needsResolution(QHostAddress(u"127.0.0.5"_s)));
        QVERIFY(!NeighbourLimit::needsResolution(QHostAddress(u"203.0.113.9"_s)));
    }

    // A /20 on the farm-like link: every miner is found, no address is a scan error, and the
    // probes to unresolved addresses stayed below the neighbour table's size.
    void lanScan()
    {
        LanRig rig;
        QString error;
        if (!rig.setUp(rigMiners, &error, 300)) {
            if (rig.unavailable())
                QSKIP(qPrintable(u"no LAN rig here: "_s + error));
            QFAIL(qPrintable(error));
        }
        QString service;
        const quint16 port = rig.startSimulator(qEnvironmentVariable("BEXA_SIMULATOR"), rigMiners, &service, &error);
        QVERIFY2(port != 0, qPrintable(error));
        int exitCode = 0;
        const QByteArray output
            = rerun(rig.ip(), rig.nearCommand(QCoreApplication::applicationFilePath(), {}), u"lanScanOnTheNearSide"_s,
                { { u"BEXA_IN_RIG"_s, u"1"_s }, { u"BEXA_MINER_PORT"_s, QString::number(port) },
                    { u"BEXA_SERVICE_URL"_s, service } },
                &exitCode);
        rig.tearDown();
        QVERIFY2(exitCode == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TestLanScan::lanScanOnTheNearSide()"), output.constData());
        qInfo("%s", output.mid(output.indexOf("QINFO")).left(300).constData());
    }

    void lanScanOnTheNearSide()
    {
        if (!qEnvironmentVariableIsSet("BEXA_IN_RIG"))
            QSKIP("runs on the near side of the LAN rig (see lanScan)");
        ServiceUrl::setBase(QUrl(qEnvironmentVariable("BEXA_SERVICE_URL")));
        MinerManager manager;
        QElapsedTimer clock;
        clock.start();
        QCoro::waitFor(manager.findMiners(
            MinerScanRange::fromInterval(QHostAddress(u"127.90.0.0"_s), QHostAddress(u"127.90.15.255"_s))));
        qInfo("/20 on the link: %lld ms, peak probes %d, peak to unresolved neighbours %d (bound %d)", clock.elapsed(),
            MinerManager::peakProbesInFlight(), MinerManager::peakResolvingInFlight(),
            MinerManager::maxResolvingInFlight());
        QCOMPARE(hostsOf(manager), rigMiners);
        QCOMPARE(manager.scanProgress().scanErrors, 0u);
        QVERIFY(MinerManager::peakResolvingInFlight() <= MinerManager::maxResolvingInFlight());
        QCoro::waitFor(manager.waitForRefreshes());
    }

    // A /20 behind a router: every address counts against the gate (the router's neighbour
    // table holds the attempts), every miner is found with the default bound and with one the
    // operator raised.
    void routedScan_data()
    {
        QTest::addColumn<int>("bound");
        QTest::newRow("bound from this machine") << 0;
        QTest::newRow("bound raised by the operator") << 900;
    }
    void routedScan()
    {
        QFETCH(int, bound);
        LanRig rig;
        QString error;
        if (!rig.setUp(rigMiners, &error, 300, LanRig::Topology::Routed)) {
            if (rig.unavailable())
                QSKIP(qPrintable(u"no LAN rig here: "_s + error));
            QFAIL(qPrintable(error));
        }
        QString service;
        const quint16 port = rig.startSimulator(qEnvironmentVariable("BEXA_SIMULATOR"), rigMiners, &service, &error);
        QVERIFY2(port != 0, qPrintable(error));
        int exitCode = 0;
        const QByteArray output = rerun(rig.ip(), rig.nearCommand(QCoreApplication::applicationFilePath(), {}),
            u"routedScanOnTheNearSide"_s,
            { { u"BEXA_IN_RIG"_s, u"1"_s }, { u"BEXA_MINER_PORT"_s, QString::number(port) },
                { u"BEXA_SERVICE_URL"_s, service }, { u"BEXA_RIG_BOUND"_s, QString::number(bound) } },
            &exitCode);
        rig.tearDown();
        QVERIFY2(exitCode == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TestLanScan::routedScanOnTheNearSide()"), output.constData());
        qInfo("%s", output.mid(output.indexOf("QINFO")).left(300).constData());
    }

    void routedScanOnTheNearSide()
    {
        if (!qEnvironmentVariableIsSet("BEXA_IN_RIG"))
            QSKIP("runs on the near side of the routed rig (see routedScan)");
        ServiceUrl::setBase(QUrl(qEnvironmentVariable("BEXA_SERVICE_URL")));
        const int bound = qEnvironmentVariableIntValue("BEXA_RIG_BOUND");
        MinerManager::setMaxResolvingInFlight(bound);
        QVERIFY(NeighbourLimit::needsResolution(QHostAddress(u"127.90.9.9"_s)));
        MinerManager manager;
        QElapsedTimer clock;
        clock.start();
        QCoro::waitFor(manager.findMiners(
            MinerScanRange::fromInterval(QHostAddress(u"127.90.0.0"_s), QHostAddress(u"127.90.15.255"_s))));
        qInfo("routed /20: %lld ms, peak to unresolved neighbours %d (bound %d)", clock.elapsed(),
            MinerManager::peakResolvingInFlight(), MinerManager::maxResolvingInFlight());
        QCOMPARE(hostsOf(manager), rigMiners);
        QCOMPARE(manager.scanProgress().scanErrors, 0u);
        QVERIFY(MinerManager::peakResolvingInFlight() <= MinerManager::maxResolvingInFlight());
        if (bound > 0)
            QCOMPARE(MinerManager::maxResolvingInFlight(), bound);
        QCoro::waitFor(manager.waitForRefreshes());
    }
};

QTEST_GUILESS_MAIN(TestLanScan)
#include "test_lan_scan.moc"
