#include "net/neighbour_limit.h"

#include "net/engine_socket.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace NeighbourLimit
{

namespace
{

    constexpr int fallbackTable = 512; // where the system does not tell its table size

    int tableSize()
    {
        QFile file(QStringLiteral("/proc/sys/net/ipv4/neigh/default/gc_thresh3"));
        if (file.open(QIODevice::ReadOnly)) {
            bool ok = false;
            const int size = file.readAll().trimmed().toInt(&ok);
            if (ok && size > 0)
                return size;
        }
        return fallbackTable;
    }

    struct Network {
        sockaddr_storage address {};
        sockaddr_storage mask {};
        bool loopback = false;
    };

    const unsigned char *bytesOf(const sockaddr_storage &address)
    {
        return address.ss_family == AF_INET
            ? reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in *>(&address)->sin_addr)
            : reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_addr);
    }

    // True when `address` lies in `network` (`exact`: is its address).
    bool within(const sockaddr_storage &address, const Network &network, bool exact)
    {
        if (address.ss_family != network.address.ss_family)
            return false;
        const unsigned char *a = bytesOf(address);
        const unsigned char *n = bytesOf(network.address);
        const unsigned char *m = bytesOf(network.mask);
        const size_t bytes = address.ss_family == AF_INET ? 4 : 16;
        for (size_t i = 0; i < bytes; ++i) {
            const unsigned char mask = exact ? 0xff : m[i];
            if ((a[i] & mask) != (n[i] & mask))
                return false;
        }
        return true;
    }

    // The addresses of this machine's interfaces, read again every few seconds (interfaces come
    // and go while the application runs).
    const std::vector<Network> &interfaceNetworks()
    {
        static std::vector<Network> networks;
        static QElapsedTimer age;
        if (age.isValid() && age.elapsed() < 5000)
            return networks;
        age.start();
        networks.clear();
        ifaddrs *list = nullptr;
        if (::getifaddrs(&list) != 0)
            return networks;
        for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
            if (!entry->ifa_addr || !entry->ifa_netmask)
                continue;
            const int family = entry->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6)
                continue;
            Network network;
            const size_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            std::memcpy(&network.address, entry->ifa_addr, size);
            std::memcpy(&network.mask, entry->ifa_netmask, size);
            network.mask.ss_family = sa_family_t(family);
            network.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
            networks.push_back(network);
        }
        ::freeifaddrs(list);
        return networks;
    }

    // True when the route to a destination leaves from `source` on a loopback interface. The
    // source is an interface's own address, or, for a destination of this machine (the rest of
    // 127/8), the destination itself inside a loopback network.
    bool onLoopback(const sockaddr_storage &source)
    {
        const std::vector<Network> &networks = interfaceNetworks();
        for (const Network &network : networks) {
            if (within(source, network, true))
                return network.loopback;
        }
        return std::any_of(networks.begin(), networks.end(),
            [&source](const Network &network) { return network.loopback && within(source, network, false); });
    }

} // namespace

int attemptsInFlight()
{
    static const int limit = std::max(16, tableSize() * 3 / 4);
    return limit;
}

bool needsResolution(const QHostAddress &address)
{
    sockaddr_storage target {};
    socklen_t length = 0;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&target);
        in->sin_family = AF_INET;
        in->sin_port = htons(9);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&target);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(9);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, 16);
        length = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    // Connecting a datagram socket only picks the route and the source address.
    const int fd = EngineSocket::open(target.ss_family, SOCK_DGRAM, 0);
    if (fd < 0)
        return true; // cannot tell: count it, the careful choice
    sockaddr_storage source {};
    socklen_t sourceLength = sizeof source;
    const bool routed = ::connect(fd, reinterpret_cast<const sockaddr *>(&target), length) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&source), &sourceLength) == 0;
    ::close(fd);
    if (!routed)
        return false; // no route: the attempt fails at once, nothing is resolved
    return !onLoopback(source);
}

} // namespace NeighbourLimit
