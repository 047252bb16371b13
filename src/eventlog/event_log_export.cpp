#include "eventlog/event_log_export.h"

#include <QJsonDocument>
#include <QSaveFile>

namespace
{

QString timeText(const QDateTime &time)
{
    // With the offset, so that a reader elsewhere knows when it was.
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QJsonObject headersJson(const HeaderMap &headers)
{
    QJsonObject object;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

QString shareName(EventShare share)
{
    switch (share) {
    case EventShare::Routine:
        return QStringLiteral("routine");
    case EventShare::Errors:
        return QStringLiteral("errors");
    case EventShare::Activity:
        return QStringLiteral("activity");
    }
    return {};
}

QString categoryName(EventCategory category)
{
    return category == EventCategory::Activity ? QStringLiteral("activity") : QStringLiteral("routine");
}

// One field on one line: a line break that came from a device or a peer is written as \n,
// \r, ... so that it cannot start a line that reads like a record of its own.
QString oneLine(QStringView field)
{
    QString line;
    line.reserve(field.size());
    for (const QChar c : field) {
        switch (c.unicode()) {
        case u'\n':
            line += QStringLiteral("\\n");
            break;
        case u'\r':
            line += QStringLiteral("\\r");
            break;
        case 0x0b:
        case 0x0c:
        case 0x85:
        case 0x2028:
        case 0x2029:
            line += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            break;
        default:
            line += c;
        }
    }
    return line;
}

void appendIndented(QString &text, const QString &block)
{
    // A body keeps its lines, each indented; breaks of other kinds inside a line are escaped.
    for (const QStringView line : QStringView(block).split(u'\n'))
        text += QStringLiteral("\n    ") + oneLine(line);
}

} // namespace

namespace EventLogExport
{

QJsonObject toJson(const EventRecord &record)
{
    QJsonObject object { { QStringLiteral("serial"), qint64(record.serial) },
        { QStringLiteral("time"), timeText(record.time()) }, { QStringLiteral("share"), shareName(record.share()) } };
    if (const MessageRecord *message = record.message()) {
        object.insert(QStringLiteral("type"), message->isError ? QStringLiteral("error") : QStringLiteral("info"));
        object.insert(QStringLiteral("category"), categoryName(message->category));
        object.insert(QStringLiteral("message"), message->message);
        object.insert(QStringLiteral("location"), message->location);
        if (message->textSize >= 0) {
            object.insert(QStringLiteral("messageCut"), true);
            object.insert(QStringLiteral("messageSize"), message->textSize);
        }
    } else if (const ExchangeRecord *exchange = record.exchange()) {
        object.insert(QStringLiteral("type"), QStringLiteral("exchange"));
        object.insert(QStringLiteral("category"), categoryName(exchange->category));
        object.insert(QStringLiteral("id"), exchange->request.id);
        object.insert(QStringLiteral("request"),
            QJsonObject { { QStringLiteral("url"), exchange->request.url },
                { QStringLiteral("method"), exchange->request.method },
                { QStringLiteral("headers"), headersJson(exchange->request.headers) },
                { QStringLiteral("sentAt"), timeText(exchange->request.sentAt) } });
        if (exchange->response) {
            const ResponseRecord &response = *exchange->response;
            object.insert(QStringLiteral("response"),
                QJsonObject { { QStringLiteral("statusCode"), response.statusCode },
                    { QStringLiteral("headers"), headersJson(response.headers) },
                    { QStringLiteral("body"), response.body }, { QStringLiteral("bodySize"), exchange->responseSize() },
                    { QStringLiteral("bodyCut"), response.bodyCut },
                    { QStringLiteral("receivedAt"), timeText(response.receivedAt) },
                    { QStringLiteral("url"), response.url } });
            object.insert(QStringLiteral("durationMs"), exchange->durationMs());
        } else {
            object.insert(QStringLiteral("response"), QJsonValue::Null);
        }
    } else if (const NavigationRecord *navigation = record.navigation()) {
        object.insert(QStringLiteral("type"), QStringLiteral("navigation"));
        object.insert(QStringLiteral("route"), navigation->route);
        object.insert(QStringLiteral("previousRoute"), navigation->previousRoute);
        object.insert(QStringLiteral("kind"), navigation->kind);
    }
    return object;
}

QByteArray jsonLine(const EventRecord &record)
{
    return QJsonDocument(toJson(record)).toJson(QJsonDocument::Compact) + '\n';
}

QString toText(const EventRecord &record)
{
    QString text = timeText(record.time()) + u' ';
    if (const MessageRecord *message = record.message()) {
        text += (message->isError ? QStringLiteral("ERROR ") : QStringLiteral("INFO  ")) + oneLine(message->message);
        if (message->textSize >= 0)
            text += QStringLiteral(" [cut; %1 bytes in all]").arg(message->textSize);
    } else if (const ExchangeRecord *exchange = record.exchange()) {
        text += QStringLiteral("HTTP  #") + exchange->request.id + u' ' + exchange->request.method + u' '
            + oneLine(exchange->request.url);
        if (exchange->response) {
            text += QStringLiteral(" -> %1 (%2 ms, %3 bytes)")
                        .arg(exchange->response->statusCode)
                        .arg(exchange->durationMs())
                        .arg(exchange->responseSize());
        } else {
            text += QStringLiteral(" -> no response");
        }
        for (auto it = exchange->request.headers.cbegin(); it != exchange->request.headers.cend(); ++it)
            text += QStringLiteral("\n  > ") + oneLine(it.key()) + QStringLiteral(": ") + oneLine(it.value());
        if (exchange->response) {
            const ResponseRecord &response = *exchange->response;
            for (auto it = response.headers.cbegin(); it != response.headers.cend(); ++it)
                text += QStringLiteral("\n  < ") + oneLine(it.key()) + QStringLiteral(": ") + oneLine(it.value());
            if (!response.body.isEmpty()) {
                appendIndented(text, response.body);
                if (response.bodyCut)
                    text += QStringLiteral("\n    [cut; %1 bytes in all]").arg(response.bodySize);
            }
        }
    } else if (const NavigationRecord *navigation = record.navigation()) {
        text += QStringLiteral("ROUTE ") + navigation->kind + u' ' + oneLine(navigation->route);
        if (!navigation->previousRoute.isEmpty())
            text += QStringLiteral(" (from ") + oneLine(navigation->previousRoute) + u')';
    }
    return text;
}

Format formatForPath(const QString &path)
{
    const QString lower = path.toLower();
    return lower.endsWith(u".txt") || lower.endsWith(u".log") ? Format::PlainText : Format::JsonLines;
}

bool writeFile(const QString &path, const QList<EventRecord> &records, Format format, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    for (const EventRecord &record : records) {
        file.write(format == Format::JsonLines ? jsonLine(record) : toText(record).toUtf8() + '\n');
        if (file.error() != QFileDevice::NoError)
            break;
    }
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace EventLogExport
