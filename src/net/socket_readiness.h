#pragma once

#include <QObject>

#include <functional>
#include <memory>

// Tells when sockets can be read or written, on the application's event loop. The one
// piece of the miner HTTP engine that differs between platforms: on Linux every watched
// socket sits in one epoll set under a single socket notifier, so a wake-up costs the
// sockets that are ready, not every socket watched; elsewhere each socket gets its own
// notifiers. Either way a wake-up reports a bounded batch and returns to the loop.
class SocketReadiness final : public QObject
{
public:
    enum Interest { None = 0, Read = 1, Write = 2 };
    enum Event { Readable = 1, Writable = 2, Failed = 4 };
    using Handler = std::function<void(int fd, int events)>;

    // `portable` picks the per-socket notifiers on every platform.
    explicit SocketReadiness(Handler handler, bool portable = false, QObject *parent = nullptr);
    ~SocketReadiness() override;

    // Watches `fd` for `interest` (a combination of Read and Write); None stops watching.
    // False, with errno set, when the system refused to watch it (the epoll set's watch limit,
    // no memory): this machine's shortage, which the caller reports as such.
    bool watch(int fd, int interest);
    // Watches a socket that is not watched yet (on Linux one system call instead of two).
    bool watchNew(int fd, int interest);
    // Stops watching a socket that the caller closes right away: closing the only descriptor
    // of a socket takes it out of an epoll set, so on Linux this costs no system call.
    void forgetClosing(int fd);
    // Called after every batch of events has been handled.
    void setAfterBatch(std::function<void()> afterBatch) { _afterBatch = std::move(afterBatch); }

    class Backend;

private:
    std::unique_ptr<Backend> _backend;
    std::function<void()> _afterBatch;
};
