#include "eventlog/event_log.h"

#include <QFileInfo>

#include <chrono>

namespace {

QString locationText(const SourceLocation &where)
{
    return QFileInfo(QString::fromUtf8(where.file_name())).fileName() + u':' + QString::number(where.line());
}

} // namespace

qint64 ExchangeRecord::durationMs() const
{
    return response ? request.sentAt.msecsTo(response->receivedAt) : -1;
}

qint64 ExchangeRecord::responseSize() const
{
    return response ? response->body.toUtf8().size() : -1;
}

EventLog &EventLog::instance()
{
    static EventLog log;
    return log;
}

void EventLog::info(const QString &message, SourceLocation where)
{
    append(MessageRecord{message, locationText(where), false, QDateTime::currentDateTime()});
}

void EventLog::error(const QString &message, SourceLocation where)
{
    append(MessageRecord{message, locationText(where), true, QDateTime::currentDateTime()});
}

void EventLog::logRequest(const RequestRecord &request)
{
    _exchangesById[request.id].push_back(_nextSerial);
    append(ExchangeRecord{request, std::nullopt});
}

void EventLog::logResponse(const ResponseRecord &response)
{
    const auto found = _exchangesById.constFind(response.id);
    if (found == _exchangesById.cend() || found->empty())
        return;
    const qsizetype index = qsizetype(found->front() - _records.front().serial);
    auto &exchange = std::get<ExchangeRecord>(_records[size_t(index)].data);
    exchange.response = response;
    Q_EMIT recordReplaced(index);
}

void EventLog::logNavigation(const QString &route, const QString &previousRoute, const QString &kind)
{
    append(NavigationRecord{route, previousRoute, kind, QDateTime::currentDateTime()});
}

QList<EventRecord> EventLog::records() const
{
    return QList<EventRecord>(_records.begin(), _records.end());
}

void EventLog::setCapacity(qsizetype capacity)
{
    _capacity = qMax<qsizetype>(1, capacity);
    trim();
}

void EventLog::clear()
{
    _records.clear();
    _exchangesById.clear();
    Q_EMIT cleared();
}

ExchangeStart EventLog::startExchange()
{
    const auto now = std::chrono::system_clock::now();
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    return {QDateTime::fromMSecsSinceEpoch(micros / 1000), exchangeId(micros)};
}

QString EventLog::exchangeId(qint64 x)
{
    // >> on a signed value is an arithmetic shift in C++20.
    return QString::number((x ^ (x >> 30)) & 0x3FFFFFFF);
}

void EventLog::append(EventRecord::Data data)
{
    _records.push_back(EventRecord{_nextSerial++, std::move(data)});
    Q_EMIT recordAppended(size() - 1);
    trim();
}

void EventLog::trim()
{
    qsizetype dropped = 0;
    while (size() > _capacity) {
        const EventRecord &oldest = _records.front();
        if (const auto *exchange = oldest.exchange()) {
            auto found = _exchangesById.find(exchange->request.id);
            if (found != _exchangesById.end()) {
                found->pop_front(); // the oldest record of an id is the front of its list
                if (found->empty())
                    _exchangesById.erase(found);
            }
        }
        _records.pop_front();
        ++dropped;
    }
    if (dropped > 0)
        Q_EMIT recordsDropped(dropped);
}
