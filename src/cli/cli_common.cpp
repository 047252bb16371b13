#include "cli/cli_common.h"

#include "eventlog/event_log.h"
#include "eventlog/event_log_export.h"
#include "net/fd_limit.h"
#include "net/service_url.h"
#include "settings/settings.h"

#include <QTextStream>

#include <optional>

using namespace Qt::StringLiterals;

namespace
{

QString headerText(const HeaderMap &headers)
{
    QStringList parts;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        parts.append(it.key() + QStringLiteral(": ") + it.value());
    return parts.join(QStringLiteral("; "));
}

void echoRecord(const EventRecord &record, bool answered)
{
    QString line;
    if (const MessageRecord *message = record.message()) {
        line = message->time.toString(Qt::ISODateWithMs) + (message->isError ? u" ERROR "_s : u" INFO  "_s)
            + message->message;
    } else if (const ExchangeRecord *exchange = record.exchange()) {
        if (!answered) {
            line = exchange->request.sentAt.toString(Qt::ISODateWithMs) + u" HTTP  #"_s + exchange->request.id + u' '
                + exchange->request.method + u' ' + exchange->request.url;
        } else if (exchange->response) {
            const ResponseRecord &response = *exchange->response;
            line = response.receivedAt.toString(Qt::ISODateWithMs) + u" HTTP  #"_s + response.id + u' '
                + QString::number(response.statusCode) + u' ' + response.url + u" ("_s
                + QString::number(exchange->durationMs()) + u" ms, "_s + QString::number(exchange->responseSize())
                + u" bytes) "_s + headerText(response.headers);
        }
    }
    if (!line.isEmpty())
        QTextStream(stderr) << terminalText(line) << '\n';
}

} // namespace

QHostAddress parseIpv4(const QString &text, const QString &verb)
{
    const std::optional<QHostAddress> address = Settings::parseAddress(text);
    if (!address)
        throw UsageError { QStringLiteral("not an IPv4 address: ") + text };
    if (address->protocol() != QAbstractSocket::IPv4Protocol)
        throw UsageError { QStringLiteral("only IPv4 ranges can be ") + verb + QStringLiteral(": ") + text };
    return *address;
}

QUrl parseServiceUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || url.host().isEmpty())
        throw UsageError { QStringLiteral("not an http(s) URL: ") + text };
    return url;
}

quint16 parseMinerPort(const QString &text)
{
    bool ok = false;
    const uint port = text.toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        throw UsageError { QStringLiteral("not a port number: ") + text };
    return quint16(port);
}

void echoEventLog()
{
    EventLog &log = EventLog::instance();
    QObject::connect(
        &log, &EventLog::recordAppended, &log, [&log](qsizetype index) { echoRecord(log.at(index), false); });
    QObject::connect(
        &log, &EventLog::recordReplaced, &log, [&log](qsizetype index) { echoRecord(log.at(index), true); });
}

bool helpRequested(const QStringList &args, const char *usage)
{
    if (!args.contains(QStringLiteral("--help")) && !args.contains(QStringLiteral("-h")))
        return false;
    QTextStream(stdout) << usage
                        << "  --log-file PATH    write the event log to PATH as JSON Lines, one record per line\n";
    return true;
}

QString terminalText(const QString &text)
{
    QString safe = text;
    for (QChar &c : safe) {
        if (c.category() == QChar::Other_Control)
            c = QChar::ReplacementCharacter;
    }
    return safe;
}

std::optional<QString> takeLogFileOption(QStringList &args)
{
    std::optional<QString> path;
    for (qsizetype i = 0; i < args.size();) {
        const QString &arg = args.at(i);
        if (arg == u"--log-file") {
            if (i + 1 >= args.size())
                throw UsageError { u"--log-file needs a value"_s };
            path = args.at(i + 1);
            args.remove(i, 2);
        } else if (arg.startsWith(u"--log-file=")) {
            path = arg.mid(11);
            args.remove(i);
        } else {
            ++i;
        }
    }
    if (path && path->isEmpty())
        throw UsageError { u"--log-file needs a file name"_s };
    return path;
}

LogFileWriter::LogFileWriter(const QString &path)
    : _file(path)
{
    if (!_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    EventLog &log = EventLog::instance();
    QObject::connect(&log, &EventLog::recordAppended, &_context, [this, &log](qsizetype index) {
        const EventRecord &record = log.at(index);
        if (record.exchange() && !record.exchange()->response)
            _unanswered.insert(record.serial);
        else
            write(record);
    });
    QObject::connect(&log, &EventLog::recordReplaced, &_context, [this, &log](qsizetype index) {
        const EventRecord &record = log.at(index);
        if (_unanswered.remove(record.serial))
            write(record);
    });
}

LogFileWriter::~LogFileWriter()
{
    QList<quint64> left(_unanswered.cbegin(), _unanswered.cend());
    std::sort(left.begin(), left.end());
    for (const quint64 serial : std::as_const(left)) {
        if (const EventRecord *record = EventLog::instance().find(serial))
            write(*record);
    }
}

void LogFileWriter::write(const EventRecord &record)
{
    _file.write(EventLogExport::jsonLine(record));
    _file.flush();
}

int usageFailure(const char *command, const UsageError &error)
{
    QTextStream(stderr) << "bexa-cli " << command << ": " << error.text << " (see bexa-cli " << command << " --help)\n";
    return 2;
}

void prepareRun(const std::optional<QUrl> &serviceUrl, bool log)
{
    if (serviceUrl)
        ServiceUrl::setBase(*serviceUrl);
    raiseFileLimit();
    if (log)
        echoEventLog();
}
