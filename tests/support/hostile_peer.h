#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A misbehaving HTTP peer on 127.0.0.1. Every connection runs the peer's script in a thread
// of its own with plain blocking-free sockets, so whatever the peer sends, and however long,
// the test's event loop belongs to the client under test alone.
class HostilePeer final
{
public:
    // One accepted connection, its request head already read.
    class Connection
    {
    public:
        Connection(int fd, const std::atomic<bool> &stop)
            : _fd(fd)
            , _stop(stop)
        {
        }

        QByteArray path() const { return _path; }
        bool stopped() const { return _stop; }

        // Sends all of `bytes`; false when the client went away or the peer is stopping.
        bool send(const QByteArray &bytes)
        {
            qsizetype sent = 0;
            while (sent < bytes.size()) {
                if (_stop)
                    return false;
                pollfd ready { _fd, POLLOUT, 0 };
                if (::poll(&ready, 1, 100) <= 0)
                    continue;
                const ssize_t n
                    = ::send(_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    return false;
                if (n > 0)
                    sent += n;
            }
            return true;
        }

        // Waits `pause`; false when the peer is stopping.
        bool pause(std::chrono::milliseconds pause)
        {
            const auto until = std::chrono::steady_clock::now() + pause;
            while (std::chrono::steady_clock::now() < until) {
                if (_stop)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return !_stop;
        }

        // Ends the connection with a reset instead of an orderly close.
        void resetOnClose() { _reset = true; }

        bool readHead()
        {
            QByteArray head;
            char buffer[4096];
            while (!head.contains("\r\n\r\n")) {
                if (_stop || head.size() > 65536)
                    return false;
                pollfd ready { _fd, POLLIN, 0 };
                if (::poll(&ready, 1, 100) <= 0)
                    continue;
                const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return false;
                head.append(buffer, n);
            }
            const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
            _path = words.value(1);
            return true;
        }

        void close()
        {
            if (_reset) {
                linger hard { 1, 0 };
                ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            ::close(_fd);
        }

    private:
        int _fd;
        const std::atomic<bool> &_stop;
        QByteArray _path;
        bool _reset = false;
    };

    using Script = std::function<void(Connection &)>;

    explicit HostilePeer(Script script)
        : _script(std::move(script))
    {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(_listener, 64);
        socklen_t length = sizeof address;
        ::getsockname(_listener, reinterpret_cast<sockaddr *>(&address), &length);
        _port = ntohs(address.sin_port);
        _acceptor = std::thread([this] { acceptLoop(); });
    }

    ~HostilePeer()
    {
        _stop = true;
        _acceptor.join();
        std::lock_guard lock(_mutex);
        for (std::thread &thread : _connections)
            thread.join();
        ::close(_listener);
    }

    HostilePeer(const HostilePeer &) = delete;
    HostilePeer &operator=(const HostilePeer &) = delete;

    quint16 port() const { return _port; }

private:
    void acceptLoop()
    {
        while (!_stop) {
            pollfd ready { _listener, POLLIN, 0 };
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lock(_mutex);
            _connections.emplace_back([this, fd] {
                Connection connection(fd, _stop);
                if (connection.readHead())
                    _script(connection);
                connection.close();
            });
        }
    }

    Script _script;
    int _listener = -1;
    quint16 _port = 0;
    std::atomic<bool> _stop { false };
    std::thread _acceptor;
    std::mutex _mutex;
    std::list<std::thread> _connections;
};
