#include "net/connect_stage.h"

#include "net/engine_socket.h"
#include "net/socket_readiness.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <coroutine>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace ConnectStage
{

namespace
{

    using Clock = std::chrono::steady_clock;

    struct Pending {
        int fd = -1;
        Result result;
        std::multimap<Clock::time_point, Pending *>::iterator deadline;
        std::coroutine_handle<> waiter;
    };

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

        int inFlight() const { return int(_pending.size()); }

        // Starts the connection of `pending`; true when it must wait for the socket.
        bool start(Pending *pending, const QHostAddress &address, quint16 port, Clock::time_point deadline)
        {
            sockaddr_storage storage {};
            socklen_t length = 0;
            if (address.protocol() == QAbstractSocket::IPv4Protocol) {
                auto *in = reinterpret_cast<sockaddr_in *>(&storage);
                in->sin_family = AF_INET;
                in->sin_port = htons(port);
                in->sin_addr.s_addr = htonl(address.toIPv4Address());
                length = sizeof(sockaddr_in);
            } else {
                auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
                in6->sin6_family = AF_INET6;
                in6->sin6_port = htons(port);
                const Q_IPV6ADDR bytes = address.toIPv6Address();
                std::memcpy(&in6->sin6_addr, bytes.c, sizeof(bytes.c));
                length = sizeof(sockaddr_in6);
            }
            const int fd = EngineSocket::open(storage.ss_family, SOCK_STREAM, 0, true);
            if (fd < 0) {
                pending->result.error = errno;
                return false;
            }
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&storage), length) == 0) {
                pending->result.fd = fd;
                return false;
            }
            if (errno != EINPROGRESS) {
                pending->result.error = errno;
                ::close(fd);
                return false;
            }
            if (!_readiness->watch(fd, SocketReadiness::Write)) {
                pending->result.error = errno; // this machine's shortage: the caller tells
                ::close(fd);
                return false;
            }
            pending->fd = fd;
            pending->deadline = _deadlines.emplace(deadline, pending);
            _pending.emplace(fd, pending);
            armTimer();
            return true;
        }

    private:
        explicit Stage(QObject *parent)
            : QObject(parent)
        {
            _readiness = new SocketReadiness([this](int fd, int) { onWritable(fd); },
                qEnvironmentVariableIsSet("BEXA_HTTP_PORTABLE_READINESS"), this);
            _readiness->setAfterBatch([this] { wakeFinished(); });
            _timer.setSingleShot(true);
            _timer.setTimerType(Qt::PreciseTimer);
            connect(&_timer, &QTimer::timeout, this, [this] { onDeadlines(); });
        }

        ~Stage() override
        {
            for (auto &[fd, pending] : _pending)
                ::close(fd);
        }

        void onWritable(int fd)
        {
            const auto found = _pending.find(fd);
            if (found == _pending.end())
                return;
            Pending *pending = found->second;
            int error = 0;
            socklen_t length = sizeof(error);
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
                error = errno;
            if (error == EINPROGRESS || error == EALREADY)
                return; // not decided yet
            if (error == 0)
                pending->result.fd = fd;
            else
                pending->result.error = error;
            finish(pending, error != 0);
        }

        void onDeadlines()
        {
            const Clock::time_point now = Clock::now();
            while (!_deadlines.empty() && _deadlines.begin()->first <= now) {
                Pending *pending = _deadlines.begin()->second;
                pending->result.timedOut = true;
                finish(pending, true);
            }
            wakeFinished();
        }

        // Takes `pending` off the books; the socket is closed when the connection failed.
        void finish(Pending *pending, bool closeSocket)
        {
            _readiness->watch(pending->fd, SocketReadiness::None);
            _pending.erase(pending->fd);
            _deadlines.erase(pending->deadline);
            if (closeSocket)
                ::close(pending->fd);
            _finished.push_back(pending->waiter);
        }

        // Waiters are woken after the batch, when the books are in order: a woken probe may
        // start the next connection at once.
        void wakeFinished()
        {
            std::vector<std::coroutine_handle<>> woken;
            woken.swap(_finished);
            armTimer();
            for (const std::coroutine_handle<> handle : woken)
                handle.resume();
        }

        // The timer waits for the earliest deadline; it is set again only when that changed.
        void armTimer()
        {
            if (_deadlines.empty()) {
                _timer.stop();
                _armedFor.reset();
                return;
            }
            const Clock::time_point earliest = _deadlines.begin()->first;
            if (_armedFor == earliest && _timer.isActive())
                return;
            _armedFor = earliest;
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now());
            _timer.start(std::max(wait, std::chrono::milliseconds(0)));
        }

        SocketReadiness *_readiness = nullptr;
        QTimer _timer;
        std::unordered_map<int, Pending *> _pending;
        std::multimap<Clock::time_point, Pending *> _deadlines;
        std::vector<std::coroutine_handle<>> _finished;
        std::optional<Clock::time_point> _armedFor;
    };

    struct Wait {
        Pending *pending;
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> handle) { pending->waiter = handle; }
        void await_resume() const { }
    };

} // namespace

QCoro::Task<Result> connect(QHostAddress address, quint16 port, Clock::time_point deadline)
{
    Pending pending;
    Stage *stage = Stage::instance();
    if (!stage) {
        pending.result.error = ENOTSUP;
        co_return pending.result;
    }
    if (stage->start(&pending, address, port, deadline))
        co_await Wait { &pending };
    co_return pending.result;
}

int inFlight()
{
    const Stage *stage = Stage::instance();
    return stage ? stage->inFlight() : 0;
}

} // namespace ConnectStage
