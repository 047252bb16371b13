#pragma once

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <unistd.h>

// A farm network of our own: two network namespaces ("near", where the scan runs, and "far",
// where the simulated machines live) joined by a veth pair, with 127.90.0.0/16 on the link
// (route_localnet on both ends, so only loopback-range addresses are ever used). Loopback
// holds nothing but 127.0.0.1: every address of the range is reached over the link and
// resolved with ARP, and an address nobody holds stays unanswered, as on a real farm network.
//
// Routed: a third namespace, the router, between the two; the near link is 127.91.0.0/24, the
// farm 127.90.0.0/16 behind the router (route_localnet in every namespace; loopback-range
// addresses get host scope, so the routes name their source address). The router resolves the
// farm's addresses in its own neighbour table and answers an address nobody holds with "host
// unreachable", unthrottled.
//
// Needs root (CI runs the tests as root); everything is removed again on destruction.
class LanRig final
{
public:
    enum class Topology { Link, Routed };

    LanRig()
        : _near(QStringLiteral("bexa-near-%1").arg(::getpid()))
        , _router(QStringLiteral("bexa-router-%1").arg(::getpid()))
        , _far(QStringLiteral("bexa-far-%1").arg(::getpid()))
    {
        _ip = QStandardPaths::findExecutable(
            QStringLiteral("ip"), { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin") });
    }

    ~LanRig() { tearDown(); }

    LanRig(const LanRig &) = delete;
    LanRig &operator=(const LanRig &) = delete;

    // Builds the network with `hosts` held by the far side. False with `error` set when this
    // machine cannot (not root, no `ip`, no namespaces).
    // `arpGiveUpMs` > 0 makes the near side give up an unanswered address after one ARP
    // request of that long (the kernel's default: three requests, a second apart); routed, the
    // router does.
    bool setUp(const QStringList &hosts, QString *error, int arpGiveUpMs = 0, Topology topology = Topology::Link)
    {
        _unavailable = true;
        if (_ip.isEmpty()) {
            *error = QStringLiteral("ip missing");
            return false;
        }
        if (::geteuid() != 0) {
            *error = QStringLiteral("needs root");
            return false;
        }
        _unavailable = false;
        tearDown();
        _topology = topology;
        if (topology == Topology::Routed)
            return setUpRouted(hosts, error, arpGiveUpMs);
        const QString nearLink = QStringLiteral("bn%1").arg(::getpid());
        const QString farLink = QStringLiteral("bf%1").arg(::getpid());
        QList<QStringList> steps {
            { QStringLiteral("netns"), QStringLiteral("add"), _near },
            { QStringLiteral("netns"), QStringLiteral("add"), _far },
            { QStringLiteral("link"), QStringLiteral("add"), nearLink, QStringLiteral("netns"), _near,
                QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), farLink,
                QStringLiteral("netns"), _far },
        };
        _up = true;
        for (const auto &[space, link, address] : { std::tuple { _near, nearLink, QStringLiteral("127.90.0.1") },
                 std::tuple { _far, farLink, farAddress() } }) {
            for (const QString &scope : { QStringLiteral("all"), QStringLiteral("default"), link })
                steps.append({ QStringLiteral("netns"), QStringLiteral("exec"), space, QStringLiteral("sysctl"),
                    QStringLiteral("-qw"), QStringLiteral("net.ipv4.conf.%1.route_localnet=1").arg(scope) });
            steps.append({ QStringLiteral("-n"), space, QStringLiteral("addr"), QStringLiteral("add"),
                address + QStringLiteral("/16"), QStringLiteral("dev"), link });
            steps.append({ QStringLiteral("-n"), space, QStringLiteral("link"), QStringLiteral("set"), link,
                QStringLiteral("up") });
        }
        // The near side's loopback is up (the kernel reports a failed resolution to the
        // connection through it) but holds only 127.0.0.1, so the rest of 127/8 goes out
        // over the link.
        steps.append({ QStringLiteral("-n"), _near, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
            QStringLiteral("up") });
        steps.append({ QStringLiteral("-n"), _near, QStringLiteral("route"), QStringLiteral("del"),
            QStringLiteral("local"), QStringLiteral("127.0.0.0/8"), QStringLiteral("dev"), QStringLiteral("lo"),
            QStringLiteral("table"), QStringLiteral("local") });
        if (arpGiveUpMs > 0) {
            // One ARP request, answered within `arpGiveUpMs` or given up: a short run of the
            // same rounds that cost about 3 s each with the kernel's defaults.
            for (const QString &setting :
                { QStringLiteral("mcast_solicit=1"), QStringLiteral("retrans_time_ms=%1").arg(arpGiveUpMs) })
                steps.append({ QStringLiteral("netns"), QStringLiteral("exec"), _near, QStringLiteral("sysctl"),
                    QStringLiteral("-qw"), QStringLiteral("net.ipv4.neigh.%1.%2").arg(nearLink, setting) });
        }
        for (const QString &host : hosts)
            steps.append({ QStringLiteral("-n"), _far, QStringLiteral("addr"), QStringLiteral("add"),
                host + QStringLiteral("/16"), QStringLiteral("dev"), farLink });
        for (const QStringList &step : steps) {
            QString output;
            if (!run(_ip, step, &output)) {
                *error = QStringLiteral("ip %1: %2").arg(step.join(u' '), output);
                _unavailable = step.at(0) == QStringLiteral("netns") && step.at(1) == QStringLiteral("add");
                return false;
            }
        }
        return true;
    }

    // After a failed setUp: true when this machine cannot build the rig at all (no root, no
    // `ip`, no namespaces), false when building it went wrong.
    bool unavailable() const { return _unavailable; }

    void tearDown()
    {
        if (!_up || _ip.isEmpty())
            return;
        stopSimulator();
        run(_ip, { QStringLiteral("netns"), QStringLiteral("del"), _near });
        run(_ip, { QStringLiteral("netns"), QStringLiteral("del"), _far });
        if (_topology == Topology::Routed)
            run(_ip, { QStringLiteral("netns"), QStringLiteral("del"), _router });
        _up = false;
    }

    // Starts the simulator on the far side, one miner on each of `hosts`, its service on the
    // far end of the link. Returns the miner port and sets `service`; 0 on failure.
    quint16 startSimulator(const QString &program, const QStringList &hosts, QString *service, QString *error)
    {
        QJsonArray miners;
        for (const QString &host : hosts)
            miners.append(QJsonObject { { QStringLiteral("address"), host } });
        QFile farm(_files.filePath(QStringLiteral("farm.json")));
        if (!farm.open(QIODevice::WriteOnly)) {
            *error = farm.errorString();
            return 0;
        }
        farm.write(QJsonDocument(QJsonObject { { QStringLiteral("port"), 0 }, { QStringLiteral("miners"), miners } })
                       .toJson());
        farm.close();
        _simulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _simulator.start(_ip,
            { QStringLiteral("netns"), QStringLiteral("exec"), _far, program, QStringLiteral("--farm-file"),
                farm.fileName(), QStringLiteral("--service"), farAddress() + QStringLiteral(":0") });
        QByteArray ready;
        while (!ready.contains('\n') && _simulator.waitForReadyRead(30000))
            ready += _simulator.readAllStandardOutput();
        quint16 port = 0;
        for (const QByteArray &part : ready.trimmed().split(' ')) {
            if (part.startsWith("port="))
                port = quint16(part.mid(5).toUInt());
            else if (part.startsWith("service="))
                *service = QString::fromLatin1(part.mid(8));
        }
        if (port == 0)
            *error = QStringLiteral("simulator not ready: ") + QString::fromLatin1(ready);
        return port;
    }

    void stopSimulator()
    {
        if (_simulator.state() == QProcess::NotRunning)
            return;
        _simulator.closeWriteChannel(); // the simulator ends with its standard input
        if (!_simulator.waitForFinished(5000)) {
            _simulator.kill();
            _simulator.waitForFinished(5000);
        }
    }

    // `program` with `arguments`, run inside the near side.
    QStringList nearCommand(const QString &program, const QStringList &arguments) const
    {
        return QStringList { QStringLiteral("netns"), QStringLiteral("exec"), _near, program } + arguments;
    }
    const QString &ip() const { return _ip; }

    // The far side's own address on the farm network (the simulator's service listens there).
    static QString farAddress() { return QStringLiteral("127.90.0.2"); }

private:
    bool setUpRouted(const QStringList &hosts, QString *error, int arpGiveUpMs)
    {
        const QString pid = QString::number(::getpid());
        const QString nearLink = QStringLiteral("bn") + pid; // near side of the near link
        const QString routerNear = QStringLiteral("brn") + pid; // router side of the near link
        const QString routerFar = QStringLiteral("brf") + pid; // router side of the farm link
        const QString farLink = QStringLiteral("bf") + pid; // far side of the farm link
        const auto in = [](const QString &space, QStringList command) {
            return QStringList { QStringLiteral("netns"), QStringLiteral("exec"), space } + command;
        };
        const auto sysctl = [&in](const QString &space, const QString &setting) {
            return in(space, { QStringLiteral("sysctl"), QStringLiteral("-qw"), setting });
        };
        const auto address = [](const QString &space, const QString &cidr, const QString &link) {
            return QStringList { QStringLiteral("-n"), space, QStringLiteral("addr"), QStringLiteral("add"), cidr,
                QStringLiteral("dev"), link };
        };
        const auto up = [](const QString &space, const QString &link) {
            return QStringList { QStringLiteral("-n"), space, QStringLiteral("link"), QStringLiteral("set"), link,
                QStringLiteral("up") };
        };
        const auto route = [](const QString &space, const QString &to, const QString &via, const QString &source) {
            return QStringList { QStringLiteral("-n"), space, QStringLiteral("route"), QStringLiteral("add"), to,
                QStringLiteral("via"), via, QStringLiteral("src"), source };
        };
        QList<QStringList> steps {
            { QStringLiteral("netns"), QStringLiteral("add"), _near },
            { QStringLiteral("netns"), QStringLiteral("add"), _router },
            { QStringLiteral("netns"), QStringLiteral("add"), _far },
        };
        // Before the links exist, so that they take the defaults too.
        for (const QString &space : { _near, _router, _far }) {
            for (const QString &scope : { QStringLiteral("all"), QStringLiteral("default") }) {
                steps.append(sysctl(space, QStringLiteral("net.ipv4.conf.%1.route_localnet=1").arg(scope)));
                steps.append(sysctl(space, QStringLiteral("net.ipv4.conf.%1.rp_filter=0").arg(scope)));
            }
        }
        steps += QList<QStringList> {
            { QStringLiteral("link"), QStringLiteral("add"), nearLink, QStringLiteral("netns"), _near,
                QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"),
                routerNear, QStringLiteral("netns"), _router },
            { QStringLiteral("link"), QStringLiteral("add"), routerFar, QStringLiteral("netns"), _router,
                QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), farLink,
                QStringLiteral("netns"), _far },
            sysctl(_router, QStringLiteral("net.ipv4.ip_forward=1")),
            sysctl(_router, QStringLiteral("net.ipv4.icmp_ratelimit=0")),
            address(_near, QStringLiteral("127.91.0.1/24"), nearLink),
            address(_router, QStringLiteral("127.91.0.2/24"), routerNear),
            address(_router, QStringLiteral("127.90.0.1/16"), routerFar),
            address(_far, farAddress() + QStringLiteral("/16"), farLink),
            up(_near, QStringLiteral("lo")),
            up(_near, nearLink),
            up(_router, routerNear),
            up(_router, routerFar),
            up(_far, farLink),
            // Only 127.0.0.1 stays on the near side's loopback, as on the link rig.
            { QStringLiteral("-n"), _near, QStringLiteral("route"), QStringLiteral("del"), QStringLiteral("local"),
                QStringLiteral("127.0.0.0/8"), QStringLiteral("dev"), QStringLiteral("lo"), QStringLiteral("table"),
                QStringLiteral("local") },
            route(_near, QStringLiteral("127.90.0.0/16"), QStringLiteral("127.91.0.2"), QStringLiteral("127.91.0.1")),
            route(_far, QStringLiteral("127.91.0.0/24"), QStringLiteral("127.90.0.1"), farAddress()),
        };
        if (arpGiveUpMs > 0) {
            for (const QString &setting :
                { QStringLiteral("mcast_solicit=1"), QStringLiteral("retrans_time_ms=%1").arg(arpGiveUpMs) })
                steps.append(sysctl(_router, QStringLiteral("net.ipv4.neigh.%1.%2").arg(routerFar, setting)));
        }
        for (const QString &host : hosts)
            steps.append(address(_far, host + QStringLiteral("/16"), farLink));
        _up = true;
        for (const QStringList &step : steps) {
            QString output;
            if (!run(_ip, step, &output)) {
                *error = QStringLiteral("ip %1: %2").arg(step.join(u' '), output);
                _unavailable = step.at(0) == QStringLiteral("netns") && step.at(1) == QStringLiteral("add");
                return false;
            }
        }
        return true;
    }

    static bool run(const QString &program, const QStringList &arguments, QString *output = nullptr)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForFinished(30000))
            return false;
        if (output)
            *output = QString::fromLocal8Bit(process.readAll());
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QString _near;
    QString _router;
    QString _far;
    Topology _topology = Topology::Link;
    QString _ip;
    bool _up = false;
    bool _unavailable = false;
    QTemporaryDir _files;
    QProcess _simulator;
};
