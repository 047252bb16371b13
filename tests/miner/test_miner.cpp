// Miner identity and the probe of one address, against the miner simulator and canned
// servers on loopback.

#include "eventlog/event_log.h"
#include "miner/miner.h"
#include "miner/miner_quillonos.h"
#include "net/service_url.h"
#include "support/canned_http_server.h"

#include "miner_simulator.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>

#include <QCoroTask>

using namespace Qt::StringLiterals;

namespace
{

std::shared_ptr<Miner> minerAt(const QString &host, quint16 port = 80)
{
    return std::make_shared<MinerKorvelOS>(Miner::baseUri(host, port));
}

// The exchange records made for `url`, oldest first.
QList<ExchangeRecord> exchangesFor(const QString &url)
{
    QList<ExchangeRecord> found;
    for (const EventRecord &record : EventLog::instance().records()) {
        if (const ExchangeRecord *exchange = record.exchange(); exchange && exchange->request.url == url)
            found.append(*exchange);
    }
    return found;
}

} // namespace

class TestMiner : public QObject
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

    void baseUri_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("text");
        QTest::newRow("port 80") << u"192.168.1.20"_s << 80 << u"http://192.168.1.20/"_s;
        QTest::newRow("other port") << u"10.0.0.7"_s << 8080 << u"http://10.0.0.7:8080/"_s;
        QTest::newRow("IPv6") << u"::1"_s << 80 << u"http://[::1]/"_s;
    }
    void baseUri()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, text);
        QCOMPARE(Miner::baseUri(host, quint16(port)).toString(), text);
        QCOMPARE(MinerKorvelOS(Miner::baseUri(host, quint16(port))).toString(), u"MinerKorvelOS@"_s + text);
    }

    void order_data()
    {
        QTest::addColumn<QStringList>("hosts");
        QTest::addColumn<QStringList>("ordered");
        QTest::newRow("numeric, not text order") << QStringList { u"192.168.1.100"_s, u"192.168.1.9"_s,
            u"192.168.1.10"_s } << QStringList { u"192.168.1.9"_s, u"192.168.1.10"_s, u"192.168.1.100"_s };
        QTest::newRow("bytes unsigned") << QStringList { u"200.0.0.1"_s, u"10.0.0.1"_s, u"128.0.0.0"_s }
                                        << QStringList { u"10.0.0.1"_s, u"128.0.0.0"_s, u"200.0.0.1"_s };
        QTest::newRow("IPv4 before IPv6")
            << QStringList { u"::1"_s, u"255.255.255.255"_s } << QStringList { u"255.255.255.255"_s, u"::1"_s };
        QTest::newRow("names by text") << QStringList { u"rig-b"_s, u"rig-a"_s, u"10.0.0.1"_s }
                                       << QStringList { u"10.0.0.1"_s, u"rig-a"_s, u"rig-b"_s };
    }
    void order()
    {
        QFETCH(QStringList, hosts);
        QFETCH(QStringList, ordered);
        std::vector<std::shared_ptr<Miner>> miners;
        for (const QString &host : hosts)
            miners.push_back(minerAt(host));
        std::sort(
            miners.begin(), miners.end(), [](const auto &a, const auto &b) { return Miner::compare(*a, *b) < 0; });
        QStringList names;
        for (const auto &miner : miners)
            names.append(miner->name());
        QCOMPARE(names, ordered);
        QVERIFY(Miner::compare(*miners.front(), *miners.back()) < 0);
        QVERIFY(Miner::compare(*miners.back(), *miners.front()) > 0);
    }

    void identity()
    {
        const auto a = minerAt(u"10.0.0.7"_s);
        const auto b = minerAt(u"10.0.0.7"_s);
        QVERIFY(a != b);
        QCOMPARE(Miner::compare(*a, *b), 0);
        QVERIFY(*a == *b);
        QCOMPARE(a->hashCode(), b->hashCode());
        QCOMPARE(qHash(*a, 7), qHash(*b, 7));

        const auto otherPort = minerAt(u"10.0.0.7"_s, 8080);
        QVERIFY(!(*a == *otherPort));
        QVERIFY(a->compareTo(*otherPort) < 0); // same host: port decides
        QVERIFY(minerAt(u"10.0.0.6"_s, 9000)->compareTo(*a) < 0); // host before port
    }

    // One probe per way a host can answer.
    void probe_data()
    {
        QTest::addColumn<int>("behaviour");
        QTest::addColumn<bool>("isMiner");
        QTest::addColumn<int>("records"); // 0 none, 1 the request only, 2 request and response
        QTest::addColumn<int>("status");
        QTest::newRow("QuillonOS page") << int(SimBehaviour::Normal) << true << 2 << 200;
        QTest::newRow("404 naming QuillonOS") << int(SimBehaviour::NotFoundNamed) << true << 2 << 404;
        QTest::newRow("name in lower case only") << int(SimBehaviour::OtherPage) << false << 2 << 200;
        QTest::newRow("Latin-1 page without charset") << int(SimBehaviour::RootLatin1) << true << 2 << 200;
        QTest::newRow("invalid UTF-8") << int(SimBehaviour::RootBadUtf8) << false << 1 << 0;
        QTest::newRow("refused") << int(SimBehaviour::Refused) << false << 0 << 0;
        QTest::newRow("endless body") << int(SimBehaviour::EndlessBody) << false << 0 << 0;
    }
    void probe()
    {
        QFETCH(int, behaviour);
        QFETCH(bool, isMiner);
        QFETCH(int, records);
        QFETCH(int, status);
        static int next = 1;
        SimMiner sim;
        sim.address = QHostAddress(u"127.41.0.%1"_s.arg(next++));
        sim.behaviour = SimBehaviour(behaviour);
        QVERIFY2(_sim.addMiner(sim), qPrintable(_sim.errorString()));

        const QString host = sim.address.toString();
        QElapsedTimer clock;
        clock.start();
        const std::shared_ptr<Miner> miner = QCoro::waitFor(Miner::fromService(host, _sim.minerPort()));
        QVERIFY(clock.elapsed() < 3000); // nothing here waits for the time limit
        QCOMPARE(bool(miner), isMiner);
        const QString url = Miner::baseUri(host, _sim.minerPort()).toString();
        if (miner) {
            QVERIFY(qobject_cast<MinerKorvelOS *>(miner.get()));
            QCOMPARE(miner->uri().toString(), url);
        }
        const QList<ExchangeRecord> exchanges = exchangesFor(url);
        QCOMPARE(exchanges.size(), records ? 1 : 0);
        if (records) {
            const ExchangeRecord &exchange = exchanges.front();
            QCOMPARE(exchange.request.method, u"GET"_s);
            QVERIFY(exchange.request.headers.isEmpty());
            QCOMPARE(exchange.response.has_value(), records == 2);
            if (exchange.response) {
                QCOMPARE(exchange.response->id, exchange.request.id);
                QCOMPARE(exchange.response->statusCode, status);
                QCOMPARE(exchange.response->url, url);
                QVERIFY(exchange.response->body.contains(u"uillon"_s, Qt::CaseInsensitive));
                QVERIFY(exchange.response->headers.contains(u"content-type"_s));
                QVERIFY(exchange.durationMs() >= 0);
            }
        }
        if (miner) // the new miner's own first refresh runs on; let it end before the next row
            QTRY_VERIFY(!miner->isRefreshing());
    }

    // Hosts that hold the connection (never answering, or answering after 6 s) cost the
    // probe exactly its limit, and leave no record.
    void probeGivesUpAfterFiveSeconds()
    {
        SimMiner silent;
        silent.address = QHostAddress(u"127.41.1.1"_s);
        silent.behaviour = SimBehaviour::Silent;
        SimMiner slow = silent;
        slow.address = QHostAddress(u"127.41.1.2"_s);
        slow.behaviour = SimBehaviour::Slow;
        slow.delayMs = 6000;
        QVERIFY(_sim.addMiner(silent));
        QVERIFY(_sim.addMiner(slow));

        QElapsedTimer clock;
        clock.start();
        QCoro::Task<std::shared_ptr<Miner>> first = Miner::fromService(silent.address.toString(), _sim.minerPort());
        QCoro::Task<std::shared_ptr<Miner>> second = Miner::fromService(slow.address.toString(), _sim.minerPort());
        QVERIFY(!QCoro::waitFor(first));
        QVERIFY(!QCoro::waitFor(second));
        QVERIFY2(clock.elapsed() >= 4900 && clock.elapsed() < 6500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(EventLog::instance().size(), 0);
    }

    // Answers framed in the other ways HTTP/1.1 allows, and answers that are not HTTP.
    void probeWireForms_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<bool>("isMiner");
        QTest::addColumn<QString>("body");
        QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                               "6\r\n<html>\r\n9;ext=1\r\nQuillonOS\r\n0\r\nX-Trailer: 1\r\n\r\n")
                                 << true << u"<html>QuillonOS"_s;
        QTest::newRow("ended by close") << QByteArray("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nQuillonOS")
                                        << true << u"QuillonOS"_s;
        QTest::newRow("interim answer first") << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"
                                                            "Content-Length: 9\r\n\r\nQuillonOS")
                                              << true << u"QuillonOS"_s;
        QTest::newRow("cut short") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nQuillonOS") << false
                                   << QString();
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\nQuillonOS\r\n\r\n") << false << QString();
        QTest::newRow("announced too large")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\nQuillonOS") << false << QString();
    }
    void probeWireForms()
    {
        QFETCH(QByteArray, raw);
        QFETCH(bool, isMiner);
        QFETCH(QString, body);
        CannedHttpServer server;
        server.respondRaw(raw);
        const std::shared_ptr<Miner> miner = QCoro::waitFor(Miner::fromService(u"127.0.0.1"_s, server.port()));
        QCOMPARE(bool(miner), isMiner);
        const QList<ExchangeRecord> exchanges = exchangesFor(Miner::baseUri(u"127.0.0.1"_s, server.port()).toString());
        QCOMPARE(exchanges.size(), isMiner ? 1 : 0);
        if (isMiner) {
            QCOMPARE(exchanges.front().response->body, body);
            QTRY_VERIFY(!miner->isRefreshing());
        }
    }

    // A redirect is followed (here to another port); the exchange stays under the first URL.
    void probeFollowsRedirects()
    {
        CannedHttpServer target;
        target.respond(200, "<title>QuillonOS</title>", "text/html");
        CannedHttpServer first;
        first.respondRaw(
            "HTTP/1.1 302 Found\r\nLocation: " + target.baseUrl().toEncoded() + "/login\r\nContent-Length: 0\r\n\r\n");
        const std::shared_ptr<Miner> miner = QCoro::waitFor(Miner::fromService(u"127.0.0.1"_s, first.port()));
        QVERIFY(miner);
        QCOMPARE(miner->uri().port(), int(first.port()));
        QCOMPARE(target.requests().value(0), QByteArray("GET /login HTTP/1.1"));
        const QList<ExchangeRecord> exchanges = exchangesFor(Miner::baseUri(u"127.0.0.1"_s, first.port()).toString());
        QCOMPARE(exchanges.size(), 1);
        QCOMPARE(exchanges.front().response->statusCode, 200);
        QTRY_VERIFY(!miner->isRefreshing());
    }

private:
    MinerSimulator _sim;
};

QTEST_GUILESS_MAIN(TestMiner)
#include "test_miner.moc"
