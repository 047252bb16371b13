#include "net/connect_stage.h"

#include "net/engine_socket.h"
#include "net/socket_readiness.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ConnectStage
{

namespace
{

// A connection asked of the thread (or, with `cancel`, one no longer wanted).
struct Request {
    quint64 ticket = 0;
    bool cancel = false;
    sockaddr_storage address {};
    socklen_t length = 0;
    Clock::time_point deadline;
};

struct Decision {
    quint64 ticket = 0;
    Result result;
};

// Items handed from one thread to the other. A push that finds the box not yet announced
// says so: the pusher then wakes the other side once for everything that gathers meanwhile.
template<class Item> class Mailbox
{
public:
    bool pushAll(std::vector<Item> &items)
    {
        const std::lock_guard lock(_mutex);
        if (_items.empty())
            _items.swap(items);
        else
            _items.insert(_items.end(), items.begin(), items.end());
        items.clear();
        return !std::exchange(_announced, true);
    }

    // Everything pushed so far, in order; `spare` (emptied) becomes the box's next buffer.
    std::vector<Item> takeAll(std::vector<Item> &&spare = {})
    {
        spare.clear();
        const std::lock_guard lock(_mutex);
        _announced = false;
        std::swap(spare, _items);
        return std::move(spare);
    }

private:
    std::mutex _mutex;
    std::vector<Item> _items;
    bool _announced = false;
};

// The connection thread's side: it makes the sockets, watches them and closes those that
// failed. The waiting connections sit in a table indexed by descriptor and in a list by
// deadline (probes share one time limit, so a new one goes to the end).
class Worker final : public QObject
{
public:
    Worker(Mailbox<Request> &requests, Mailbox<Decision> &decisions, std::function<void()> announce)
        : _requests(requests)
        , _decisions(decisions)
        , _announce(std::move(announce))
    {
        _readiness = new SocketReadiness(
            [this](int fd, int) { onWritable(fd); }, qEnvironmentVariableIsSet("BEXA_HTTP_PORTABLE_READINESS"), this);
        _readiness->setAfterBatch([this] { endBatch(); });
        _timer.setSingleShot(true);
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, this, [this] { onDeadlines(); });
    }

    ~Worker() override
    {
        for (int fd = _first; fd >= 0; fd = _byFd[size_t(fd)].later)
            ::close(fd);
    }

    // Takes every request that arrived (called on this thread, once per announcement).
    void takeRequests()
    {
        _taken = _requests.takeAll(std::move(_taken));
        for (const Request &request : _taken) {
            if (request.cancel)
                cancel(request.ticket);
            else
                start(request);
        }
        endBatch();
    }

private:
    struct Waiting {
        quint64 ticket = 0; // 0: the descriptor is not waiting
        Clock::time_point deadline;
        int earlier = -1;
        int later = -1;
    };

    void start(const Request &request)
    {
        Decision decision { request.ticket, {} };
        Result &result = decision.result;
        const int fd = EngineSocket::open(request.address.ss_family, SOCK_STREAM, 0, true);
        if (fd < 0) {
            result.error = errno;
        } else if (::connect(fd, reinterpret_cast<const sockaddr *>(&request.address), request.length) == 0) {
            result.fd = fd;
        } else if (errno != EINPROGRESS) {
            result.error = errno;
            ::close(fd);
        } else if (!_readiness->watchNew(fd, SocketReadiness::Write)) {
            result.error = errno; // this machine's shortage: the caller tells
            ::close(fd);
        } else {
            if (size_t(fd) >= _byFd.size())
                _byFd.resize(size_t(fd) + 1024);
            Waiting &waiting = _byFd[size_t(fd)];
            waiting.ticket = request.ticket;
            waiting.deadline = request.deadline;
            insertByDeadline(fd);
            return;
        }
        _decided.push_back(decision);
    }

    // A connection whose owner is gone: its socket closed if it still waits. One already
    // decided is closed by the stage when the decision arrives for nobody.
    void cancel(quint64 ticket)
    {
        for (int fd = _first; fd >= 0; fd = _byFd[size_t(fd)].later) {
            if (_byFd[size_t(fd)].ticket == ticket) {
                remove(fd, true);
                return;
            }
        }
    }

    void onWritable(int fd)
    {
        if (size_t(fd) >= _byFd.size() || _byFd[size_t(fd)].ticket == 0)
            return;
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
            error = errno;
        if (error == EINPROGRESS || error == EALREADY)
            return; // not decided yet
        Decision decision { _byFd[size_t(fd)].ticket, {} };
        if (error == 0)
            decision.result.fd = fd;
        else
            decision.result.error = error;
        remove(fd, error != 0);
        _decided.push_back(decision);
    }

    void onDeadlines()
    {
        const Clock::time_point now = Clock::now();
        while (_first >= 0 && _byFd[size_t(_first)].deadline <= now) {
            Decision decision { _byFd[size_t(_first)].ticket, {} };
            decision.result.timedOut = true;
            remove(_first, true);
            _decided.push_back(decision);
        }
        endBatch();
    }

    void insertByDeadline(int fd)
    {
        Waiting &waiting = _byFd[size_t(fd)];
        int before = _last;
        while (before >= 0 && _byFd[size_t(before)].deadline > waiting.deadline)
            before = _byFd[size_t(before)].earlier;
        waiting.earlier = before;
        waiting.later = before >= 0 ? _byFd[size_t(before)].later : _first;
        (waiting.later >= 0 ? _byFd[size_t(waiting.later)].earlier : _last) = fd;
        (before >= 0 ? _byFd[size_t(before)].later : _first) = fd;
    }

    // Off the books; the socket is closed when the connection failed, otherwise it goes on
    // to the engine, no longer watched here.
    void remove(int fd, bool closeSocket)
    {
        Waiting &waiting = _byFd[size_t(fd)];
        (waiting.earlier >= 0 ? _byFd[size_t(waiting.earlier)].later : _first) = waiting.later;
        (waiting.later >= 0 ? _byFd[size_t(waiting.later)].earlier : _last) = waiting.earlier;
        waiting = Waiting {};
        if (closeSocket) {
            _readiness->forgetClosing(fd);
            ::close(fd);
        } else {
            _readiness->watch(fd, SocketReadiness::None);
        }
    }

    // The decisions of a batch go to the event loop together; the timer waits for the
    // earliest deadline and is set again only when that changed.
    void endBatch()
    {
        if (!_decided.empty() && _decisions.pushAll(_decided))
            _announce();
        if (_first < 0) {
            _timer.stop();
            _armedFor.reset();
            return;
        }
        const Clock::time_point earliest = _byFd[size_t(_first)].deadline;
        if (_armedFor == earliest && _timer.isActive())
            return;
        _armedFor = earliest;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now());
        _timer.start(std::max(wait, std::chrono::milliseconds(0)));
    }

    Mailbox<Request> &_requests;
    Mailbox<Decision> &_decisions;
    std::function<void()> _announce;
    SocketReadiness *_readiness = nullptr;
    QTimer _timer;
    std::vector<Waiting> _byFd;
    int _first = -1;
    int _last = -1;
    std::vector<Request> _taken;
    std::vector<Decision> _decided;
    std::optional<Clock::time_point> _armedFor;
};

} // namespace

// The event loop's side: hands connections to the thread and resumes their waiters when
// the decisions come back. A ticket names a connection across the threads: its slot in the
// table and that slot's generation, so a decision for a connection that is gone finds nobody.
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

    // Hands the connection to the thread; its waiter is resumed from the event loop.
    void start(Connect *connection)
    {
        Request request;
        request.length = EngineSocket::socketAddress(connection->_address, connection->_port, request.address);
        request.deadline = connection->_deadline;
        request.ticket = connection->_ticket = take(connection);
        ++_count;
        send(request);
    }

    // A connection whose owner is gone before its waiter was resumed.
    void forget(Connect *connection)
    {
        if (connection->_ticket != 0) {
            release(connection->_ticket);
            --_count;
            send(Request { connection->_ticket, true, {}, 0, {} });
            connection->_ticket = 0;
        }
        if (connection->_queued) {
            for (std::vector<Connect *> *batch : _resuming)
                std::replace(batch->begin(), batch->end(), connection, static_cast<Connect *>(nullptr));
            connection->_queued = false;
            if (connection->_result.fd >= 0)
                ::close(std::exchange(connection->_result.fd, -1));
        }
    }

private:
    class Thread final : public QThread
    {
    public:
        explicit Thread(Stage *stage)
            : _stage(stage)
        {
        }

        QSemaphore ready;

    protected:
        void run() override
        {
            Worker worker(_stage->_requests, _stage->_decisions, [stage = _stage] {
                QMetaObject::invokeMethod(stage, [stage] { stage->takeDecisions(); }, Qt::QueuedConnection);
            });
            _stage->_worker = &worker;
            ready.release();
            exec();
        }

    private:
        Stage *_stage;
    };

    explicit Stage(QObject *parent)
        : QObject(parent)
        , _thread(this)
    {
        _thread.setObjectName(QStringLiteral("connections"));
        _thread.start();
        _thread.ready.acquire();
    }

    ~Stage() override
    {
        // The worker closes the sockets still waiting as the thread ends; decided ones that
        // nobody took are closed here.
        _thread.quit();
        _thread.wait();
        for (const Decision &decision : _decisions.takeAll()) {
            if (decision.result.fd >= 0)
                ::close(decision.result.fd);
        }
    }

    // Requests go to the thread together, once this turn of the event loop is over: a batch
    // of decisions frees many probe slots, and the connections that take them leave as one.
    void send(const Request &request)
    {
        _outgoing.push_back(request);
        if (_outgoing.size() == 1)
            QMetaObject::invokeMethod(this, [this] { flush(); }, Qt::QueuedConnection);
        else if (_outgoing.size() >= handOverAt)
            flush(); // and keep the thread busy meanwhile
    }

    void flush()
    {
        if (!_outgoing.empty() && _requests.pushAll(_outgoing))
            QMetaObject::invokeMethod(_worker, [worker = _worker] { worker->takeRequests(); }, Qt::QueuedConnection);
    }

    quint64 take(Connect *connection)
    {
        quint32 slot = 0;
        if (_free.empty()) {
            slot = quint32(_slots.size());
            _slots.push_back(nullptr);
            _generations.push_back(1);
        } else {
            slot = _free.back();
            _free.pop_back();
        }
        _slots[slot] = connection;
        return (quint64(_generations[slot]) << 32) | slot;
    }

    // The connection the ticket names, or null when it is gone.
    Connect *holder(quint64 ticket) const
    {
        const auto slot = quint32(ticket);
        if (slot >= _slots.size() || _generations[slot] != quint32(ticket >> 32))
            return nullptr;
        return _slots[slot];
    }

    void release(quint64 ticket)
    {
        const auto slot = quint32(ticket);
        _slots[slot] = nullptr;
        ++_generations[slot];
        _free.push_back(slot);
    }

    // Waiters are woken after the whole batch is booked: a woken probe may start the next
    // connection, or end another one of this batch, at once.
    void takeDecisions()
    {
        _arrived = _decisions.takeAll(std::move(_arrived));
        std::vector<Connect *> batch;
        batch.reserve(_arrived.size());
        for (const Decision &decision : _arrived) {
            Connect *connection = holder(decision.ticket);
            if (!connection) {
                if (decision.result.fd >= 0)
                    ::close(decision.result.fd);
                continue;
            }
            release(decision.ticket);
            --_count;
            connection->_ticket = 0;
            connection->_result = decision.result;
            connection->_queued = true;
            batch.push_back(connection);
        }
        _resuming.push_back(&batch);
        for (Connect *connection : batch) {
            if (!connection)
                continue; // ended by a waiter resumed before it
            connection->_queued = false;
            if (connection->_waiter)
                std::exchange(connection->_waiter, {}).resume();
        }
        _resuming.pop_back();
    }

    Mailbox<Request> _requests;
    Mailbox<Decision> _decisions;
    std::vector<Request> _outgoing; // not yet handed to the thread
    static constexpr size_t handOverAt = 32;
    Thread _thread;
    Worker *_worker = nullptr;
    std::vector<Connect *> _slots;
    std::vector<quint32> _generations;
    std::vector<quint32> _free;
    std::vector<Decision> _arrived;
    std::vector<std::vector<Connect *> *> _resuming; // batches being woken (a waiter may run an event loop)
    int _count = 0;
};

Connect::Connect(const QHostAddress &address, quint16 port, Clock::time_point deadline)
    : _address(address)
    , _port(port)
    , _deadline(deadline)
{
}

Connect::~Connect()
{
    if (_ticket != 0 || _queued) {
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
    stage->start(this);
    return false;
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
