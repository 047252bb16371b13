// The miner manager: scans of whole ranges against the miner simulator on loopback, the
// held miners and their order, the selection, the periodic refresh timer.

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"
#include "miner/miner_scan_targets.h"
#include "miner/miner_table_csv.h"
#include "net/service_url.h"

#include "miner_simulator.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <QCoroTask>
#include <QCoroTimer>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace
{

MinerScanRange rangeOf(const QString &first, const QString &last)
{
    return MinerScanRange::fromInterval(QHostAddress(first), QHostAddress(last));
}

QStringList hostsOf(const MinerManager &manager)
{
    QStringList hosts;
    for (Miner *miner : manager.miners())
        hosts.append(miner->name());
    return hosts;
}

int countInfo(const QString &text)
{
    int count = 0;
    for (const EventRecord &record : EventLog::instance().records()) {
        if (const MessageRecord *message = record.message(); message && !message->isError && message->message == text)
            ++count;
    }
    return count;
}

} // namespace

class TestMinerManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        _sim.setMinerPort(0);
        QVERIFY2(_sim.startService(), qPrintable(_sim.errorString()));
        ServiceUrl::setBase(_sim.serviceUrl());
    }

    void init() { EventLog::instance().clear(); }

    // --- the refresh timer ---------------------------------------------------------------

    void timerSetup_data()
    {
        QTest::addColumn<QList<int>>("delays"); // successive setup() calls, in seconds
        QTest::addColumn<int>("armed");
        QTest::addColumn<bool>("pending");
        QTest::newRow("zero on a fresh timer") << QList<int> { 0 } << 0 << false;
        QTest::newRow("same delay twice") << QList<int> { 30, 30 } << 1 << true;
        QTest::newRow("off and on again") << QList<int> { 30, 0, 30 } << 2 << true;
        QTest::newRow("changed delay") << QList<int> { 30, 60 } << 2 << true;
        QTest::newRow("switched off") << QList<int> { 30, 0 } << 1 << false;
    }
    void timerSetup()
    {
        QFETCH(QList<int>, delays);
        QFETCH(int, armed);
        QFETCH(bool, pending);
        int cycles = 0;
        MinerManager::RefreshTimer timer([&cycles]() -> QCoro::Task<> {
            ++cycles;
            co_return;
        });
        for (int delay : delays)
            timer.setup(std::chrono::seconds(delay));
        QCOMPARE(timer.armCount(), armed);
        QCOMPARE(timer.isPending(), pending);
        QCOMPARE(timer.delay(), std::chrono::milliseconds(std::chrono::seconds(delays.last())));
        QCOMPARE(cycles, 0);
    }

    // Cycles never overlap: the next starts one delay after the previous ended. A change
    // of delay during a cycle leaves exactly one pending timer, with the new delay; zero
    // during a cycle arms nothing after it.
    void timerCycles()
    {
        int cycles = 0;
        bool running = false;
        bool overlapped = false;
        MinerManager::RefreshTimer timer([&]() -> QCoro::Task<> {
            overlapped |= running;
            running = true;
            ++cycles;
            co_await QCoro::sleepFor(80ms);
            running = false;
        });
        timer.setup(20ms);
        QTRY_COMPARE_WITH_TIMEOUT(cycles, 3, 2000);
        QVERIFY(!overlapped);

        QTRY_VERIFY(timer.isRunning());
        timer.setup(10s);
        QVERIFY(timer.isPending()); // armed by setup
        const int armed = timer.armCount();
        QTRY_VERIFY(!timer.isRunning());
        QVERIFY(timer.isPending());
        QCOMPARE(timer.armCount(), armed); // the cycle's end armed no second timer
        QCOMPARE(timer.delay(), std::chrono::milliseconds(10s));

        timer.setup(20ms);
        QTRY_VERIFY(timer.isRunning());
        timer.setup(0ms);
        QTRY_VERIFY(!timer.isRunning());
        QTest::qWait(60);
        QVERIFY(!timer.isPending());
    }

    // The manager's cycle refreshes every held miner and records its start.
    void periodicRefresh()
    {
        addMiners(u"127.43.9.%1"_s, { 1, 2 });
        MinerManager manager;
        manager.setMinerPort(_sim.minerPort());
        QCoro::waitFor(manager.findMiners(rangeOf(u"127.43.9.1"_s, u"127.43.9.2"_s)));
        QCoro::waitFor(manager.waitForRefreshes());
        QCOMPARE(manager.size(), 2);
        _sim.resetCounters();
        manager.setRefreshDelay(50ms);
        QTRY_VERIFY(countInfo(u"Started periodic network scan."_s) >= 1);
        QTRY_VERIFY(_sim.requests(QHostAddress(u"127.43.9.2"_s)).size() >= 1);
        manager.setRefreshDelay(0ms);
        QVERIFY(!manager.refreshTimer().isPending());
        QTRY_VERIFY(!manager.refreshTimer().isRunning());
        QCOMPARE(_sim.requests(QHostAddress(u"127.43.9.1"_s)).value(0).path, QByteArray("/api/v1/info"));
    }

    // --- scanning ------------------------------------------------------------------------

    // A /24 of miners among other pages, silent, slow and refusing hosts: exactly the
    // miners are held, in address order, within about one probe limit.
    void scanRange()
    {
        const QList<int> miners { 1, 9, 10, 100, 254 };
        addMiners(u"127.43.0.%1"_s, miners);
        addMiners(u"127.43.0.%1"_s, { 2, 3 }, SimBehaviour::OtherPage);
        addMiners(u"127.43.0.%1"_s, { 4, 5 }, SimBehaviour::Silent);
        addMiners(u"127.43.0.%1"_s, { 6 }, SimBehaviour::Slow);
        addMiners(u"127.43.0.%1"_s, { 7 }, SimBehaviour::NotFoundNamed);

        MinerManager manager;
        manager.setMinerPort(_sim.minerPort());
        QSignalSpy inserted(&manager, &MinerManager::minerInserted);
        QSignalSpy progress(&manager, &MinerManager::scanProgressChanged);
        QElapsedTimer clock;
        clock.start();
        QCoro::waitFor(manager.findMiners(rangeOf(u"127.43.0.0"_s, u"127.43.0.255"_s)));
        QVERIFY2(clock.elapsed() < 7000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(clock.elapsed() >= 4900); // the silent hosts hold their probes to the limit

        const QStringList expected { u"127.43.0.1"_s, u"127.43.0.7"_s, u"127.43.0.9"_s, u"127.43.0.10"_s,
            u"127.43.0.100"_s, u"127.43.0.254"_s };
        QCOMPARE(hostsOf(manager), expected);
        QCOMPARE(inserted.count(), expected.size());
        QCOMPARE(progress.count(), 256);
        QCOMPARE(manager.scanProgress().probed, 256u);
        QCOMPARE(manager.scanProgress().total, 256u);
        QCOMPARE(manager.scanProgress().found, quint64(expected.size()));
        QCOMPARE(manager.scanProgress().scanErrors, 0u);
        QVERIFY(!manager.isScanning());
        for (qsizetype row = 0; row < manager.size(); ++row)
            QCOMPARE(manager.indexOf(*manager.at(row)), row);

        // Every miner's probe and description were recorded as paired exchanges.
        QCoro::waitFor(manager.waitForRefreshes());
        int paired = 0;
        for (const EventRecord &record : EventLog::instance().records()) {
            if (const ExchangeRecord *exchange = record.exchange()) {
                QVERIFY2(exchange->response, qPrintable(exchange->request.url));
                QCOMPARE(exchange->response->id, exchange->request.id);
                ++paired;
            }
        }
        QCOMPARE(paired, 2 * int(expected.size()) + 2); // miners: probe + info; other pages: probe
        auto *first = qobject_cast<MinerKorvelOS *>(manager.at(0));
        QVERIFY(first);
        QCOMPARE(first->details().size(), 5);
        QCOMPARE(first->updates().size(), 2);

        // A second scan keeps each miner once, the same objects with what they know.
        QList<Miner *> before = manager.miners();
        QSignalSpy changed(&manager, &MinerManager::changed);
        QSignalSpy rowChanged(&manager, &MinerManager::minerChanged);
        QCoro::waitFor(manager.findMiners(rangeOf(u"127.43.0.0"_s, u"127.43.0.15"_s)));
        QCOMPARE(manager.miners(), before);
        QCOMPARE(changed.count(), 4); // 127.43.0.1, .7, .9 and .10 found again
        QCOMPARE(inserted.count(), expected.size());
        QCOMPARE(rowChanged.count(), 0); // the dropped copies' refreshes change nothing held
        QCOMPARE(first->details().size(), 5);
    }

    // The scan of the settings with further targets and an exclusion: a /29 as the first/last
    // pair, a range and a single address, one miner of the range excluded. Exactly the miners
    // inside are found, in one list (and one CSV), and nothing outside is ever probed.
    void scanOfSeveralTargetsLessAnExclusion()
    {
        addMiners(u"127.46.1.%1"_s, { 1, 6, 8 });
        addMiners(u"127.46.2.%1"_s, { 9, 10, 11, 13 });
        addMiners(u"127.46.3.%1"_s, { 6, 7, 8 });

        const MinerScanRange range = ScanTargets::scanRange(QHostAddress(u"127.46.1.0"_s),
            QHostAddress(u"127.46.1.7"_s), u"127.46.3.7   # the odd one\n127.46.2.10-12\n127.46.1.4/31"_s,
            u"127.46.2.11 # spare, not to be touched"_s);
        MinerManager manager;
        manager.setMinerPort(_sim.minerPort());
        QSignalSpy started(&manager, &MinerManager::scanStarted);
        QCoro::waitFor(manager.findMiners(range));
        QCoro::waitFor(manager.waitForRefreshes());

        const QStringList expected { u"127.46.1.1"_s, u"127.46.1.6"_s, u"127.46.2.10"_s, u"127.46.3.7"_s };
        QCOMPARE(hostsOf(manager), expected);
        QCOMPARE(started.value(0).value(0).toULongLong(), 8u + 2u + 1u); // the /29, 10 and 12, the one
        QCOMPARE(manager.scanProgress().probed, 11u);
        for (const QString &outside :
            { u"127.46.1.8"_s, u"127.46.2.9"_s, u"127.46.2.11"_s, u"127.46.2.13"_s, u"127.46.3.6"_s, u"127.46.3.8"_s })
            QVERIFY2(_sim.requests(QHostAddress(outside)).isEmpty(), qPrintable(outside));

        const QList<QByteArray> csv = minersCsv(manager.miners(), manager, u"latest"_s).split('\n');
        QCOMPARE(csv.size(), 1 + expected.size() + 1); // header, one line each, the last line end
        for (qsizetype i = 0; i < expected.size(); ++i)
            QVERIFY2(csv.at(i + 1).startsWith(QByteArray(expected.at(i).toLatin1() + ',')), csv.at(i + 1).constData());
    }

    void scanWithoutAnswersChangesNothing()
    {
        MinerManager manager;
        manager.setMinerPort(_sim.minerPort());
        QSignalSpy changed(&manager, &MinerManager::changed);
        QSignalSpy finished(&manager, &MinerManager::scanFinished);
        QCoro::waitFor(manager.findMiners(rangeOf(u"127.43.1.0"_s, u"127.43.1.255"_s)));
        QCOMPARE(manager.size(), 0);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(manager.scanProgress().probed, 256u);
    }

    // More addresses than probes allowed in flight: the range is walked as slots free up.
    void scanIsBounded()
    {
        addMiners(u"127.43.2.%1"_s, { 3, 200 });
        const int bound = MinerManager::maxProbesInFlight();
        MinerManager::setMaxProbesInFlight(16);
        MinerManager manager;
        manager.setMinerPort(_sim.minerPort());
        QCoro::Task<> scan = manager.findMiners(rangeOf(u"127.43.2.0"_s, u"127.43.2.255"_s));
        QVERIFY(manager.isScanning());
        QCoro::waitFor(scan);
        MinerManager::setMaxProbesInFlight(bound);
        QCOMPARE(hostsOf(manager), (QStringList { u"127.43.2.3"_s, u"127.43.2.200"_s }));
        QVERIFY(MinerManager::peakProbesInFlight() >= 16);
    }

    // Walking on from an IPv6 address fails the scan at once.
    void ipv6RangeFails()
    {
        MinerManager manager;
        QElapsedTimer clock;
        clock.start();
        // (QCoro::waitFor would wait for ever on a task that throws: catch inside.)
        auto scan = [&manager]() -> QCoro::Task<bool> {
            try {
                co_await manager.findMiners(
                    MinerScanRange::fromInterval(QHostAddress(u"::1"_s), QHostAddress(u"::2"_s)));
            } catch (const BexaException &) {
                co_return true;
            }
            co_return false;
        };
        const bool failed = QCoro::waitFor(scan());
        QVERIFY(failed);
        QVERIFY(clock.elapsed() < 1000);
        QVERIFY(!manager.isScanning());
        QCOMPARE(manager.size(), 0);
    }

    // --- selection -----------------------------------------------------------------------

    void selection()
    {
        MinerManager manager;
        QVERIFY(manager.isSelectionEmpty());
        QVERIFY(manager.isSelectionFull());

        addMiners(u"127.43.3.%1"_s, { 100, 9, 10 });
        manager.setMinerPort(_sim.minerPort());
        QCoro::waitFor(manager.findMiners(rangeOf(u"127.43.3.1"_s, u"127.43.3.100"_s)));
        QCOMPARE(hostsOf(manager), (QStringList { u"127.43.3.9"_s, u"127.43.3.10"_s, u"127.43.3.100"_s }));
        Miner *nine = manager.at(0);
        Miner *ten = manager.at(1);
        Miner *hundred = manager.at(2);
        EventLog::instance().clear();

        QSignalSpy changed(&manager, &MinerManager::changed);
        manager.select(hundred);
        manager.select(nine);
        manager.select(nine); // already selected: unchanged, still recorded and notified
        QCOMPARE(manager.selection(), (QList<Miner *> { hundred, nine }));
        QCOMPARE(countInfo(u"Added Miner to selection."_s), 3);
        QCOMPARE(changed.count(), 3);
        QVERIFY(!manager.isSelectionEmpty());
        QVERIFY(!manager.isSelectionFull());

        MinerKorvelOS copy(hundred->uri()); // equal to a held miner
        QVERIFY(manager.isSelected(copy));
        QVERIFY(!manager.isSelected(*ten));
        manager.deselect(&copy);
        QCOMPARE(manager.selection(), QList<Miner *> { nine });
        manager.deselect(&copy);
        QCOMPARE(countInfo(u"Removed Miner to selection."_s), 2);

        manager.selectAll();
        QCOMPARE(manager.selection(), (QList<Miner *> { nine, ten, hundred }));
        QVERIFY(manager.isSelectionFull());
        QCOMPARE(countInfo(u"Added All Miners to selection."_s), 1);
        manager.deselectAll();
        QVERIFY(manager.isSelectionEmpty());
        QCOMPARE(countInfo(u"Removed all Miners from selection."_s), 1);
        QCoro::waitFor(manager.waitForRefreshes());
    }

    // --- hosts that never answer ---------------------------------------------------------

    // A /24 where most addresses drop every connection attempt (in a network namespace of
    // this test's own) still ends in about one probe limit.
    void deadAddresses()
    {
        if (qEnvironmentVariableIsSet("BEXA_IN_NETNS")) {
            deadAddressesInNamespace();
            return;
        }
        const QString unshare = QStandardPaths::findExecutable(u"unshare"_s);
        const QString nft = QStandardPaths::findExecutable(u"nft"_s, { u"/usr/sbin"_s, u"/sbin"_s });
        const QString ip = QStandardPaths::findExecutable(u"ip"_s, { u"/usr/sbin"_s, u"/sbin"_s, u"/usr/bin"_s });
        if (unshare.isEmpty() || nft.isEmpty() || ip.isEmpty())
            QSKIP("unshare, nft or ip missing");
        QTemporaryDir dir;
        QFile rules(dir.filePath(u"rules.nft"_s));
        QVERIFY(rules.open(QIODevice::WriteOnly));
        rules.write("table inet scantest { chain input { type filter hook input priority filter; policy accept;\n"
                    "  ip daddr { 127.44.0.16/28, 127.44.0.32/27, 127.44.0.64/26, 127.44.0.128/25 }"
                    " tcp flags & (syn|ack) == syn drop\n}\n}\n");
        rules.close();
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"BEXA_IN_NETNS"_s, u"1"_s);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        const QString script = u"%1 link set lo up && %2 -f '%3' && exec '%4' deadAddresses"_s.arg(
            ip, nft, rules.fileName(), QCoreApplication::applicationFilePath());
        QStringList args { u"-n"_s, u"sh"_s, u"-c"_s, script };
        if (geteuid() != 0)
            args.prepend(u"-r"_s);
        child.start(unshare, args);
        QVERIFY(child.waitForFinished(40000));
        const QByteArray output = child.readAll();
        if (child.exitCode() != 0 && output.contains("Operation not permitted"))
            QSKIP("no network namespaces here");
        QVERIFY2(child.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TestMinerManager::deadAddresses()"), output.constData());
    }

private:
    void deadAddressesInNamespace()
    {
        MinerSimulator sim;
        sim.setMinerPort(0);
        for (int host : { 1, 5, 15 }) {
            SimMiner miner;
            miner.address = QHostAddress(u"127.44.0.%1"_s.arg(host));
            QVERIFY(sim.addMiner(miner));
        }
        QVERIFY(sim.startService());
        ServiceUrl::setBase(sim.serviceUrl());
        MinerManager manager;
        manager.setMinerPort(sim.minerPort());
        QElapsedTimer clock;
        clock.start();
        QCoro::waitFor(manager.findMiners(rangeOf(u"127.44.0.0"_s, u"127.44.0.255"_s)));
        qInfo("240 dead addresses scanned in %lld ms", clock.elapsed());
        QVERIFY2(clock.elapsed() >= 4900 && clock.elapsed() < 7000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(hostsOf(manager), (QStringList { u"127.44.0.1"_s, u"127.44.0.5"_s, u"127.44.0.15"_s }));
        QCOMPARE(manager.scanProgress().scanErrors, 0u);
        QCoro::waitFor(manager.waitForRefreshes());
    }

    void addMiners(const QString &pattern, const QList<int> &hosts, SimBehaviour behaviour = SimBehaviour::Normal)
    {
        for (int host : hosts) {
            SimMiner miner;
            miner.address = QHostAddress(pattern.arg(host));
            miner.behaviour = behaviour;
            miner.delayMs = 6000;
            QVERIFY2(_sim.addMiner(miner), qPrintable(_sim.errorString()));
        }
    }

    MinerSimulator _sim;
};

QTEST_GUILESS_MAIN(TestMinerManager)
#include "test_miner_manager.moc"
