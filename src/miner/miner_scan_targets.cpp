/*
 * Turns target text typed by an operator into checked IPv4 intervals, and those together with the
 * first/last pair into the range a scan walks. The parsers return either a value or a reason text,
 * so a bad line does not stop the later ones from being read, and parseLines gathers both
 * outcomes. scanRange is where a refused line becomes an exception; once both lists are accepted,
 * it hands the targets and exclusions to the range code to be merged and subtracted.
 */
#include "miner/miner_scan_targets.h"

#include "base/bexa_exception.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>

namespace ScanTargets
{
namespace
{

    QString count(quint64 addresses)
    {
        return QLocale(QLocale::English).toString(qulonglong(addresses));
    }

    QString tooWide(const QString &what, quint64 addresses)
    {
        return what
            + QStringLiteral(" holds %1 addresses; a target may hold at most a /8 (%2 addresses)")
                  .arg(count(addresses), count(maxTargetSize));
    }

    bool isIpv6(QStringView text)
    {
        QHostAddress address;
        return text.contains(u':') && address.setAddress(text.toString())
            && address.protocol() == QAbstractSocket::IPv6Protocol;
    }

    // A dotted-quad IPv4 address, or why `text` is not one.
    std::variant<quint32, QString> parseAddress(QStringView text)
    {
        static const QRegularExpression form(
            QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$"));
        const QString quoted = u'"' + shown(text) + u'"';
        if (isIpv6(text))
            return quoted + QStringLiteral(" is an IPv6 address; only IPv4 addresses are scanned");
        const QRegularExpressionMatch match = form.match(text);
        if (!match.hasMatch())
            return quoted + QStringLiteral(" is not an IPv4 address");
        quint32 value = 0;
        for (int group = 1; group <= 4; ++group) {
            const QStringView digits = match.capturedView(group);
            // A lone 0 passes; 00 and 010 do not.
            if (digits.size() > 1 && digits.startsWith(u'0'))
                return quoted + QStringLiteral(" has a group with a leading zero, which other tools read as octal");
            const uint part = digits.toUInt();
            if (part > 255)
                return quoted + QStringLiteral(" has a group above 255");
            value = (value << 8) | part;
        }
        return value;
    }

    std::variant<Ipv4Interval, QString> parseBlock(QStringView address, QStringView prefix)
    {
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,2}$"));
        const auto network = parseAddress(address);
        if (const auto *reason = std::get_if<QString>(&network))
            return *reason;
        const uint bits = prefix.toUInt();
        // toUInt gives 0 for text that is not a number, so the pattern is what tells "x" from a
        // real 0. The limit of 32 keeps the shift count below from going negative.
        if (!digits.match(prefix).hasMatch() || bits > 32)
            return QStringLiteral("the prefix after the slash must be a whole number from 0 to 32");
        const quint64 addresses = quint64(1) << (32 - bits);
        if (bits == 0)
            return QStringLiteral("a /0 block is every IPv4 address there is; a target may hold at most a /8 (%1 "
                                  "addresses)")
                .arg(count(maxTargetSize));
        if (addresses > maxTargetSize)
            return tooWide(QStringLiteral("a /%1 block").arg(bits), addresses);
        // Host bits set: the block that holds the address.
        const quint32 first = std::get<quint32>(network) & ~quint32(addresses - 1);
        return Ipv4Interval { first, quint32(first + (addresses - 1)) };
    }

    std::variant<Ipv4Interval, QString> parseSpan(QStringView from, QStringView to)
    {
        static const QRegularExpression lastGroup(QStringLiteral("^[0-9]{1,3}$"));
        const auto first = parseAddress(from);
        if (const auto *reason = std::get_if<QString>(&first))
            return *reason;
        quint32 last = 0;
        if (lastGroup.match(to).hasMatch()) {
            // 10.1.8.10-50: the last address differs in its last group only.
            if (to.size() > 1 && to.startsWith(u'0'))
                return QStringLiteral("the last group \"%1\" has a leading zero, which other tools read as octal")
                    .arg(to.toString());
            if (to.toUInt() > 255)
                return QStringLiteral("the last group \"%1\" is above 255").arg(to.toString());
            last = (std::get<quint32>(first) & 0xffffff00u) | to.toUInt();
        } else {
            const auto parsed = parseAddress(to);
            if (const auto *reason = std::get_if<QString>(&parsed))
                return *reason;
            last = std::get<quint32>(parsed);
        }
        const Ipv4Interval span { std::get<quint32>(first), last };
        // Must come before the size check: for a reversed pair the unsigned subtraction in size()
        // wraps, giving a misleading "too wide" refusal or, for bounds one apart, a size of 0 that
        // would pass.
        if (span.first > span.last) {
            return QStringLiteral("the first address comes after the last; write %1-%2")
                .arg(QHostAddress(span.last).toString(), QHostAddress(span.first).toString());
        }
        if (span.size() > maxTargetSize)
            return tooWide(QStringLiteral("the range"), span.size());
        return span;
    }

} // namespace

QString shown(QStringView text)
{
    constexpr qsizetype limit = 60;
    if (text.size() <= limit)
        return text.toString();
    return text.left(limit).toString() + QChar(0x2026);
}

std::variant<Ipv4Interval, QString> parse(QStringView text)
{
    static const QRegularExpression block(QStringLiteral("^([^\\s/]+)\\s*/\\s*([^\\s/]+)$"));
    static const QRegularExpression span(QStringLiteral("^([^\\s-]+)\\s*-\\s*([^\\s-]+)$"));
    static const QRegularExpression several(QStringLiteral("[\\s,;]"));
    static const QRegularExpression dottedDigits(QStringLiteral("^[0-9.]+$"));
    // Digits and dots, or IPv6: an address, perhaps mistyped, whose own fault is named.
    const auto looksLikeAddress
        = [](QStringView candidate) { return dottedDigits.match(candidate).hasMatch() || isIpv6(candidate); };
    const QString notATarget = QStringLiteral("not an IPv4 address, a FIRST-LAST range or a CIDR block (a.b.c.d/n)");
    const QString trimmed = text.trimmed().toString();
    if (trimmed.isEmpty())
        return QStringLiteral("no target given");
    if (const QRegularExpressionMatch match = block.match(trimmed); match.hasMatch())
        return looksLikeAddress(match.capturedView(1)) ? parseBlock(match.capturedView(1), match.capturedView(2))
                                                       : notATarget;
    // A host name with one dash, such as my-host, also fits this pattern; checking its first part
    // gives it the general message instead of an address error.
    if (const QRegularExpressionMatch match = span.match(trimmed); match.hasMatch())
        return looksLikeAddress(match.capturedView(1)) ? parseSpan(match.capturedView(1), match.capturedView(2))
                                                       : notATarget;
    if (trimmed.contains(several))
        return QStringLiteral("more than one target (give each its own line; a comment starts with #)");
    const auto address = parseAddress(trimmed);
    if (const auto *value = std::get_if<quint32>(&address))
        return Ipv4Interval { *value, *value };
    return looksLikeAddress(trimmed) ? std::get<QString>(address) : notATarget;
}

QString LineError::describe() const
{
    // Text and reason go in through one arg call, so a %3 typed by the operator is not taken for a
    // placeholder.
    return QStringLiteral("line %1 (\"%2\"): %3").arg(line).arg(shown(text), reason);
}

ParsedLines parseLines(QStringView text)
{
    ParsedLines parsed;
    // Left in place, the mark would stick to a target on the first line and get it refused.
    if (text.startsWith(QChar(0xfeff))) // a byte order mark left by some editors
        text = text.mid(1);
    int number = 0;
    for (QStringView line : text.tokenize(u'\n')) {
        // Counted before blank and comment lines are skipped, so that the number matches the
        // operator's text.
        ++number;
        const qsizetype comment = line.indexOf(u'#');
        if (comment >= 0)
            line = line.left(comment);
        // Also removes the carriage return of a Windows line ending, as the split is at the line
        // feed alone.
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const auto target = parse(line);
        if (const auto *interval = std::get_if<Ipv4Interval>(&target))
            parsed.targets.append(*interval);
        else
            parsed.errors.append(LineError { number, line.toString(), std::get<QString>(target) });
    }
    return parsed;
}

Ipv4Interval intervalOf(const QHostAddress &first, const QHostAddress &last)
{
    bool ipv4 = false;
    const quint32 from = first.toIPv4Address(&ipv4);
    if (!ipv4) {
        throw BexaException(QStringLiteral("The first scan address %1 is not an IPv4 address; only IPv4 is scanned.")
                                .arg(first.toString()));
    }
    const quint32 to = last.toIPv4Address(&ipv4);
    if (!ipv4)
        return Ipv4Interval { from, 0xffffffffu }; // an interval range walks on to the end
    return Ipv4Interval { from, std::max(from, to) };
}

MinerScanRange scanRange(
    const QHostAddress &first, const QHostAddress &last, QStringView moreRanges, QStringView exclusions)
{
    const ParsedLines more = parseLines(moreRanges);
    const ParsedLines excluded = parseLines(exclusions);
    // Reports the first refused line of a list. More ranges is checked first, so its error hides
    // one in Exclude.
    const auto failIfRefused = [](const ParsedLines &parsed, const QString &list) {
        if (!parsed.errors.isEmpty())
            throw BexaException(list + QStringLiteral(", ") + parsed.errors.first().describe());
    };
    failIfRefused(more, QStringLiteral("More ranges"));
    failIfRefused(excluded, QStringLiteral("Exclude"));
    // Lists of nothing but blanks and comments end here too, with the bounds kept as given.
    if (more.targets.isEmpty() && excluded.targets.isEmpty())
        return MinerScanRange::fromInterval(first, last);
    QList<Ipv4Interval> targets { intervalOf(first, last) };
    targets.append(more.targets);
    MinerScanRange range = MinerScanRange::fromIntervals(targets, excluded.targets);
    // The pair alone gives at least one address, so an empty result can come only from the
    // exclusions.
    if (range.size() == 0)
        throw BexaException(QStringLiteral("The excluded addresses leave no address to scan."));
    return range;
}

} // namespace ScanTargets
