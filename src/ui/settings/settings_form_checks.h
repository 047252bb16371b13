#pragma once

#include "miner/miner_scan_targets.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>
#include <variant>

// The checks of the settings form and the conversions of its entries into the values the
// settings store takes. A check gives the message to show under the field, or nothing when
// the entry passes. The messages are English in every interface language.
namespace SettingsFormChecks
{

// The entry, surrounding white space removed, is not empty.
std::optional<QString> required(const QString &entry);
// The whole entry is four dot-separated groups of one to three digits, none above 255.
std::optional<QString> ipv4(const QString &entry);
// The entry, surrounding white space removed, reads as a number: an integer (decimal, or
// hexadecimal with 0x), a decimal fraction, a number with an exponent, NaN or Infinity.
std::optional<QString> number(const QString &entry);
// The entry read as a number is not less than `minimum` (NaN is not less than anything).
std::optional<QString> atLeast(const QString &entry, int minimum);

// The whole number is not above `maximum`.
std::optional<QString> atMost(qint64 value, qint64 maximum, const QString &why);

// The scan range: the first address must not come after the last one.
std::optional<QString> rangeOrder(const QHostAddress &first, const QHostAddress &last);
// Not a refusal: a note when the whole scan (the first/last pair and the further targets,
// less the exclusions) holds more addresses than a /16.
std::optional<QString> scanSizeNote(const QHostAddress &first, const QHostAddress &last,
    const QList<Ipv4Interval> &moreRanges, const QList<Ipv4Interval> &exclusions);

// A list of scan targets: its refused lines, each with its number and text, the first few of
// them shown.
std::optional<QString> targetLines(const QList<ScanTargets::LineError> &errors);
// The exclusions must leave at least one address of the scan.
std::optional<QString> leavesAddresses(const QHostAddress &first, const QHostAddress &last,
    const QList<Ipv4Interval> &moreRanges, const QList<Ipv4Interval> &exclusions);

// The value of a numeric entry, as `number` reads it.
std::optional<double> readNumber(const QString &entry);

// Entries that pass the checks may still not convert: the store needs whole seconds and
// counts, and an address the parser takes. The string alternative is the message to show.
std::variant<qint64, QString> toWholeNumber(const QString &entry);
std::variant<QHostAddress, QString> toAddress(const QString &entry);

} // namespace SettingsFormChecks
