/*
 * Sends plain HTTP GET probes and hands each result to the coroutine that asked. On Linux, get()
 * has one shared engine start a non-blocking connection, then suspends; socket events feed the
 * answer parser, or a deadline expires, and the waiter resumes with its response filled. Other
 * URLs, redirected probes and other platforms go through MinerHttp. The engine's state has no
 * locks, so every caller must run in the engine's thread, whose event loop drives both the
 * notifier and the timer.
 */
#include "net/probe_http.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>

#ifdef Q_OS_LINUX
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <netinet/in.h>
#include <queue>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#endif

namespace ProbeHttp
{

namespace
{

    using Response = MinerHttp::Response;

#ifdef Q_OS_LINUX

    using Clock = std::chrono::steady_clock;
    // Bounds what is buffered while the end of a header section, or of a line in chunked framing,
    // has not been found. Without it a peer that never sends the end would grow the buffer until
    // the deadline.
    constexpr qsizetype maxHeaderBytes = 64 * 1024;

    // Errors that come from this machine's own limits (descriptors, buffers, memory, ports) and
    // say nothing about whether the target exists. They travel in localShortage, so a caller can
    // tell them from a refused or unreachable address.
    bool isLocalShortage(int error)
    {
        return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EADDRNOTAVAIL
            || error == EAGAIN;
    }

    QString systemErrorText(int error)
    {
        return QString::fromLocal8Bit(std::strerror(error));
    }

    // Reads one HTTP/1.1 answer as its bytes arrive.
    class AnswerParser
    {
    public:
        // Moves forward only, from Headers through Body to Done, or to Failed from either of the
        // first two. Once Done or Failed is reached, advance() no longer reads what arrives.
        enum class State { Headers, Body, Done, Failed };

        explicit AnswerParser(qint64 maxBody)
            : _maxBody(maxBody)
        {
        }

        State state() const { return _state; }
        bool tooLarge() const { return _tooLarge; }
        const QString &failure() const { return _failure; }
        int status() const { return _status; }
        const QList<QPair<QByteArray, QByteArray>> &headers() const { return _headers; }
        QByteArray takeBody() { return std::move(_body); }

        // Accepts any split of the stream: bytes collect in _in and are consumed as far as they
        // form complete pieces. The caller checks state() after each call, because an answer can
        // complete or fail in the middle of a read.
        void feed(const char *data, qsizetype size)
        {
            _in.append(data, size);
            advance();
        }

        // The peer closed the connection.
        void end()
        {
            // A close is the regular end only when no length was announced. With a Content-Length
            // or chunks still outstanding, or with headers incomplete, it means a truncated
            // answer.
            if (_state == State::Body && _framing == Framing::UntilClose) {
                _state = State::Done;
            } else if (_state != State::Done && _state != State::Failed) {
                fail(QStringLiteral("Connection closed before the whole answer arrived"));
            }
        }

    private:
        // How the end of the body is recognised: a byte count, a zero-size chunk, the peer's
        // close, or no body at all.
        enum class Framing { Length, Chunked, UntilClose, None };

        void fail(const QString &why)
        {
            _state = State::Failed;
            _failure = why;
        }

        void advance()
        {
            // Loops because one read can hold several parts: after an interim answer the real
            // headers may already be buffered, and after the headers the first body bytes.
            // Stopping after the headers would leave those bytes unread until more arrive, which
            // may never happen.
            while (true) {
                if (_state == State::Headers) {
                    if (!readHeaders())
                        return;
                } else if (_state == State::Body) {
                    readBody();
                    return;
                } else {
                    return;
                }
            }
        }

        // Returns true when a header section was consumed and advance() should go on, false when
        // more bytes are needed or the parser has failed.
        bool readHeaders()
        {
            const qsizetype end = _in.indexOf("\r\n\r\n");
            if (end < 0) {
                if (_in.size() > maxHeaderBytes)
                    fail(QStringLiteral("Header section too large"));
                return false;
            }
            // Splitting at the line feed leaves a carriage return on the lines, which the trimming
            // below removes.
            const QList<QByteArray> lines = _in.left(end).split('\n');
            _in.remove(0, end + 4);
            const QByteArray statusLine = lines.value(0).trimmed();
            const QList<QByteArray> parts = statusLine.split(' ');
            bool ok = false;
            // "HTTP/1.1 200 OK" splits into three parts and gives 200. The reason phrase is not
            // needed, so two parts are enough.
            const int status = parts.size() >= 2 ? parts.at(1).toInt(&ok) : 0;
            if (!statusLine.startsWith("HTTP/1.") || !ok || status < 100 || status > 999) {
                fail(QStringLiteral("Not an HTTP answer"));
                return false;
            }
            _headers.clear();
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                const qsizetype colon = line.indexOf(':');
                // Skips a line without a colon or with an empty name, rather than rejecting the
                // whole answer for it.
                if (colon <= 0)
                    continue;
                _headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
            }
            // The state stays Headers, so advance() parses the next section, and clearing _headers
            // above keeps interim headers out of the final answer.
            if (status >= 100 && status < 200) // an interim answer; the real one follows
                return true;
            _status = status;
            _framing = Framing::UntilClose;
            for (const auto &[name, value] : _headers) {
                if (name.compare("transfer-encoding", Qt::CaseInsensitive) == 0
                    && value.toLower().contains("chunked")) {
                    _framing = Framing::Chunked;
                } else if (name.compare("content-length", Qt::CaseInsensitive) == 0 && _framing != Framing::Chunked) {
                    bool valid = false;
                    _remaining = value.toLongLong(&valid);
                    if (!valid || _remaining < 0) {
                        fail(QStringLiteral("Invalid Content-Length"));
                        return false;
                    }
                    _framing = Framing::Length;
                }
            }
            // Must follow the header loop, since it overrides the framing found there: a 304 may
            // announce the length of a body that it does not carry, and waiting for that body
            // would end in a failure.
            if (status == 204 || status == 304)
                _framing = Framing::None;
            // Refuses an oversized answer on its announced length, before any of the body is
            // stored. A length equal to _maxBody still passes.
            if (_framing == Framing::Length && _remaining > _maxBody) {
                tooBig();
                return false;
            }
            // An answer without body bytes is complete here. With Content-Length 0 there is
            // nothing further to wait for, so the probe can end without the peer's close.
            _state = _framing == Framing::None || (_framing == Framing::Length && _remaining == 0) ? State::Done
                                                                                                   : State::Body;
            return true;
        }

        void tooBig()
        {
            _tooLarge = true;
            fail(QStringLiteral("Answer larger than %1 bytes").arg(_maxBody));
        }

        // Checks before storing, so _body never exceeds _maxBody. With a limit of 100 and 90 bytes
        // held, 20 more fail the answer and the 90 stay as they were. After false the parser is in
        // Failed and the caller must stop.
        bool append(const QByteArray &bytes)
        {
            if (_body.size() + bytes.size() > _maxBody) {
                tooBig();
                return false;
            }
            _body.append(bytes);
            return true;
        }

        void readBody()
        {
            switch (_framing) {
            // Everything received is body, and the state stays Body: only end() can complete this
            // framing.
            case Framing::UntilClose:
                if (append(_in))
                    _in.clear();
                return;
            case Framing::Length: {
                // Takes no more than is still owed. With 10 bytes announced, reads of 4 and 8
                // bytes take 4 and then 6; the last 2 stay in _in and are ignored.
                const qsizetype take = qsizetype(std::min<qint64>(_remaining, _in.size()));
                if (!append(_in.left(take)))
                    return;
                _in.remove(0, take);
                _remaining -= take;
                if (_remaining == 0)
                    _state = State::Done;
                return;
            }
            case Framing::Chunked:
                readChunks();
                return;
            case Framing::None:
                _state = State::Done;
                return;
            }
        }

        // Consumes as many whole pieces as _in holds and returns when one is incomplete, keeping
        // its place in _remaining and _inTrailers. For "5\r\nhello\r\n0\r\n\r\n", _remaining goes
        // 5, -1, 0; then the zero size turns on _inTrailers and the empty line ends the body.
        void readChunks()
        {
            while (_state == State::Body) {
                if (_remaining > 0) { // inside a chunk's data
                    const qsizetype take = qsizetype(std::min<qint64>(_remaining, _in.size()));
                    if (take == 0 || !append(_in.left(take)))
                        return;
                    _in.remove(0, take);
                    _remaining -= take;
                    if (_remaining == 0)
                        _remaining = -1; // its CRLF is next
                    continue;
                }
                const qsizetype eol = _in.indexOf("\r\n");
                // An incomplete line stays in _in, and the next feed() searches it again from its
                // start.
                if (eol < 0) {
                    if (_in.size() > maxHeaderBytes)
                        fail(QStringLiteral("Invalid chunk"));
                    return;
                }
                const QByteArray line = _in.left(eol);
                _in.remove(0, eol + 2);
                if (_remaining == -1) { // the CRLF after a chunk's data
                    if (!line.isEmpty()) {
                        fail(QStringLiteral("Invalid chunk"));
                        return;
                    }
                    _remaining = 0;
                    continue;
                }
                // Trailer fields are dropped; only the empty line that closes them matters.
                if (_inTrailers) {
                    if (line.isEmpty())
                        _state = State::Done;
                    continue;
                }
                bool ok = false;
                // The size is hexadecimal and may be followed by extensions after a semicolon:
                // "1a;x=1" gives 26.
                const qint64 size = line.split(';').value(0).trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0) {
                    fail(QStringLiteral("Invalid chunk"));
                    return;
                }
                if (size == 0)
                    _inTrailers = true;
                else if (_body.size() + size > _maxBody)
                    tooBig();
                else
                    _remaining = size;
            }
        }

        qint64 _maxBody;
        State _state = State::Headers;
        Framing _framing = Framing::UntilClose;
        QByteArray _in;
        QByteArray _body;
        // With Length framing, the body bytes still owed. With Chunked, a positive value counts
        // the data left in the current chunk, -1 means the line end after that data is awaited,
        // and 0 means a size line or a trailer comes next.
        qint64 _remaining = 0;
        bool _inTrailers = false;
        bool _tooLarge = false;
        int _status = 0;
        QList<QPair<QByteArray, QByteArray>> _headers;
        QString _failure;
    };

    // Every probe of the process in flight: one epoll set, one notifier, one timer for the
    // earliest limit.
    class Engine final : public QObject
    {
    public:
        // One connection from connect() to its result. `limit` is kept only for the timeout text,
        // since the deadline itself is in _deadlines. `response` belongs to the caller and must
        // stay at its address until the waiter is resumed.
        struct Probe {
            int fd = -1;
            bool connected = false;
            QByteArray request;
            qsizetype written = 0;
            AnswerParser parser;
            std::chrono::milliseconds limit { 0 };
            std::coroutine_handle<> waiter;
            Response *response = nullptr;
        };

        // The application object owns the engine. QPointer turns null when that object deletes it,
        // so a later call makes a new engine if an application exists then, and returns null
        // otherwise.
        static Engine *instance()
        {
            static QPointer<Engine> engine;
            if (!engine && QCoreApplication::instance())
                engine = new Engine(QCoreApplication::instance());
            return engine;
        }

        int inFlight() const { return int(_probes.size()); }

        // Starts a probe. Returns 0 when it ended at once (`*response` filled), otherwise the key
        // to wait on.
        quint64 start(const QHostAddress &address, const QUrl &url, std::chrono::milliseconds limit, qint64 maxBody,
            Response *response)
        {
            sockaddr_storage storage {};
            socklen_t length = 0;
            // The URL supplies the port, the Host header and the path; the connection itself goes
            // to `address`, so no name is looked up.
            const quint16 port = quint16(url.port(80));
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
                std::memcpy(&in6->sin6_addr, bytes.c, 16);
                length = sizeof(sockaddr_in6);
            }
            const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                failAtOnce(response, errno);
                return 0;
            }
            // EINPROGRESS is the usual outcome for a non-blocking connect. A connect that succeeds
            // at once takes the same path, as epoll then reports the socket writable.
            if (::connect(fd, reinterpret_cast<const sockaddr *>(&storage), length) != 0 && errno != EINPROGRESS) {
                const int error = errno; // EAGAIN here: no local port left for this destination
                ::close(fd);
                failAtOnce(response, error);
                return 0;
            }
            // Keys start at 1, which leaves 0 free to mean "ended at once". Unlike descriptors,
            // which the system hands out again after close, keys are not reused, so a late event
            // or an old deadline cannot hit a newer probe.
            const quint64 key = ++_nextKey;
            epoll_event event {};
            event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
            event.data.u64 = key;
            if (::epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
                const int error = errno;
                ::close(fd);
                failAtOnce(response, error);
                return 0;
            }
            QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
            if (address.protocol() == QAbstractSocket::IPv6Protocol)
                host = '[' + host + ']';
            if (port != 80)
                host += ':' + QByteArray::number(port);
            const QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
            // One request per connection: "Connection: close" asks the peer to close afterwards,
            // which also ends an answer that announces no length.
            QByteArray request = "GET " + (path.isEmpty() ? QByteArray("/") : path) + " HTTP/1.1\r\nHost: " + host
                + "\r\nConnection: close\r\n\r\n";
            _probes.emplace(
                key, Probe { fd, false, std::move(request), 0, AnswerParser(maxBody), limit, {}, response });
            _deadlines.push({ Clock::now() + limit, key });
            armTimer();
            return key;
        }

        // Must follow start() before control returns to the event loop; otherwise the probe could
        // end with no waiter recorded, and at() would throw for the erased key.
        void wait(quint64 key, std::coroutine_handle<> waiter) { _probes.at(key).waiter = waiter; }

    private:
        explicit Engine(QObject *parent)
            : QObject(parent)
            , _epoll(::epoll_create1(EPOLL_CLOEXEC))
        {
            // An epoll descriptor is itself readable while any socket in its set has events, so a
            // single notifier serves all probes.
            _notifier = new QSocketNotifier(qintptr(_epoll), QSocketNotifier::Read, this);
            connect(_notifier, &QSocketNotifier::activated, this, &Engine::collect);
            _timer.setSingleShot(true);
            _timer.setTimerType(Qt::PreciseTimer);
            connect(&_timer, &QTimer::timeout, this, &Engine::expire);
        }

        ~Engine() override
        {
            for (auto &[key, probe] : _probes)
                ::close(probe.fd);
            ::close(_epoll);
        }

        static void failAtOnce(Response *response, int error)
        {
            response->outcome = Response::Outcome::Failed;
            response->errorText = systemErrorText(error);
            response->localShortage = isLocalShortage(error);
        }

        // Drains the ready events without blocking. A full batch of 1024 may mean more are
        // waiting, so it asks again; a shorter batch, or an error's -1, ends the loop.
        void collect()
        {
            epoll_event events[1024];
            while (true) {
                const int count = ::epoll_wait(_epoll, events, 1024, 0);
                for (int i = 0; i < count; ++i) {
                    const auto found = _probes.find(events[i].data.u64);
                    if (found != _probes.end())
                        service(found, events[i].events);
                }
                if (count < 1024)
                    break;
            }
            resumeFinished();
        }

        // Moves one probe on as far as its socket allows: connect, send, receive. end() erases the
        // entry, so `found` and `probe` are dangling after it and every call to it here is
        // followed by a return.
        void service(std::unordered_map<quint64, Probe>::iterator found, quint32 events)
        {
            Probe &probe = found->second;
            if (!probe.connected) {
                // A failed connect also wakes the socket, so SO_ERROR tells success from failure.
                // Reading it gives the reason, such as a refused connection.
                int error = 0;
                socklen_t size = sizeof(error);
                ::getsockopt(probe.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                if (error != 0) {
                    end(found, Response::Outcome::Failed, systemErrorText(error), isLocalShortage(error));
                    return;
                }
                if (!(events & (EPOLLOUT | EPOLLIN)))
                    return;
                probe.connected = true;
            }
            if (probe.written < probe.request.size()) {
                // MSG_NOSIGNAL turns a write to a closed connection into an error; by default it
                // would raise SIGPIPE, which ends the process. A partial send is continued at the
                // next writable event.
                const ssize_t sent = ::send(probe.fd, probe.request.constData() + probe.written,
                    size_t(probe.request.size() - probe.written), MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                    end(found, Response::Outcome::Failed, systemErrorText(errno), false);
                    return;
                }
                if (sent > 0)
                    probe.written += sent;
                if (probe.written == probe.request.size()) {
                    // Stops watching for writability once the request is out. The set is
                    // level-triggered and an idle socket is nearly always writable, so the
                    // notifier would otherwise fire without pause.
                    epoll_event event {};
                    event.events = EPOLLIN | EPOLLRDHUP;
                    event.data.u64 = found->first;
                    ::epoll_ctl(_epoll, EPOLL_CTL_MOD, probe.fd, &event);
                }
            }
            if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                return;
            char buffer[16384];
            while (true) {
                const ssize_t got = ::recv(probe.fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    probe.parser.feed(buffer, qsizetype(got));
                } else if (got == 0) {
                    probe.parser.end();
                } else if (errno == EAGAIN || errno == EINTR) {
                    // Nothing more to read for now. Level-triggered epoll reports the socket again
                    // when there is, so no state needs saving here.
                    return;
                } else {
                    end(found, Response::Outcome::Failed, systemErrorText(errno), false);
                    return;
                }
                switch (probe.parser.state()) {
                case AnswerParser::State::Done:
                    end(found, Response::Outcome::Answered, {}, false);
                    return;
                case AnswerParser::State::Failed:
                    end(found, probe.parser.tooLarge() ? Response::Outcome::TooLarge : Response::Outcome::Failed,
                        probe.parser.failure(), false);
                    return;
                default:
                    if (got == 0)
                        return;
                }
            }
        }

        void expire()
        {
            const Clock::time_point now = Clock::now();
            // Deadlines of probes that ended earlier are still queued; their keys are no longer in
            // _probes, so they are dropped without effect.
            while (!_deadlines.empty() && _deadlines.top().first <= now) {
                const quint64 key = _deadlines.top().second;
                _deadlines.pop();
                const auto found = _probes.find(key);
                if (found != _probes.end())
                    end(found, Response::Outcome::TimedOut,
                        QStringLiteral("No answer within %1 ms").arg(found->second.limit.count()), false);
            }
            armTimer();
            resumeFinished();
        }

        // The one place where a started probe finishes. `why` may refer to text inside the probe's
        // parser, so it must be copied into the response before the erase. The waiter is only
        // queued: the caller runs resumeFinished() once it no longer holds iterators.
        void end(std::unordered_map<quint64, Probe>::iterator found, Response::Outcome outcome, const QString &why,
            bool localShortage)
        {
            Probe &probe = found->second;
            Response &response = *probe.response;
            response.outcome = outcome;
            response.errorText = why;
            response.localShortage = localShortage;
            if (outcome == Response::Outcome::Answered) {
                response.status = probe.parser.status();
                response.headers = probe.parser.headers();
                response.body = probe.parser.takeBody();
            }
            ::close(probe.fd); // also leaves the epoll set: the descriptor is never duplicated
            _finished.push_back(probe.waiter);
            _probes.erase(found);
        }

        // Waiters run after the engine's bookkeeping is done: a resumed probe may start another.
        void resumeFinished()
        {
            // Swapping first keeps the loop valid if a resumed coroutine leads to more entries in
            // _finished.
            std::vector<std::coroutine_handle<>> finished;
            finished.swap(_finished);
            for (const std::coroutine_handle<> handle : finished) {
                if (handle)
                    handle.resume();
            }
        }

        // Aims the single timer at the earliest deadline of a probe still in flight, first
        // discarding entries on top whose probes have ended. Runs after every start and every
        // expiry; a probe that ends early leaves the timer as it is, which costs at most one idle
        // wake-up.
        void armTimer()
        {
            while (!_deadlines.empty() && !_probes.contains(_deadlines.top().second))
                _deadlines.pop();
            if (_deadlines.empty()) {
                _timer.stop();
                return;
            }
            const Clock::time_point next = _deadlines.top().first;
            // Restarts the timer only when the earliest deadline has changed or it is not running,
            // so starting many probes with later deadlines leaves it alone.
            if (!_timer.isActive() || _armedFor != next) {
                _armedFor = next;
                // Rounds up: with 2.3 ms left it waits 3 ms. Rounding down would wake it before
                // the deadline, find nothing due and re-arm at 0 ms over and over. A deadline
                // already past gives a negative wait, hence the floor of 0.
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
                _timer.start(std::max(wait, std::chrono::milliseconds(0)));
            }
        }

        using Deadline = std::pair<Clock::time_point, quint64>;
        int _epoll;
        QSocketNotifier *_notifier = nullptr;
        QTimer _timer;
        Clock::time_point _armedFor;
        quint64 _nextKey = 0;
        std::unordered_map<quint64, Probe> _probes;
        std::vector<std::coroutine_handle<>> _finished;
        // std::greater puts the earliest deadline on top. Entries are not removed when their probe
        // ends, as the queue can only drop its top.
        std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> _deadlines;
    };

    struct EngineWait {
        Engine *engine;
        quint64 key;
    };

    // Always suspends, because a nonzero key means the probe is still in flight. Nothing is
    // returned on resumption: the engine has already written the result through the Response
    // pointer given to start().
    struct EngineAwaiter {
        EngineWait wait;
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> handle) { wait.engine->wait(wait.key, handle); }
        void await_resume() const { }
    };

#endif

    // A redirect status without a Location header leads nowhere, so such an answer is returned as
    // it is.
    bool isRedirect(const Response &response)
    {
        return response.answered()
            && (response.status == 301 || response.status == 302 || response.status == 303 || response.status == 307
                || response.status == 308)
            && !response.header("location").isEmpty();
    }

} // namespace

int inFlight()
{
#ifdef Q_OS_LINUX
    if (Engine *engine = Engine::instance())
        return engine->inFlight();
#endif
    return 0;
}

} // namespace ProbeHttp

#ifdef Q_OS_LINUX
// QCoro finds the awaiter for a type through this specialisation. It must be declared before
// get(), whose co_await uses it.
template <> struct QCoro::detail::awaiter_type<ProbeHttp::EngineWait> {
    using type = ProbeHttp::EngineAwaiter;
};
#endif

namespace ProbeHttp
{

// `limit` covers the whole call, redirect included. `response` lives in the coroutine's frame,
// which keeps its address stable while the engine fills it.
QCoro::Task<MinerHttp::Response> get(QHostAddress address, QUrl url, std::chrono::milliseconds limit, qint64 maxBody)
{
    QElapsedTimer clock;
    clock.start();
    Response response;
    response.finalUrl = url;
#ifdef Q_OS_LINUX
    Engine *engine = Engine::instance();
    if (engine && url.scheme() == u"http" && !address.isNull()) {
        // Key 0 means the response is already filled with a failure, so there is nothing to wait
        // for.
        if (const quint64 key = engine->start(address, url, limit, maxBody, &response); key != 0)
            co_await EngineWait { engine, key };
        if (!isRedirect(response))
            co_return response;
        // The engine does not follow redirects, so MinerHttp requests the original URL again with
        // the time left: with a limit of 2000 ms and a redirect after 300 ms, it gets 1700 ms.
        const auto remaining = limit - std::chrono::milliseconds(clock.elapsed());
        if (remaining <= std::chrono::milliseconds(0)) {
            // Starts from an empty response, so the redirect's status, headers and body do not
            // show up in a timeout result.
            response = Response();
            response.outcome = Response::Outcome::TimedOut;
            response.errorText = QStringLiteral("No answer within %1 ms").arg(limit.count());
            co_return response;
        }
        co_return co_await MinerHttp::get(MinerHttp::request(url), remaining, maxBody);
    }
#endif
    co_return co_await MinerHttp::get(MinerHttp::request(url), limit, maxBody);
}

} // namespace ProbeHttp
