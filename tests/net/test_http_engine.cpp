// The HTTP engine of the scan: what it reports when the same handles and descriptor numbers
// come round again, and redirects followed by a whole farm at once.

#include "eventlog/event_log.h"
#include "miner/miner_manager.h"
#include "miner/miner_scan_range.h"
#include "net/http_engine.h"
#include "support/canned_http_server.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <QCoroTask>

#include <curl/curl.h>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace
{

// Miners whose root page sends the browser on to /login, on consecutive addresses and one
// port; /login (and every other path) is the QuillonOS page.
class RedirectingFarm final
{
public:
    bool listen(const QString &first, int count)
    {
        quint32 address = QHostAddress(first).toIPv4Address();
        for (int i = 0; i < count; ++i, ++address) {
            auto server = std::make_unique<QTcpServer>();
            if (!server->listen(QHostAddress(address), _port))
                return false;
            _port = server->serverPort();
            QObject::connect(server.get(), &QTcpServer::newConnection, server.get(), [s = server.get()] {
                while (QTcpSocket *socket = s->nextPendingConnection())
                    serve(socket);
            });
            _servers.push_back(std::move(server));
        }
        return true;
    }
    quint16 port() const { return _port; }

private:
    static void serve(QTcpSocket *socket)
    {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            if (!socket->peek(65536).contains("\r\n\r\n"))
                return;
            const QByteArray head = socket->readAll();
            const QByteArray body = "<title>QuillonOS</title>";
            if (head.startsWith("GET / "))
                socket->write("HTTP/1.1 302 Found\r\nLocation: /login\r\nContent-Length: 0\r\n\r\n");
            else
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                    + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
    }

    std::vector<std::unique_ptr<QTcpServer>> _servers;
    quint16 _port = 0;
};

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace

class TestHttpEngine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { qInfo("libcurl %s", curl_version_info(CURLVERSION_NOW)->version); }
    void init() { EventLog::instance().clear(); }

    // The handle of a refused request is used again at once: a broken answer on it is reported
    // by what is broken, not by the refusal before it.
    void reusedHandleTellsItsOwnFailure()
    {
        const QUrl refused(u"http://127.0.0.1:%1/"_s.arg(closedPort()));
        const MinerHttp::Response first = QCoro::waitFor(HttpEngine::get(refused, {}));
        QVERIFY(!first.answered());
        QCOMPARE(first.errorText, u"Connection refused"_s);

        CannedHttpServer server;
        server.respondRaw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nQuillonOS\r\n0\r\n\r\n");
        const MinerHttp::Response second = QCoro::waitFor(HttpEngine::get(server.baseUrl(), {}));
        QVERIFY(!second.answered());
        QVERIFY(!second.localShortage);
        QVERIFY2(second.errorText.contains(u"chunk"_s, Qt::CaseInsensitive), qPrintable(second.errorText));
    }

    // Every miner behind a redirect is found, although the connection after the redirect
    // usually gets the descriptor number the first one had.
    void farmBehindRedirects()
    {
        RedirectingFarm farm;
        QVERIFY(farm.listen(u"127.91.0.1"_s, 50));
        MinerManager manager;
        manager.setMinerPort(farm.port());
        QCoro::waitFor(manager.findMiners(
            MinerScanRange::fromInterval(QHostAddress(u"127.91.0.1"_s), QHostAddress(u"127.91.0.50"_s))));
        QCOMPARE(manager.scanProgress().scanErrors, quint64(0));
        QCOMPARE(manager.size(), qsizetype(50));
        QCoro::waitFor(manager.waitForRefreshes());
    }
};

QTEST_GUILESS_MAIN(TestHttpEngine)
#include "test_http_engine.moc"
