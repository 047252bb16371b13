#pragma once

#include <QFile>
#include <QHostAddress>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

struct EventRecord;

// Pieces every bexa-cli command shares: argument errors, the checks of the common options,
// the echo of the event log on standard error (--log), the log written to a file
// (--log-file) and device text made safe for a terminal.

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

// `text` with every control character (C0, DEL, C1) replaced by U+FFFD, so that text from a
// device cannot move the cursor, recolour or retitle the operator's terminal.
QString terminalText(const QString &text);

// Takes "--log-file PATH" (or "--log-file=PATH") out of `args`; the path, if given.
std::optional<QString> takeLogFileOption(QStringList &args);

// Writes the event log to a file as JSON Lines while a command runs: a message or a route
// change as it is recorded, an exchange once answered; exchanges still unanswered at the end
// are written then. Every line is flushed, so a run that dies leaves what it did.
class LogFileWriter final
{
public:
    explicit LogFileWriter(const QString &path);
    ~LogFileWriter();
    LogFileWriter(const LogFileWriter &) = delete;
    LogFileWriter &operator=(const LogFileWriter &) = delete;

    bool isOpen() const { return _file.isOpen(); }
    QString errorString() const { return _file.errorString(); }

private:
    void write(const EventRecord &record);

    QFile _file;
    QSet<quint64> _unanswered;
    QObject _context;
};
