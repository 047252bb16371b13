#include "net/neighbour_limit.h"

#include "net/engine_socket.h"
#include "net/slot_queue.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifdef Q_OS_LINUX
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

namespace NeighbourLimit
{

namespace
{

    // Where this machine's table size cannot be read (macOS, a network namespace, a container):
    // half of the 1,024 entries that Linux (gc_thresh3) and typical routers keep by default.
    constexpr int unknownTableGate = 512;

    std::optional<int> tableSize()
    {
        QFile file(QStringLiteral("/proc/sys/net/ipv4/neigh/default/gc_thresh3"));
        if (file.open(QIODevice::ReadOnly)) {
            bool ok = false;
            const int size = file.readAll().trimmed().toInt(&ok);
            if (ok && size > 0)
                return size;
        }
        return std::nullopt;
    }

    struct Network {
        sockaddr_storage address {};
        sockaddr_storage mask {};
        bool loopback = false;
    };

    // This machine's interfaces, read again every few seconds (interfaces come and go while
    // the application runs); the routing answers of that time go with them.
    struct Interfaces {
        std::vector<Network> networks;
        std::set<unsigned> loopbackIndexes;
        std::map<std::pair<int, quint64>, bool> leavesByBlock;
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

    Interfaces &interfaces()
    {
        static Interfaces known;
        static QElapsedTimer age;
        if (age.isValid() && age.elapsed() < 5000)
            return known;
        age.start();
        known = {};
        ifaddrs *list = nullptr;
        if (::getifaddrs(&list) != 0)
            return known;
        for (const ifaddrs *entry = list; entry; entry = entry->ifa_next) {
            if ((entry->ifa_flags & IFF_LOOPBACK) != 0 && entry->ifa_name)
                known.loopbackIndexes.insert(::if_nametoindex(entry->ifa_name));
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
            known.networks.push_back(network);
        }
        ::freeifaddrs(list);
        return known;
    }

#ifdef Q_OS_LINUX
    // The kernel's own answer (rtnetlink RTM_GETROUTE, what `ip route get` asks): the route's
    // type and outgoing interface. None when the question could not be asked.
    std::optional<bool> leavesByKernelRoute(const sockaddr_storage &target, const Interfaces &known)
    {
        static const int fd = EngineSocket::open(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
        static quint32 sequence = 0;
        if (fd < 0)
            return std::nullopt;
        const size_t bytes = target.ss_family == AF_INET ? 4 : 16;
        struct {
            nlmsghdr header;
            rtmsg route;
            char attributes[64];
        } request {};
        request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        request.header.nlmsg_type = RTM_GETROUTE;
        request.header.nlmsg_flags = NLM_F_REQUEST;
        request.header.nlmsg_seq = ++sequence;
        request.route.rtm_family = quint8(target.ss_family);
        request.route.rtm_dst_len = quint8(bytes * 8);
        auto *destination
            = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
        destination->rta_type = RTA_DST;
        destination->rta_len = quint16(RTA_LENGTH(bytes));
        std::memcpy(RTA_DATA(destination), bytesOf(target), bytes);
        request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(destination->rta_len);
        if (::send(fd, &request, request.header.nlmsg_len, 0) < 0)
            return std::nullopt;
        // The kernel answers while handling the question: the answer is there already.
        alignas(nlmsghdr) char answer[8192];
        while (true) {
            ssize_t length = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
            if (length <= 0)
                return std::nullopt;
            for (auto *header = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_seq != sequence)
                    continue; // the answer to a question given up earlier
                if (header->nlmsg_type == NLMSG_ERROR)
                    return false; // no route: the attempt fails at once, nothing is resolved
                if (header->nlmsg_type != RTM_NEWROUTE)
                    continue;
                const auto *route = static_cast<const rtmsg *>(NLMSG_DATA(header));
                if (route->rtm_type != RTN_UNICAST)
                    return false; // local, unreachable, blackhole, prohibited: it never leaves
                int left = int(RTM_PAYLOAD(header));
                for (auto *attribute = RTM_RTA(route); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
                    if (attribute->rta_type == RTA_OIF)
                        return known.loopbackIndexes.count(*static_cast<const unsigned *>(RTA_DATA(attribute))) == 0;
                }
                return true;
            }
        }
    }
#endif

    // Without the kernel's routing answer: a destination inside a loopback interface's network
    // stays here; any other leaves, when a route to it exists at all.
    bool leavesByInterfaces(const sockaddr_storage &target, socklen_t length, const Interfaces &known)
    {
        if (std::any_of(known.networks.begin(), known.networks.end(),
                [&target](const Network &network) { return network.loopback && within(target, network, false); }))
            return false;
        // Connecting a datagram socket only picks the route.
        const int fd = EngineSocket::open(target.ss_family, SOCK_DGRAM, 0);
        if (fd < 0)
            return true; // cannot tell: count it, the careful choice
        const bool routed = ::connect(fd, reinterpret_cast<const sockaddr *>(&target), length) == 0;
        ::close(fd);
        return routed;
    }

    int &operatorBound()
    {
        static int bound = 0;
        return bound;
    }

} // namespace

int defaultAttemptsInFlight()
{
    static const int limit = [] {
        const std::optional<int> size = tableSize();
        return size ? std::max(16, *size * 3 / 4) : unknownTableGate;
    }();
    return limit;
}

SlotQueue &gate()
{
    static SlotQueue queue(operatorBound() > 0 ? operatorBound() : defaultAttemptsInFlight());
    return queue;
}

void setAttemptsInFlight(int bound)
{
    operatorBound() = std::max(0, bound);
    gate().setLimit(bound > 0 ? bound : defaultAttemptsInFlight());
}

bool needsResolution(const QHostAddress &address)
{
    sockaddr_storage target {};
    const socklen_t length = EngineSocket::socketAddress(address, 9, target);
    if (length == 0)
        return false;
    std::pair<int, quint64> block;
    if (target.ss_family == AF_INET) {
        block = { AF_INET, address.toIPv4Address() >> 8 };
    } else {
        quint64 prefix = 0;
        std::memcpy(&prefix, &reinterpret_cast<const sockaddr_in6 *>(&target)->sin6_addr, sizeof prefix);
        block = { AF_INET6, prefix };
    }
    Interfaces &known = interfaces();
    // This machine's own addresses stay here, whatever block they sit in; they decide nothing
    // for their neighbours.
    if (std::any_of(known.networks.begin(), known.networks.end(),
            [&target](const Network &network) { return within(target, network, true); }))
        return false;
    const auto cached = known.leavesByBlock.find(block);
    if (cached != known.leavesByBlock.end())
        return cached->second;
    std::optional<bool> leaves;
#ifdef Q_OS_LINUX
    leaves = leavesByKernelRoute(target, known);
#endif
    if (!leaves)
        leaves = leavesByInterfaces(target, length, known);
    known.leavesByBlock.emplace(block, *leaves);
    return *leaves;
}

} // namespace NeighbourLimit
