#pragma once

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// Pieces every bexa-cli command shares: argument errors, the checks of the common options,
// and the echo of the event log on standard error (--log).

// A bad argument; the command prints it on one line and exits with 2.
struct UsageError {
    QString text;
};

// An IPv4 address; `verb` names what is done to the range ("scanned", "updated").
QHostAddress parseIpv4(const QString &text, const QString &verb);
// An http(s) URL with a host, for --service-url.
QUrl parseServiceUrl(const QString &text);
// A port from 1 to 65535, for --miner-port.
quint16 parseMinerPort(const QString &text);

// True, after printing `usage` on standard output, when the arguments ask for help.
bool helpRequested(const QStringList &args, const char *usage);
// Prints a bad argument of `command` on one line of standard error; returns the exit status 2.
int usageFailure(const char *command, const UsageError &error);
// What every command does before it runs: the service URL it was given, a raised file limit
// and, with --log, the echo of the event log.
void prepareRun(const std::optional<QUrl> &serviceUrl, bool log);

// Prints each event-log record on standard error as it is written and as it is answered.
// Records never hold the password, and the token only masked.
void echoEventLog();
