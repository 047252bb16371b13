#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QtGlobal>

#include <QList>

#include <memory>
#include <optional>

// Stateless operations on internet addresses, on their raw bytes in network order
// (4 bytes for IPv4, 16 for IPv6).
namespace InternetAddressUtils
{

// The raw bytes of an address; empty for a null address.
QByteArray rawBytes(const QHostAddress &address);
// An address made from 4 (IPv4) or 16 (IPv6) raw bytes; a null address for any other length.
QHostAddress fromRawBytes(const QByteArray &bytes);

// Negative, zero or positive. Addresses of different byte counts order by count (every
// IPv4 address before every IPv6 address: the result is then count(a) - count(b)); equal
// counts order by their first differing byte, taken unsigned.
int compare(const QHostAddress &a, const QHostAddress &b);

// The address that follows `address` when only the bits clear in `mask` may change; none on
// overflow. Throws BexaException when the mask has fewer bytes than the address.
std::optional<QHostAddress> nextInternetAddress(const QHostAddress &address, const QHostAddress &mask);

// Steps `address` in place (one added over the bits clear in `mask`, carrying from the last
// byte toward the first). Returns false on overflow; the buffer then holds all free bits clear.
// Throws BexaException, before touching the buffer, when `mask` is shorter than `address`.
bool nextAddress(QByteArray &address, const QByteArray &mask);

// Steps one byte over the bits clear in `mask`; returns true when a carry goes on to the
// byte in front.
bool nextOctet(quint8 &byte, quint8 mask);

} // namespace InternetAddressUtils

// An inclusive run of IPv4 addresses as numbers, lowest first.
struct Ipv4Interval {
    quint32 first = 0;
    quint32 last = 0;

    quint64 size() const { return quint64(last) - first + 1; }
    bool contains(quint32 address) const { return first <= address && address <= last; }
    bool operator==(const Ipv4Interval &) const = default;
};

class MinerScanRangeImpl;

// A sequence of internet addresses, walked upward one at a time (a /16 is never held in
// memory). Two kinds:
//
// - An interval (`fromInterval`): from the first address to the last. The first address is
//   always yielded, even when it lies after the last one; the walk ends after the last
//   address or when stepping overflows the highest address of the family. Intervals step
//   with a 4-byte mask, so walking on from an IPv6 address fails with a BexaException raised
//   by `Iterator::moveNext`.
// - Several targets less exclusions (`fromIntervals`): every IPv4 address of the targets that
//   no exclusion holds, each once, in address order. Only the merged pieces are held (one per
//   disjoint run of addresses), so 10.0.0.0/8 less a few blocks costs a handful of intervals.
//
// A range is a cheap value: copies share the same immutable bounds, and each `iterator()`
// starts a new walk from the first address.
class MinerScanRange final
{
public:
    // One walk over the range. It keeps its range alive, so it may outlive the range object
    // it was taken from.
    class Iterator final
    {
    public:
        // Steps to the next address; false at the end (and on every later call). Throws
        // BexaException when the current address cannot be stepped (IPv6).
        bool moveNext();
        // The address of the last successful step; 0.0.0.0 before the first one.
        QHostAddress current() const;

    private:
        friend class MinerScanRange;
        explicit Iterator(MinerScanRange range);

        std::shared_ptr<const MinerScanRangeImpl> _range;
        std::optional<QHostAddress> _current;
        bool _ended = false;
    };

    // Throws BexaException when either address is null (not an internet address). The bounds
    // are kept as given: not reordered, not checked against each other.
    static MinerScanRange fromInterval(const QHostAddress &first, const QHostAddress &last);
    // Every address of `targets` outside `exclusions`, once each, in address order. Overlapping
    // and touching targets merge; the result may be empty (then a walk yields nothing).
    static MinerScanRange fromIntervals(QList<Ipv4Interval> targets, QList<Ipv4Interval> exclusions = {});

    Iterator iterator() const;

    // The first address a walk yields (a null address for an empty range) and, for an
    // interval, the last bound as given; for several targets the highest address yielded.
    QHostAddress first() const;
    QHostAddress last() const;
    // The disjoint runs of addresses a walk goes through, in order; for an interval range,
    // none (its bounds are kept as given, see `first` and `last`).
    QList<Ipv4Interval> pieces() const;

    // The address that follows `address` in this range; none at the end. Throws like
    // `Iterator::moveNext`.
    std::optional<QHostAddress> next(const QHostAddress &address) const;

    // How many addresses a walk yields (with an IPv6 first address: 1, the walk then fails).
    // Known without walking: a scanner shows progress against it.
    quint64 size() const;

private:
    explicit MinerScanRange(std::shared_ptr<const MinerScanRangeImpl> impl);

    std::shared_ptr<const MinerScanRangeImpl> _impl;
};
