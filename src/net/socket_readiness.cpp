/*
 * Reports socket readiness to one handler through one of two interchangeable backends, chosen once
 * in the constructor. A backend turns a system event into a descriptor and a set of flags and
 * passes them to the dispatch function, which calls the handler; the after-batch callback follows.
 * With per-socket notifiers that is after each event, with epoll after a whole collected batch.
 */
#include "net/socket_readiness.h"

#include <QSocketNotifier>

#include <cerrno>
#include <unordered_map>

#ifdef Q_OS_LINUX
#include <sys/epoll.h>
#include <unistd.h>
#endif

class SocketReadiness::Backend
{
public:
    virtual ~Backend() = default;
    virtual bool watch(int fd, int interest) = 0;
    virtual bool watchNew(int fd, int interest) { return watch(fd, interest); }
    // By default this is a plain stop, made while the descriptor is still open, so that no
    // notifier is left on a closed one.
    virtual void forgetClosing(int fd) { watch(fd, SocketReadiness::None); }
};

namespace
{

// Most events one wake-up handles; more wait for the next turn of the loop, so timers and
// other sockets get their turn however busy the peers are.
constexpr int batch = 256;

// One read and one write notifier per socket.
class NotifierBackend final : public SocketReadiness::Backend
{
public:
    NotifierBackend(QObject *owner, std::function<void(int, int)> dispatch)
        : _owner(owner)
        , _dispatch(std::move(dispatch))
    {
    }

    ~NotifierBackend() override
    {
        // The notifiers are also children of the owner, but the backend is destroyed before the
        // owner's QObject base deletes its children, so each is deleted once.
        for (auto &[fd, pair] : _notifiers) {
            delete pair.read;
            delete pair.write;
        }
    }

    bool watch(int fd, int interest) override
    {
        auto found = _notifiers.find(fd);
        if (interest == SocketReadiness::None) {
            if (found != _notifiers.end()) {
                // The notifiers may be the ones whose signal is being handled now.
                found->second.read->setEnabled(false);
                found->second.write->setEnabled(false);
                found->second.read->deleteLater();
                found->second.write->deleteLater();
                // Erased at once although deletion is deferred: if the system reuses the
                // descriptor number, the next watch builds a fresh pair.
                _notifiers.erase(found);
            }
            return true;
        }
        if (found == _notifiers.end()) {
            Pair pair { new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, _owner),
                new QSocketNotifier(qintptr(fd), QSocketNotifier::Write, _owner) };
            QObject::connect(pair.read, &QSocketNotifier::activated, _owner,
                [this, fd] { _dispatch(fd, SocketReadiness::Readable); });
            QObject::connect(pair.write, &QSocketNotifier::activated, _owner,
                [this, fd] { _dispatch(fd, SocketReadiness::Writable); });
            found = _notifiers.emplace(fd, pair).first;
        }
        // Both notifiers stay in place and are only switched, so changing the interest creates no
        // objects.
        found->second.read->setEnabled(interest & SocketReadiness::Read);
        found->second.write->setEnabled(interest & SocketReadiness::Write);
        return true;
    }

private:
    struct Pair {
        QSocketNotifier *read;
        QSocketNotifier *write;
    };
    QObject *_owner;
    std::function<void(int, int)> _dispatch;
    std::unordered_map<int, Pair> _notifiers;
};

#ifdef Q_OS_LINUX
// Every socket in one epoll set; the set's descriptor is what the event loop watches.
class EpollBackend final : public SocketReadiness::Backend
{
public:
    EpollBackend(QObject *owner, std::function<void(int, int)> dispatch, std::function<void()> afterBatch)
        : _epoll(::epoll_create1(EPOLL_CLOEXEC))
        , _dispatch(std::move(dispatch))
        , _afterBatch(std::move(afterBatch))
    {
        _notifier = new QSocketNotifier(qintptr(_epoll), QSocketNotifier::Read, owner);
        QObject::connect(_notifier, &QSocketNotifier::activated, owner, [this] { collect(); });
    }

    ~EpollBackend() override
    {
        // The notifier goes before the descriptor it watches is closed.
        delete _notifier;
        ::close(_epoll);
    }

    bool watch(int fd, int interest) override
    {
        if (interest == SocketReadiness::None) {
            ::epoll_ctl(_epoll, EPOLL_CTL_DEL, fd, nullptr); // fails harmlessly for a closed socket
            return true;
        }
        epoll_event event {};
        event.events = ((interest & SocketReadiness::Read) ? EPOLLIN : 0u)
            | ((interest & SocketReadiness::Write) ? EPOLLOUT : 0u);
        event.data.fd = fd;
        // Tries to modify first, as the socket is usually in the set already; for one that is not,
        // this fails and the add follows. On failure errno is the add's.
        if (::epoll_ctl(_epoll, EPOLL_CTL_MOD, fd, &event) == 0)
            return true;
        return ::epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event) == 0;
    }

    bool watchNew(int fd, int interest) override
    {
        epoll_event event {};
        event.events = ((interest & SocketReadiness::Read) ? EPOLLIN : 0u)
            | ((interest & SocketReadiness::Write) ? EPOLLOUT : 0u);
        event.data.fd = fd;
        if (::epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &event) == 0)
            return true;
        // Only an already watched socket falls back to watch(); any other error keeps the errno of
        // the add.
        return errno == EEXIST && watch(fd, interest);
    }

    // The socket's only descriptor is closed next, which takes it out of the set.
    void forgetClosing(int) override { }

private:
    void collect()
    {
        epoll_event events[batch];
        // A zero timeout never blocks the event loop. Sockets left over keep the set readable, so
        // the notifier fires again: 600 ready sockets take wake-ups of 256, 256 and 88. On failure
        // the count is -1 and the loop is skipped.
        const int count = ::epoll_wait(_epoll, events, batch, 0);
        for (int i = 0; i < count; ++i) {
            const quint32 happened = events[i].events;
            int flags = 0;
            // A hang-up counts as readable, so the handler learns of it by reading. Flags combine
            // into one call: EPOLLIN with EPOLLERR gives 1 | 4 = 5.
            if (happened & (EPOLLIN | EPOLLHUP | EPOLLRDHUP))
                flags |= SocketReadiness::Readable;
            if (happened & EPOLLOUT)
                flags |= SocketReadiness::Writable;
            if (happened & EPOLLERR)
                flags |= SocketReadiness::Failed;
            _dispatch(events[i].data.fd, flags);
        }
        _afterBatch();
    }

    int _epoll;
    QSocketNotifier *_notifier = nullptr;
    std::function<void(int, int)> _dispatch;
    std::function<void()> _afterBatch;
};
#endif

} // namespace

SocketReadiness::SocketReadiness(Handler handler, bool portable, QObject *parent)
    : QObject(parent)
{
#ifdef Q_OS_LINUX
    const bool perSocket = portable;
#else
    const bool perSocket = true;
#endif
    // The epoll set calls the batch's end itself; each notifier is a batch of one.
    auto dispatch = [this, perSocket, handler = std::move(handler)](int fd, int events) {
        handler(fd, events);
        // Looked up at each call, because setAfterBatch can only run after this constructor has
        // built the function.
        if (perSocket && _afterBatch)
            _afterBatch();
    };
#ifdef Q_OS_LINUX
    if (!portable) {
        _backend = std::make_unique<EpollBackend>(this, std::move(dispatch), [this] {
            if (_afterBatch)
                _afterBatch();
        });
        return;
    }
#else
    Q_UNUSED(portable)
#endif
    _backend = std::make_unique<NotifierBackend>(this, std::move(dispatch));
}

// Defined here because unique_ptr needs the complete Backend type to delete it, and the header
// only declares that type.
SocketReadiness::~SocketReadiness() = default;

bool SocketReadiness::watch(int fd, int interest)
{
    return _backend->watch(fd, interest);
}

bool SocketReadiness::watchNew(int fd, int interest)
{
    return _backend->watchNew(fd, interest);
}

void SocketReadiness::forgetClosing(int fd)
{
    _backend->forgetClosing(fd);
}
