/*
 * Supplies the address sequences a scan walks. Helper functions turn an address into bytes,
 * highest first, add one with a carry, and turn it back. Two range implementations share one
 * interface: one keeps a pair of bounds, the other a sorted, disjoint list of IPv4 intervals, made
 * by merging targets and exclusions and then subtracting. MinerScanRange forwards to whichever one
 * its factory built, through a shared pointer to const, and an iterator holds that pointer with
 * its own position, so separate walks do not disturb one another.
 */
#include "miner/miner_scan_range.h"

#include "base/bexa_exception.h"

#include <algorithm>
#include <cstring>

namespace InternetAddressUtils
{

QByteArray rawBytes(const QHostAddress &address)
{
    switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol: {
        const quint32 value = address.toIPv4Address();
        QByteArray bytes(4, Qt::Uninitialized);
        for (int i = 0; i < 4; ++i)
            bytes[i] = char((value >> (8 * (3 - i))) & 0xff);
        return bytes;
    }
    case QAbstractSocket::IPv6Protocol: {
        const Q_IPV6ADDR value = address.toIPv6Address();
        return QByteArray(reinterpret_cast<const char *>(value.c), 16);
    }
    default:
        return {};
    }
}

QHostAddress fromRawBytes(const QByteArray &bytes)
{
    if (bytes.size() == 4) {
        quint32 value = 0;
        // The cast to quint8 stops a byte above 0x7f from being sign-extended where char is
        // signed, which would overwrite the higher bits already gathered.
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | quint8(bytes[i]);
        return QHostAddress(value);
    }
    if (bytes.size() == 16) {
        Q_IPV6ADDR value;
        std::memcpy(value.c, bytes.constData(), 16);
        return QHostAddress(value);
    }
    return {};
}

int compare(const QHostAddress &a, const QHostAddress &b)
{
    const QByteArray x = rawBytes(a);
    const QByteArray y = rawBytes(b);
    if (x.size() != y.size())
        return int(x.size() - y.size());
    for (qsizetype i = 0; i < x.size(); ++i) {
        if (x[i] != y[i])
            return int(quint8(x[i])) - int(quint8(y[i]));
    }
    return 0;
}

// Adds one by ripple carry: free bits that are set are cleared until a free clear bit takes the
// carry. With mask 0, 0x03 becomes 0x04 without a carry and 0xff becomes 0x00 with one. Mask 0xff
// frees no bit, so the byte stays and the carry passes through.
bool nextOctet(quint8 &byte, quint8 mask)
{
    for (int bit = 0; bit < 8; ++bit) {
        const quint8 value = quint8(1u << bit);
        if (mask & value)
            continue;
        if (byte & value) {
            byte = quint8(byte & ~value);
            continue;
        }
        byte = quint8(byte | value);
        return false;
    }
    return true;
}

bool nextAddress(QByteArray &address, const QByteArray &mask)
{
    // The loop uses one index for both arrays, so a shorter mask would be read past its end.
    if (mask.size() < address.size()) {
        throw BexaException(QStringLiteral("Range error: a mask of %1 bytes cannot step an address of %2 bytes")
                                .arg(mask.size())
                                .arg(address.size()));
    }
    for (qsizetype i = address.size() - 1; i >= 0; --i) {
        quint8 byte = quint8(address[i]);
        const bool carry = nextOctet(byte, quint8(mask[i]));
        address[i] = char(byte);
        if (!carry)
            return true;
    }
    return false;
}

std::optional<QHostAddress> nextInternetAddress(const QHostAddress &address, const QHostAddress &mask)
{
    QByteArray bytes = rawBytes(address);
    const QByteArray maskBytes = rawBytes(mask);
    if (maskBytes.size() < bytes.size()) {
        throw BexaException(QStringLiteral("Cannot step the address %1 with a %2-byte mask: "
                                           "scan ranges hold IPv4 addresses only")
                                .arg(address.toString())
                                .arg(maskBytes.size()));
    }
    if (!nextAddress(bytes, maskBytes))
        return std::nullopt;
    return fromRawBytes(bytes);
}

} // namespace InternetAddressUtils

// The kinds of range: an interval, or several targets less exclusions.
class MinerScanRangeImpl
{
public:
    virtual ~MinerScanRangeImpl() = default;
    // Null for a range that yields nothing.
    virtual QHostAddress first() const = 0;
    virtual QHostAddress last() const = 0;
    virtual std::optional<QHostAddress> next(const QHostAddress &address) const = 0;
    virtual quint64 size() const = 0;
    virtual QList<Ipv4Interval> pieces() const { return {}; }
};

namespace
{

class MinerScanRangeByInterval final : public MinerScanRangeImpl
{
public:
    MinerScanRangeByInterval(QHostAddress first, QHostAddress last)
        : _first(std::move(first))
        , _last(std::move(last))
    {
        // Converted once, so that next need not do it per step; empty for an IPv6 bound.
        if (_last.protocol() == QAbstractSocket::IPv4Protocol)
            _lastIpv4 = _last.toIPv4Address();
    }

    QHostAddress first() const override { return _first; }
    QHostAddress last() const override { return _last; }

    std::optional<QHostAddress> next(const QHostAddress &address) const override
    {
        // The common walk, IPv4 to an IPv4 bound, counts; a scan takes one step per address.
        if (_lastIpv4 && address.protocol() == QAbstractSocket::IPv4Protocol) {
            const quint32 current = address.toIPv4Address();
            // With >=, a first address beyond the last ends the walk after one step. It also keeps
            // current + 1 from wrapping.
            if (current >= *_lastIpv4)
                return std::nullopt;
            return QHostAddress(current + 1);
        }
        // The IPv4 any-address: every bit free.
        static const QHostAddress allFree(QHostAddress::AnyIPv4);
        // Reached when the address or the bound is not IPv4. An IPv6 address throws, as its 16
        // bytes outnumber the mask's 4. An IPv4 address compares with an IPv6 bound as 4 - 16 =
        // -12, so that walk ends by overflow.
        std::optional<QHostAddress> n = InternetAddressUtils::nextInternetAddress(address, allFree);
        if (!n || InternetAddressUtils::compare(*n, _last) > 0)
            return std::nullopt;
        return n;
    }

    quint64 size() const override
    {
        if (_first.protocol() != QAbstractSocket::IPv4Protocol)
            return 1;
        const quint64 first = _first.toIPv4Address();
        if (_last.protocol() != QAbstractSocket::IPv4Protocol) // an IPv6 bound: up to overflow
            return (quint64(1) << 32) - first;
        const quint64 last = _last.toIPv4Address();
        return last <= first ? 1 : last - first + 1;
    }

private:
    const QHostAddress _first;
    const QHostAddress _last;
    std::optional<quint32> _lastIpv4;
};

// Sorted by first address, overlapping and touching intervals joined.
QList<Ipv4Interval> merged(QList<Ipv4Interval> intervals)
{
    // Reversed bounds are put in order first, since the joining below and Ipv4Interval::size rely
    // on first <= last.
    for (Ipv4Interval &interval : intervals) {
        if (interval.last < interval.first)
            std::swap(interval.first, interval.last);
    }
    std::sort(intervals.begin(), intervals.end(),
        [](const Ipv4Interval &a, const Ipv4Interval &b) { return a.first < b.first; });
    QList<Ipv4Interval> out;
    for (const Ipv4Interval &interval : std::as_const(intervals)) {
        // After sorting, only the last joined interval can meet the next one. The + 1 joins
        // neighbours, 1-5 and 6-9 into 1-9, in 64 bits because 0xffffffff + 1 would wrap to 0.
        // Taking the larger end keeps 1-9 whole when 2-3 follows.
        if (!out.isEmpty() && quint64(interval.first) <= quint64(out.last().last) + 1)
            out.last().last = std::max(out.last().last, interval.last);
        else
            out.append(interval);
    }
    return out;
}

// `targets` less `exclusions`, both merged; the result is ordered and disjoint.
QList<Ipv4Interval> subtracted(const QList<Ipv4Interval> &targets, const QList<Ipv4Interval> &exclusions)
{
    QList<Ipv4Interval> out;
    qsizetype x = 0;
    for (Ipv4Interval piece : targets) {
        bool left = true; // some of the piece is still to place
        // An exclusion that ends before this piece also ends before the later ones, so x moves on
        // for good.
        while (x < exclusions.size() && exclusions[x].last < piece.first)
            ++x;
        // A separate index, because one exclusion can cut several targets: 5-25 cuts both 0-10 and
        // 20-30. Cutting 12-14 from 10-20 places 10-11 and leaves 15-20 to go on with.
        for (qsizetype e = x; left && e < exclusions.size() && exclusions[e].first <= piece.last; ++e) {
            const Ipv4Interval &cut = exclusions[e];
            if (cut.first > piece.first)
                out.append(Ipv4Interval { piece.first, cut.first - 1 });
            if (cut.last >= piece.last)
                left = false;
            else
                piece.first = cut.last + 1;
        }
        if (left)
            out.append(piece);
    }
    return out;
}

class MinerScanRangeByIntervals final : public MinerScanRangeImpl
{
public:
    // The pieces must come sorted and disjoint: next does a binary search on them, and the sum
    // would count shared addresses twice.
    explicit MinerScanRangeByIntervals(QList<Ipv4Interval> pieces)
        : _pieces(std::move(pieces))
    {
        for (const Ipv4Interval &piece : std::as_const(_pieces))
            _size += piece.size();
    }

    QHostAddress first() const override
    {
        return _pieces.isEmpty() ? QHostAddress() : QHostAddress(_pieces.first().first);
    }
    QHostAddress last() const override
    {
        return _pieces.isEmpty() ? QHostAddress() : QHostAddress(_pieces.last().last);
    }

    std::optional<QHostAddress> next(const QHostAddress &address) const override
    {
        bool ipv4 = false;
        const quint32 value = address.toIPv4Address(&ipv4);
        if (!ipv4 || _pieces.isEmpty())
            return std::nullopt;
        // The last piece that starts at or before the address.
        const auto after = std::upper_bound(_pieces.cbegin(), _pieces.cend(), value,
            [](quint32 v, const Ipv4Interval &piece) { return v < piece.first; });
        // The given address need not be in the range; the result is the next higher one that is.
        // With pieces 1-3 and 10-12, 2 gives 3, both 3 and 5 give 10, 0 gives 1, and 12 gives
        // none.
        if (after != _pieces.cbegin() && value < std::prev(after)->last)
            return QHostAddress(value + 1);
        if (after == _pieces.cend())
            return std::nullopt;
        return QHostAddress(after->first);
    }

    quint64 size() const override { return _size; }
    QList<Ipv4Interval> pieces() const override { return _pieces; }

private:
    const QList<Ipv4Interval> _pieces;
    quint64 _size = 0;
};

} // namespace

MinerScanRange::MinerScanRange(std::shared_ptr<const MinerScanRangeImpl> impl)
    : _impl(std::move(impl))
{
}

MinerScanRange MinerScanRange::fromInterval(const QHostAddress &first, const QHostAddress &last)
{
    if (first.isNull() || last.isNull()) {
        throw BexaException(QStringLiteral("A scan range needs two internet addresses, got \"%1\" and \"%2\"")
                                .arg(first.toString(), last.toString()));
    }
    return MinerScanRange(std::make_shared<const MinerScanRangeByInterval>(first, last));
}

MinerScanRange MinerScanRange::fromIntervals(QList<Ipv4Interval> targets, QList<Ipv4Interval> exclusions)
{
    return MinerScanRange(std::make_shared<const MinerScanRangeByIntervals>(
        subtracted(merged(std::move(targets)), merged(std::move(exclusions)))));
}

MinerScanRange::Iterator MinerScanRange::iterator() const
{
    return Iterator(*this);
}

QHostAddress MinerScanRange::first() const
{
    return _impl->first();
}

QHostAddress MinerScanRange::last() const
{
    return _impl->last();
}

std::optional<QHostAddress> MinerScanRange::next(const QHostAddress &address) const
{
    return _impl->next(address);
}

quint64 MinerScanRange::size() const
{
    return _impl->size();
}

QList<Ipv4Interval> MinerScanRange::pieces() const
{
    return _impl->pieces();
}

MinerScanRange::Iterator::Iterator(MinerScanRange range)
    : _range(std::move(range._impl))
{
}

bool MinerScanRange::Iterator::moveNext()
{
    if (_ended)
        return false;
    // An empty _current means the walk has not begun. If next throws, no field has changed, so a
    // repeated call throws again.
    std::optional<QHostAddress> candidate = _current ? _range->next(*_current) : _range->first();
    // An empty range reports a null first address, which ends the walk at once. _current is left
    // alone here, so current still returns the last address yielded.
    if (!candidate || candidate->isNull()) {
        _ended = true;
        return false;
    }
    _current = std::move(candidate);
    return true;
}

QHostAddress MinerScanRange::Iterator::current() const
{
    return _current ? *_current : QHostAddress(QHostAddress::AnyIPv4);
}
