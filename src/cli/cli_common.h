#pragma once

#include <QHostAddress>
#include <QString>
#include <QUrl>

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

// Prints each event-log record on standard error as it is written and as it is answered.
// Records never hold the password, and the token only masked.
void echoEventLog();
