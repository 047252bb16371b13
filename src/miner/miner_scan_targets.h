#pragma once

#include "miner/miner_scan_range.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <variant>

// Scan targets as an operator types them, one a line, into the ranges a scan walks:
//
//   10.1.8.7                    one address
//   10.1.8.10-10.1.8.50         first to last (spaces around the dash allowed)
//   10.1.8.10-50                the same, the last address given by its last group
//   10.1.0.0/22                 a CIDR block: every address of it, network and broadcast
//                               addresses included (a block typed by an operator need not
//                               be the link's subnet; an address that is the link's
//                               broadcast just gives no answer)
//   10.1.2.3/22                 host bits set: the block that holds the address, 10.1.0.0/22,
//                               as network scanners read it (and as `ip addr` prints an
//                               interface: pasting that line scans the interface's network)
//
// `#` starts a comment; blank lines are ignored. Refused, each with a reason that says what is
// wrong: IPv6, host names, leading zeros in a group (read as octal elsewhere), a prefix
// outside 0-32, a range whose first address comes after its last, and any target of more
// than a /8 (16,777,216 addresses; 0.0.0.0/0 would be the whole internet).
namespace ScanTargets
{

// The most addresses one target may hold: a /8.
constexpr quint64 maxTargetSize = quint64(1) << 24;

// One target (no comment; surrounding white space allowed): its addresses, or the reason it
// is refused (lower case, no full stop: it follows the offending text).
std::variant<Ipv4Interval, QString> parse(QStringView text);

// A line that was refused.
struct LineError {
    int line = 0; // counted from 1
    QString text; // the line as typed, comment removed and trimmed
    QString reason;

    // "line 3 (10.0.0.0/33): the prefix after the slash must be a whole number from 0 to 32"
    QString describe() const;
};

struct ParsedLines {
    QList<Ipv4Interval> targets; // in the order of the lines
    QList<LineError> errors;
};

// One target a line; `#` starts a comment, blank lines are ignored.
ParsedLines parseLines(QStringView text);

// The text of a target for a message: cut after 60 characters.
QString shown(QStringView text);

// The first and last scan address of the settings as an interval, the way an interval range
// walks them: a last address before the first leaves the first alone, an IPv6 last address
// runs to the end of IPv4. Throws BexaException for an IPv6 first address.
Ipv4Interval intervalOf(const QHostAddress &first, const QHostAddress &last);

// The scan of the settings: the first/last pair, then every line of `moreRanges`, less every
// line of `exclusions`. Without any line in either list it is exactly the interval range of
// the pair. Throws BexaException naming the list and line of the first refused line, and when
// the exclusions leave no address.
MinerScanRange scanRange(
    const QHostAddress &first, const QHostAddress &last, QStringView moreRanges, QStringView exclusions);

} // namespace ScanTargets
