#pragma once

#include "miner/miner_scan_range.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The lines of a command's usage text that describe these arguments (a literal, so that each
// command's usage stays one constant).
#define BEXA_CLI_TARGET_USAGE                                                                                          \
    "Targets:\n"                                                                                                       \
    "  TARGET             an address (10.1.8.7), a range (10.1.8.10-10.1.8.50 or 10.1.8.10-50) or a CIDR\n"            \
    "                     block (10.1.0.0/22: every address of it); at most a /8 each; overlaps are\n"                 \
    "                     probed once. Two plain addresses alone are FIRST LAST, as before.\n"                         \
    "  --targets-file F   more targets, one a line; # starts a comment; - reads standard input (repeatable)\n"         \
    "  --exclude TARGET   leave these addresses out, as routers and switches (repeatable)\n"                           \
    "  --max-in-flight N  connections to addresses on the network at once (default: the stored setting,\n"             \
    "                     else 3/4 of this machine's neighbour table, or 512); more is faster on ranges\n"             \
    "                     with many empty addresses, but overflows a neighbour table (here or the\n"                   \
    "                     router's) that holds fewer: miners are then missed\n"

// What `bexa-cli scan` and `update` scan: TARGET… (an address, FIRST-LAST or a CIDR block;
// the old form FIRST LAST, two plain addresses, keeps its meaning), `--targets-file F` (one
// target a line, `#` comments, blank lines ignored; `-` reads standard input) and
// `--exclude TARGET`, both repeatable. The one place where these arguments are read.
class TargetArguments final
{
public:
    // Takes `arg` when it is a target option (`value` gives its value); false for any other.
    bool takeOption(const QString &arg, const std::function<QString()> &value);
    // A positional argument: one target.
    void addTarget(const QString &text) { _targets.append(text); }

    // Some --targets-file is "-".
    bool readsStandardInput() const { return _files.contains(QStringLiteral("-")); }

    // Reads the files and builds the range. Throws UsageError naming the offending target, with
    // the file and line it came from; when nothing is given; and when the exclusions leave no
    // address. Sizes the process-wide connection gate: --max-in-flight, else the stored
    // setting, else the scan path's default.
    MinerScanRange range() const;

private:
    QStringList _targets;
    QStringList _files;
    QStringList _exclusions;
    std::optional<int> _maxInFlight;
};
