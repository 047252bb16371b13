/*
 * Turns a command's target arguments into one scan range. Option values and positional texts are
 * merely collected as the command line is walked, and range() later parses them, reads the target
 * files and takes out the exclusions. Bad input in either phase leaves as a UsageError. Call
 * range() after the last argument, because it works on the lists as they stand, may consume
 * standard input and sets a process-wide connection limit.
 */
#include "cli/target_arguments.h"

#include "cli/cli_common.h"

#include "miner/miner_scan_targets.h"
#include "net/neighbour_limit.h"
#include "settings/settings.h"

#include <QFile>

namespace
{

// The target, or a UsageError naming it.
Ipv4Interval targetOf(const QString &text, const QString &what)
{
    // The result holds either the interval or the reason for the refusal, so the reason is looked
    // for first.
    const auto parsed = ScanTargets::parse(text);
    if (const auto *reason = std::get_if<QString>(&parsed))
        throw UsageError { terminalText(
            what + QStringLiteral(" \"") + ScanTargets::shown(text) + QStringLiteral("\": ") + *reason) };
    return std::get<Ipv4Interval>(parsed);
}

QList<Ipv4Interval> readFile(const QString &path)
{
    // Far beyond any farm's list (a million lines of addresses is about 16 MiB).
    constexpr qint64 maxBytes = 64 * 1024 * 1024;
    // "-" names no file on disk here; error messages show it as "standard input".
    const bool standardInput = path == u"-";
    const QString name = standardInput ? QStringLiteral("standard input") : path;
    QFile file(standardInput ? QString() : path);
    const bool opened = standardInput ? file.open(stdin, QIODevice::ReadOnly) : file.open(QIODevice::ReadOnly);
    // Asking for one byte over the limit tells a file of exactly 64 MiB, which is accepted, from a
    // larger one without loading the larger one whole.
    const QByteArray bytes = opened ? file.read(maxBytes + 1) : QByteArray();
    // The error state is checked after the read as well, so a list cut short by a read failure is
    // not scanned as if it were complete.
    if (!opened || file.error() != QFileDevice::NoError) {
        throw UsageError { terminalText(
            QStringLiteral("cannot read the targets file ") + name + QStringLiteral(": ") + file.errorString()) };
    }
    if (bytes.size() > maxBytes)
        throw UsageError { terminalText(
            QStringLiteral("the targets file ") + name + QStringLiteral(" is over 64 MiB")) };
    const ScanTargets::ParsedLines parsed = ScanTargets::parseLines(QString::fromUtf8(bytes));
    // One refused line refuses the whole file. The message describes the first and counts the
    // rest: three refused lines give "(and 2 more refused lines)".
    if (!parsed.errors.isEmpty()) {
        QString text = name + QStringLiteral(", ") + parsed.errors.first().describe();
        if (parsed.errors.size() > 1)
            text += QStringLiteral(" (and %1 more refused lines)").arg(parsed.errors.size() - 1);
        throw UsageError { terminalText(text) };
    }
    return parsed.targets;
}

bool isPlainAddress(const QString &text)
{
    // An address that parses but is not IPv4 gives false, so range() then treats the text as an
    // ordinary target.
    const std::optional<QHostAddress> address = Settings::parseAddress(text);
    return address && address->protocol() == QAbstractSocket::IPv4Protocol;
}

} // namespace

bool TargetArguments::takeOption(const QString &arg, const std::function<QString()> &value)
{
    // value() may consume the next argument, so it is called only inside the branch that has
    // recognised the option.
    if (arg == u"--targets-file") {
        const QString path = value();
        if (path.isEmpty())
            throw UsageError { QStringLiteral("--targets-file needs a file name (or - for standard input)") };
        // Tested before the append, so the first "-" passes and a second one is refused.
        if (path == u"-" && readsStandardInput())
            throw UsageError { QStringLiteral("--targets-file - given twice: standard input is read once") };
        _files.append(path);
        return true;
    }
    if (arg == u"--exclude") {
        _exclusions.append(value());
        return true;
    }
    if (arg == u"--max-in-flight") {
        bool ok = false;
        const int bound = value().toInt(&ok);
        if (!ok || bound < 1 || bound > 1000000)
            throw UsageError { QStringLiteral("--max-in-flight needs a number from 1 to 1000000") };
        // When the option is repeated, the last value wins.
        _maxInFlight = bound;
        return true;
    }
    return false;
}

MinerScanRange TargetArguments::range() const
{
    // Exclusions are parsed first, so a bad one is reported before any file is read.
    QList<Ipv4Interval> excluded;
    for (const QString &text : _exclusions)
        excluded.append(targetOf(text, QStringLiteral("--exclude")));

    // The old form: FIRST LAST, two plain addresses, walked as before (a last address before
    // the first scans the first one alone).
    const bool pair = _targets.size() == 2 && isPlainAddress(_targets.at(0)) && isPlainAddress(_targets.at(1));
    QList<Ipv4Interval> targets;
    if (pair) {
        const QHostAddress first = *Settings::parseAddress(_targets.at(0));
        const QHostAddress last = *Settings::parseAddress(_targets.at(1));
        // With files or exclusions present, the pair becomes one interval among the others
        // instead.
        if (_files.isEmpty() && excluded.isEmpty())
            return MinerScanRange::fromInterval(first, last);
        targets.append(ScanTargets::intervalOf(first, last));
    } else {
        for (const QString &text : _targets)
            targets.append(targetOf(text, QStringLiteral("target")));
    }
    for (const QString &path : _files)
        targets.append(readFile(path));
    if (targets.isEmpty()) {
        throw UsageError { _files.isEmpty()
                ? QStringLiteral("no targets: give addresses, FIRST-LAST ranges, CIDR blocks or --targets-file")
                : QStringLiteral("no targets: the targets files hold none") };
    }
    MinerScanRange range = MinerScanRange::fromIntervals(targets, excluded);
    // Thrown before the limit below is set, so a refused range leaves it untouched.
    if (range.size() == 0)
        throw UsageError { QStringLiteral("the exclusions leave no address to scan") };
    // Process-wide, like the gate it sizes: every scan and read of this run keeps to it. The
    // operator's stored setting applies here as in the window, the option overrides it.
    NeighbourLimit::setAttemptsInFlight(int(_maxInFlight.value_or(Settings::storedMaxInFlight())));
    return range;
}
