#pragma once

#include <QHostAddress>

#include <mutex>
#include <shared_mutex>
#include <sys/socket.h>

// Sockets of the scan engine. Every one is close-on-exec on every platform: the diagnostics
// page starts programs while a scan runs, and a socket inherited by one of them would keep a
// connection (and a descriptor slot) alive after the engine has let it go.
namespace EngineSocket
{

// socket(2) with close-on-exec set (atomically where the system allows), and non-blocking
// when `nonBlocking`. -1 with errno on failure; nothing is left open then.
int open(int family, int type, int protocol, bool nonBlocking = false);

// `address`:`port` as the system's socket address, written to `out`; its length, or 0 (nothing
// written) for an address that is neither IPv4 nor IPv6.
socklen_t socketAddress(const QHostAddress &address, quint16 port, sockaddr_storage &out);

// Held while a program is started (the fork): where the system has no atomic close-on-exec,
// `open` makes and marks a socket under the shared side of the same lock, so a program never
// inherits a socket of the engine, whichever thread made it.
std::shared_mutex &childStartLock();
class ChildStart final
{
public:
    ChildStart()
        : _lock(childStartLock())
    {
    }

private:
    std::unique_lock<std::shared_mutex> _lock;
};

} // namespace EngineSocket
