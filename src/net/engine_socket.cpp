#include "net/engine_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace EngineSocket
{

std::shared_mutex &childStartLock()
{
    static std::shared_mutex lock;
    return lock;
}

socklen_t socketAddress(const QHostAddress &address, quint16 port, sockaddr_storage &out)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        out = {};
        auto *in = reinterpret_cast<sockaddr_in *>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        return sizeof(sockaddr_in);
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        out = {};
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof(bytes.c));
        return sizeof(sockaddr_in6);
    }
    return 0;
}

int open(int family, int type, int protocol, bool nonBlocking)
{
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
    return ::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), protocol);
#else
    // macOS has neither flag: set both by fcntl before anyone can see the socket. Sockets are
    // made on the connection thread too: no program starts in between.
    const std::shared_lock<std::shared_mutex> marking(childStartLock());
    const int fd = ::socket(family, type, protocol);
    if (fd < 0)
        return -1;
    const bool ok = ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0
        && (!nonBlocking || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
    if (!ok) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
#endif
}

} // namespace EngineSocket
