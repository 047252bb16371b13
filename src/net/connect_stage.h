#pragma once

#include <QHostAddress>

#include <QCoroTask>

#include <chrono>
#include <coroutine>

// The TCP connection of a probe, made before the HTTP engine takes it over. Most addresses
// of a scan refuse or never answer; a plain non-blocking connect costs a fraction of a whole
// HTTP transfer, so only hosts that accept a connection go on to the engine. The sockets are
// made, watched and closed on a thread of their own: at scan scale that kernel work is most
// of a scan's cost, and there it runs beside the event loop's HTTP work instead of before it.
// Only the decision comes back to the event loop, where the waiter is resumed.
namespace ConnectStage
{

using Clock = std::chrono::steady_clock;

struct Result {
    int fd = -1; // a connected socket (non-blocking, close-on-exec), owned by the caller
    int error = 0; // errno of the failure: ECONNREFUSED, EHOSTUNREACH, EMFILE, ...
    bool timedOut = false; // the deadline passed first
    bool connected() const { return fd >= 0; }
};

// One connection, awaited in place: `co_await Connect(address, port, deadline)` gives the
// Result. The stage keeps no allocation and no coroutine of its own per connection, so an
// address that refuses or stays silent costs its socket and little more. Never throws.
class Connect final
{
public:
    Connect(const QHostAddress &address, quint16 port, Clock::time_point deadline);
    ~Connect();
    // Movable before it is awaited (the coroutine takes it over), never once started.
    Connect(Connect &&before) noexcept
        : _address(before._address)
        , _port(before._port)
        , _deadline(before._deadline)
    {
    }
    Connect(const Connect &) = delete;
    Connect &operator=(const Connect &) = delete;

    bool await_ready();
    void await_suspend(std::coroutine_handle<> waiter) { _waiter = waiter; }
    Result await_resume() const { return _result; }

private:
    friend class Stage;

    QHostAddress _address;
    quint16 _port;
    Clock::time_point _deadline;
    Result _result;
    quint64 _ticket = 0; // the stage's number for it while it waits; 0 otherwise
    bool _queued = false; // decided, its waiter not woken yet
    std::coroutine_handle<> _waiter;
};

// Connects to `address`:`port`, giving up at `deadline`. Never throws.
QCoro::Task<Result> connect(QHostAddress address, quint16 port, Clock::time_point deadline);

// Connections being made now.
int inFlight();

} // namespace ConnectStage
