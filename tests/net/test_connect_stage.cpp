// The connection stage of a scan: its thread makes, watches and closes the sockets; the event
// loop gets each decision once, and a connection whose owner is gone leaves no socket behind.

#include "net/connect_stage.h"

#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <QCoroTask>

#include <cerrno>
#include <coroutine>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace
{

// A listening socket on loopback (port chosen by the system) that never accepts: with a
// backlog of 0 its queue fills with one connection, and further handshakes go unanswered.
class Listener final
{
public:
    explicit Listener(quint32 address, int backlog)
    {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in in {};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(address);
        socklen_t length = sizeof in;
        if (::bind(_fd, reinterpret_cast<sockaddr *>(&in), length) == 0 && ::listen(_fd, backlog) == 0
            && ::getsockname(_fd, reinterpret_cast<sockaddr *>(&in), &length) == 0)
            _port = ntohs(in.sin_port);
    }
    ~Listener() { ::close(_fd); }
    quint16 port() const { return _port; }

private:
    int _fd = -1;
    quint16 _port = 0;
};

// A server on 127.0.0.1 that accepts every connection and drops it.
class Accepting final : public QTcpServer
{
public:
    Accepting()
    {
        listen(QHostAddress::LocalHost);
        QObject::connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection())
                socket->deleteLater();
        });
    }
};

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot).size());
}

// A port on 127.0.0.1 that nothing listens on (taken, then let go).
quint16 closedPort()
{
    const Listener taken(0x7f000001, 1);
    return taken.port();
}

ConnectStage::Clock::time_point in(std::chrono::milliseconds wait)
{
    return ConnectStage::Clock::now() + wait;
}

} // namespace

class TestConnectStage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The stage's own thread and descriptors exist before anything is counted.
    void initTestCase() { QCoro::waitFor(ConnectStage::connect(QHostAddress(QHostAddress::LocalHost), closedPort(), in(2s))); }

    // Thousands at once, mixed: every waiter is resumed once, with its own decision.
    void everyConnectionGetsItsOwnDecision()
    {
        Accepting open;
        QVERIFY(open.isListening());
        const quint16 closed = closedPort();
        const int before = openDescriptors();

        constexpr int count = 3000;
        std::vector<ConnectStage::Result> results(count);
        std::vector<int> resumed(count, 0);
        std::vector<QCoro::Task<>> tasks;
        tasks.reserve(count);
        for (int i = 0; i < count; ++i) {
            const bool listening = i % 10 == 0;
            tasks.push_back([](ConnectStage::Result &result, int &times, quint16 port) -> QCoro::Task<> {
                result = co_await ConnectStage::Connect(QHostAddress(QHostAddress::LocalHost), port, in(5s));
                ++times;
            }(results[size_t(i)], resumed[size_t(i)], listening ? open.serverPort() : closed));
        }
        QTRY_COMPARE_WITH_TIMEOUT(ConnectStage::inFlight(), 0, 20000);
        QTest::qWait(50); // nothing is resumed twice
        for (int i = 0; i < count; ++i) {
            const ConnectStage::Result &result = results[size_t(i)];
            QCOMPARE(resumed[size_t(i)], 1);
            QVERIFY(!result.timedOut);
            if (i % 10 == 0) {
                QVERIFY2(result.connected(), qPrintable(QString::number(result.error)));
                ::close(result.fd);
            } else {
                QVERIFY(!result.connected());
                QCOMPARE(result.error, ECONNREFUSED);
            }
        }
        QCOMPARE(openDescriptors(), before);
    }

    // A peer that never completes the handshake: the deadline decides, and the socket closes.
    void silentPeerTimesOut()
    {
        const Listener full(0x7f000001, 0);
        ConnectStage::Result filler = QCoro::waitFor(
            ConnectStage::connect(QHostAddress(QHostAddress::LocalHost), full.port(), in(2s))); // fills the queue
        QVERIFY(filler.connected());
        const int before = openDescriptors();
        const auto started = ConnectStage::Clock::now();
        const ConnectStage::Result result
            = QCoro::waitFor(ConnectStage::connect(QHostAddress(QHostAddress::LocalHost), full.port(), in(300ms)));
        if (result.connected())
            QSKIP("this kernel answered the handshake past a full queue");
        QVERIFY(result.timedOut);
        QVERIFY(ConnectStage::Clock::now() - started >= 300ms);
        QCOMPARE(openDescriptors(), before);
        ::close(filler.fd);
    }

    // The owner of a waiting connection goes away (its frame destroyed): the thread closes the
    // socket, a decision already on its way finds nobody, and the stage goes on serving.
    void abandonedConnectionLeavesNothing()
    {
        Accepting open;
        QVERIFY(open.isListening());
        const Listener full(0x7f000001, 0); // silent once its one queued connection is in
        const ConnectStage::Result filler
            = QCoro::waitFor(ConnectStage::connect(QHostAddress(QHostAddress::LocalHost), full.port(), in(2s)));
        QVERIFY(filler.connected());
        const int before = openDescriptors();
        for (int i = 0; i < 200; ++i) {
            const quint16 port = i % 4 == 0 ? full.port() : open.serverPort();
            auto *connection = new ConnectStage::Connect(QHostAddress(QHostAddress::LocalHost), port, in(60s));
            QVERIFY(!connection->await_ready());
            connection->await_suspend(std::noop_coroutine());
            if (i % 2 == 1)
                QTest::qWait(1); // some are decided by now, some still wait
            // A decision that reached its waiter is the owner's to close.
            if (const ConnectStage::Result got = connection->await_resume(); got.connected())
                ::close(got.fd);
            delete connection;
        }
        QTRY_COMPARE(ConnectStage::inFlight(), 0);
        QTRY_COMPARE(openDescriptors(), before);
        ::close(filler.fd);
        const ConnectStage::Result after
            = QCoro::waitFor(ConnectStage::connect(QHostAddress(QHostAddress::LocalHost), open.serverPort(), in(2s)));
        QVERIFY(after.connected());
        ::close(after.fd);
    }
};

QTEST_GUILESS_MAIN(TestConnectStage)
#include "test_connect_stage.moc"
