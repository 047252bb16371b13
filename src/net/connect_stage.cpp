#include "net/connect_stage.h"

#include "net/engine_socket.h"
#include "net/socket_readiness.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ConnectStage
{

// The connections waiting for their socket, looked up by descriptor, and in order of their
// deadlines in an intrusive list (probes share one time limit, so a new one goes to the end).
class Stage final : public QObject
{
public:
    static Stage *instance()
    {
        static QPointer<Stage> stage;
        if (!stage && QCoreApplication::instance())
            stage = new Stage(QCoreApplication::instance());
        return stage;
    }

    int inFlight() const { return _count; }

    // Starts the connection; true when it must wait for the socket.
    bool start(Connect *connection)
    {
        sockaddr_storage storage {};
        socklen_t length = 0;
        if (connection->_address.protocol() == QAbstractSocket::IPv4Protocol) {
            auto *in = reinterpret_cast<sockaddr_in *>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(connection->_port);
            in->sin_addr.s_addr = htonl(connection->_address.toIPv4Address());
            length = sizeof(sockaddr_in);
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(connection->_port);
            const Q_IPV6ADDR bytes = connection->_address.toIPv6Address();
            std::memcpy(&in6->sin6_addr, bytes.c, sizeof(bytes.c));
            length = sizeof(sockaddr_in6);
        }
        Result &result = connection->_result;
        const int fd = EngineSocket::open(storage.ss_family, SOCK_STREAM, 0, true);
        if (fd < 0) {
            result.error = errno;
            return false;
        }
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&storage), length) == 0) {
            result.fd = fd;
            return false;
        }
        if (errno != EINPROGRESS) {
            result.error = errno;
            ::close(fd);
            return false;
        }
        if (!_readiness->watchNew(fd, SocketReadiness::Write)) {
            result.error = errno; // this machine's shortage: the caller tells
            ::close(fd);
            return false;
        }
        connection->_fd = fd;
        if (size_t(fd) >= _byFd.size())
            _byFd.resize(size_t(fd) + 1024, nullptr);
        _byFd[size_t(fd)] = connection;
        insertByDeadline(connection);
        ++_count;
        armTimer();
        return true;
    }

    // A connection whose owner is gone: off the books, its socket closed if still open.
    void forget(Connect *connection)
    {
        if (connection->_fd >= 0)
            finish(connection, true);
        if (connection->_queued)
            std::erase(_finished, connection);
    }

private:
    explicit Stage(QObject *parent)
        : QObject(parent)
    {
        _readiness = new SocketReadiness(
            [this](int fd, int) { onWritable(fd); }, qEnvironmentVariableIsSet("BEXA_HTTP_PORTABLE_READINESS"), this);
        _readiness->setAfterBatch([this] { wakeFinished(); });
        _timer.setSingleShot(true);
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, this, [this] { onDeadlines(); });
    }

    ~Stage() override
    {
        for (Connect *connection = _first; connection; connection = connection->_later)
            ::close(connection->_fd);
    }

    void onWritable(int fd)
    {
        Connect *connection = size_t(fd) < _byFd.size() ? _byFd[size_t(fd)] : nullptr;
        if (!connection)
            return;
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
            error = errno;
        if (error == EINPROGRESS || error == EALREADY)
            return; // not decided yet
        if (error == 0)
            connection->_result.fd = fd;
        else
            connection->_result.error = error;
        finish(connection, error != 0);
    }

    void onDeadlines()
    {
        const Clock::time_point now = Clock::now();
        while (_first && _first->_deadline <= now) {
            _first->_result.timedOut = true;
            finish(_first, true);
        }
        wakeFinished();
    }

    void insertByDeadline(Connect *connection)
    {
        Connect *before = _last;
        while (before && before->_deadline > connection->_deadline)
            before = before->_earlier;
        connection->_earlier = before;
        connection->_later = before ? before->_later : _first;
        (connection->_later ? connection->_later->_earlier : _last) = connection;
        (before ? before->_later : _first) = connection;
    }

    // Takes the connection off the books; the socket is closed when the connection failed.
    void finish(Connect *connection, bool closeSocket)
    {
        const int fd = connection->_fd;
        if (closeSocket)
            _readiness->forgetClosing(fd);
        else
            _readiness->watch(fd, SocketReadiness::None); // the socket lives on in the engine
        _byFd[size_t(fd)] = nullptr;
        (connection->_earlier ? connection->_earlier->_later : _first) = connection->_later;
        (connection->_later ? connection->_later->_earlier : _last) = connection->_earlier;
        connection->_earlier = connection->_later = nullptr;
        connection->_fd = -1;
        --_count;
        if (closeSocket)
            ::close(fd);
        connection->_queued = true;
        _finished.push_back(connection);
    }

    // Waiters are woken after the batch, when the books are in order: a woken probe may
    // start the next connection at once.
    void wakeFinished()
    {
        std::vector<Connect *> woken;
        woken.swap(_finished);
        armTimer();
        for (Connect *connection : woken) {
            connection->_queued = false;
            if (connection->_waiter)
                std::exchange(connection->_waiter, {}).resume();
        }
        woken.clear();
        if (_finished.empty())
            _finished.swap(woken); // keep the buffer for the next batch
    }

    // The timer waits for the earliest deadline; it is set again only when that changed.
    void armTimer()
    {
        if (!_first) {
            _timer.stop();
            _armedFor.reset();
            return;
        }
        const Clock::time_point earliest = _first->_deadline;
        if (_armedFor == earliest && _timer.isActive())
            return;
        _armedFor = earliest;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now());
        _timer.start(std::max(wait, std::chrono::milliseconds(0)));
    }

    SocketReadiness *_readiness = nullptr;
    QTimer _timer;
    std::vector<Connect *> _byFd;
    Connect *_first = nullptr;
    Connect *_last = nullptr;
    int _count = 0;
    std::vector<Connect *> _finished;
    std::optional<Clock::time_point> _armedFor;
};

Connect::Connect(const QHostAddress &address, quint16 port, Clock::time_point deadline)
    : _address(address)
    , _port(port)
    , _deadline(deadline)
{
}

Connect::~Connect()
{
    if (_fd >= 0 || _queued) {
        if (Stage *stage = Stage::instance())
            stage->forget(this);
    }
}

bool Connect::await_ready()
{
    Stage *stage = Stage::instance();
    if (!stage) {
        _result.error = ENOTSUP;
        return true;
    }
    return !stage->start(this);
}

QCoro::Task<Result> connect(QHostAddress address, quint16 port, Clock::time_point deadline)
{
    co_return co_await Connect(address, port, deadline);
}

int inFlight()
{
    const Stage *stage = Stage::instance();
    return stage ? stage->inFlight() : 0;
}

} // namespace ConnectStage
