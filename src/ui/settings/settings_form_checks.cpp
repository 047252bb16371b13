#include "ui/settings/settings_form_checks.h"

#include "settings/settings.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace SettingsFormChecks
{
namespace
{

    const QRegularExpression &integerForm()
    {
        static const QRegularExpression form(QStringLiteral("^([+-]?)(?:0[xX]([0-9a-fA-F]+)|([0-9]+))$"));
        return form;
    }

    const QRegularExpression &fractionForm()
    {
        static const QRegularExpression form(
            QStringLiteral("^[+-]?(?:NaN|Infinity|(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?)$"));
        return form;
    }

} // namespace

std::optional<QString> required(const QString &entry)
{
    if (entry.trimmed().isEmpty())
        return QStringLiteral("This field cannot be empty.");
    return std::nullopt;
}

std::optional<QString> ipv4(const QString &entry)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$"));
    const QRegularExpressionMatch match = form.match(entry);
    bool valid = match.hasMatch();
    for (int group = 1; valid && group <= 4; ++group)
        valid = match.capturedView(group).toInt() <= 255;
    if (!valid)
        return QStringLiteral("This field requires a valid IP.");
    return std::nullopt;
}

std::optional<double> readNumber(const QString &entry)
{
    const QString text = entry.trimmed();
    const QRegularExpressionMatch integer = integerForm().match(text);
    if (integer.hasMatch()) {
        const bool hex = integer.capturedLength(2) > 0;
        const QStringView digits = hex ? integer.capturedView(2) : integer.capturedView(3);
        double value = 0;
        for (const QChar digit : digits)
            value = value * (hex ? 16 : 10) + QString(digit).toInt(nullptr, 16);
        return integer.capturedView(1) == u"-" ? -value : value;
    }
    if (!fractionForm().match(text).hasMatch())
        return std::nullopt;
    QString body = text;
    const bool negative = body.startsWith(u'-');
    if (negative || body.startsWith(u'+'))
        body.remove(0, 1);
    double value = 0;
    if (body == u"NaN")
        value = std::numeric_limits<double>::quiet_NaN();
    else if (body == u"Infinity")
        value = std::numeric_limits<double>::infinity();
    else
        value = body.toDouble(); // may overflow to infinity, which still reads as a number
    return negative ? -value : value;
}

std::optional<QString> number(const QString &entry)
{
    if (!readNumber(entry))
        return QStringLiteral("Value must be numeric.");
    return std::nullopt;
}

std::optional<QString> atLeast(const QString &entry, int minimum)
{
    const std::optional<double> value = readNumber(entry);
    if (value && *value < minimum)
        return QStringLiteral("Value must be greater than or equal to %1.").arg(minimum);
    return std::nullopt;
}

std::optional<QString> atMost(qint64 value, qint64 maximum, const QString &why)
{
    if (value > maximum)
        return QStringLiteral("Value must be less than or equal to %1 (%2).").arg(maximum).arg(why);
    return std::nullopt;
}

std::optional<QString> rangeOrder(const QHostAddress &first, const QHostAddress &last)
{
    if (first.toIPv4Address() > last.toIPv4Address())
        return QStringLiteral("The first address must not come after the last address.");
    return std::nullopt;
}

namespace
{

    // The addresses a scan of the form's entries walks.
    quint64 scanSize(const QHostAddress &first, const QHostAddress &last, const QList<Ipv4Interval> &moreRanges,
        const QList<Ipv4Interval> &exclusions)
    {
        const Ipv4Interval pair = ScanTargets::intervalOf(first, last);
        if (moreRanges.isEmpty() && exclusions.isEmpty())
            return pair.size();
        return MinerScanRange::fromIntervals(QList<Ipv4Interval> { pair } + moreRanges, exclusions).size();
    }

} // namespace

std::optional<QString> scanSizeNote(const QHostAddress &first, const QHostAddress &last,
    const QList<Ipv4Interval> &moreRanges, const QList<Ipv4Interval> &exclusions)
{
    constexpr quint64 slash16 = 65536;
    // A reversed pair is refused with its own message; no note for it.
    if (first.toIPv4Address() > last.toIPv4Address())
        return std::nullopt;
    const quint64 count = scanSize(first, last, moreRanges, exclusions);
    if (count <= slash16)
        return std::nullopt;
    return QStringLiteral("Large range: %1 addresses, more than a /16. A scan probes every one of them.")
        .arg(QLocale(QLocale::English).toString(qulonglong(count)));
}

std::optional<QString> targetLines(const QList<ScanTargets::LineError> &errors)
{
    if (errors.isEmpty())
        return std::nullopt;
    constexpr qsizetype shownLines = 3;
    QStringList lines;
    for (qsizetype i = 0; i < std::min(errors.size(), shownLines); ++i) {
        QString line = errors.at(i).describe() + u'.';
        line[0] = line[0].toUpper();
        lines.append(line);
    }
    if (errors.size() == shownLines + 1)
        lines.append(QStringLiteral("One more line is refused."));
    else if (errors.size() > shownLines)
        lines.append(QStringLiteral("%1 more lines are refused.").arg(errors.size() - shownLines));
    return lines.join(u'\n');
}

std::optional<QString> leavesAddresses(const QHostAddress &first, const QHostAddress &last,
    const QList<Ipv4Interval> &moreRanges, const QList<Ipv4Interval> &exclusions)
{
    if (exclusions.isEmpty() || scanSize(first, last, moreRanges, exclusions) > 0)
        return std::nullopt;
    return QStringLiteral("These exclusions leave no address to scan.");
}

std::variant<qint64, QString> toWholeNumber(const QString &entry)
{
    const QString text = entry.trimmed();
    const QRegularExpressionMatch integer = integerForm().match(text);
    if (!integer.hasMatch())
        return QStringLiteral("Value must be a whole number.");
    const bool hex = integer.capturedLength(2) > 0;
    const QString digits = hex ? integer.captured(2) : integer.captured(3);
    bool ok = false;
    const quint64 magnitude = digits.toULongLong(&ok, hex ? 16 : 10);
    const bool negative = integer.capturedView(1) == u"-";
    const quint64 limit = quint64(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0);
    if (!ok || magnitude > limit)
        return QStringLiteral("Value is too large.");
    return negative ? qint64(0 - magnitude) : qint64(magnitude);
}

std::variant<QHostAddress, QString> toAddress(const QString &entry)
{
    if (const std::optional<QHostAddress> address = Settings::parseAddress(entry))
        return *address;
    // The check passed, so the form is right: only a group with a leading zero is left,
    // which the address parser refuses (it could read as octal elsewhere).
    return QStringLiteral("Leading zeros are not allowed in an IP.");
}

} // namespace SettingsFormChecks
