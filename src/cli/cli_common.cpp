#include "cli/cli_common.h"

#include "eventlog/event_log.h"
#include "net/fd_limit.h"
#include "net/service_url.h"
#include "settings/settings.h"

#include <QTextStream>

#include <optional>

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
    QTextStream err(stderr);
    if (const MessageRecord *message = record.message()) {
        err << message->time.toString(Qt::ISODateWithMs) << (message->isError ? " ERROR " : " INFO  ")
            << message->message << '\n';
    } else if (const ExchangeRecord *exchange = record.exchange()) {
        if (!answered) {
            err << exchange->request.sentAt.toString(Qt::ISODateWithMs) << " HTTP  #" << exchange->request.id << ' '
                << exchange->request.method << ' ' << exchange->request.url << '\n';
        } else if (exchange->response) {
            const ResponseRecord &response = *exchange->response;
            err << response.receivedAt.toString(Qt::ISODateWithMs) << " HTTP  #" << response.id << ' '
                << response.statusCode << ' ' << response.url << " (" << exchange->durationMs() << " ms, "
                << exchange->responseSize() << " bytes) " << headerText(response.headers) << '\n';
        }
    }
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
    QTextStream(stdout) << usage;
    return true;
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
