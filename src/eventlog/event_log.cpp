#include "eventlog/event_log.h"

#include <QFileInfo>

#include <algorithm>
#include <chrono>

namespace
{

QString locationText(const SourceLocation &where)
{
    return QFileInfo(QString::fromUtf8(where.file_name())).fileName() + u':' + QString::number(where.line());
}

// Memory of a string as Qt holds it: a header and UTF-16 code units.
qint64 stringBytes(const QString &text)
{
    return text.isEmpty() ? 0 : 24 + 2 * qint64(text.size());
}

qint64 headerBytes(const HeaderMap &headers)
{
    qint64 bytes = 0;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        bytes += 48 + stringBytes(it.key()) + stringBytes(it.value()); // a map node and its two strings
    return bytes;
}

// Keeps the start of `text` that fits in `maxBytes` of UTF-8 and returns the UTF-8 size of the
// whole; a surrogate pair is never split.
qint64 cutToUtf8Bytes(QString &text, qint64 maxBytes)
{
    const qint64 whole = EventLog::utf8Size(text);
    if (whole <= maxBytes)
        return whole;
    qint64 bytes = 0;
    qsizetype kept = 0;
    while (kept < text.size()) {
        const char16_t c = text.at(kept).unicode();
        const bool pair = QChar::isHighSurrogate(c) && kept + 1 < text.size() && text.at(kept + 1).isLowSurrogate();
        const qint64 size = c < 0x80 ? 1 : c < 0x800 ? 2 : pair ? 4 : 3;
        if (bytes + size > maxBytes)
            break;
        bytes += size;
        kept += pair ? 2 : 1;
    }
    text.truncate(kept);
    text.squeeze();
    return whole;
}

bool bySerial(const EventRecord &record, quint64 serial)
{
    return record.serial < serial;
}

} // namespace

qint64 ExchangeRecord::durationMs() const
{
    return response ? request.sentAt.msecsTo(response->receivedAt) : -1;
}

qint64 ExchangeRecord::responseSize() const
{
    if (!response)
        return -1;
    return response->bodySize >= 0 ? response->bodySize : EventLog::utf8Size(response->body);
}

bool ExchangeRecord::succeeded() const
{
    return !response || (response->statusCode >= 100 && response->statusCode < 400);
}

EventShare EventRecord::share() const
{
    if (const auto *m = message()) {
        if (m->category == EventCategory::Activity)
            return EventShare::Activity;
        return m->isError ? EventShare::Errors : EventShare::Routine;
    }
    if (const auto *e = exchange()) {
        if (e->category == EventCategory::Activity)
            return EventShare::Activity;
        return e->succeeded() ? EventShare::Routine : EventShare::Errors;
    }
    return EventShare::Activity;
}

QDateTime EventRecord::time() const
{
    if (const auto *m = message())
        return m->time;
    if (const auto *e = exchange())
        return e->request.sentAt;
    return navigation()->time;
}

qint64 EventRecord::byteSize() const
{
    qint64 bytes = qint64(sizeof(EventRecord));
    if (const auto *m = message())
        return bytes + stringBytes(m->message) + stringBytes(m->location);
    if (const auto *e = exchange()) {
        bytes += stringBytes(e->request.id) + stringBytes(e->request.url) + stringBytes(e->request.method)
            + headerBytes(e->request.headers);
        if (e->response)
            bytes += stringBytes(e->response->id) + stringBytes(e->response->url) + stringBytes(e->response->body)
                + headerBytes(e->response->headers);
        return bytes;
    }
    const auto *n = navigation();
    return bytes + stringBytes(n->route) + stringBytes(n->previousRoute) + stringBytes(n->kind);
}

EventLog &EventLog::instance()
{
    static EventLog log;
    return log;
}

void EventLog::info(const QString &message, EventCategory category, SourceLocation where)
{
    MessageRecord record { message, locationText(where), false, QDateTime::currentDateTime(), category };
    const qint64 whole = cutToUtf8Bytes(record.message, keptTextBytes);
    if (record.message.size() < message.size())
        record.textSize = whole;
    append(std::move(record));
}

void EventLog::error(const QString &message, EventCategory category, SourceLocation where)
{
    MessageRecord record { message, locationText(where), true, QDateTime::currentDateTime(), category };
    const qint64 whole = cutToUtf8Bytes(record.message, keptTextBytes);
    if (record.message.size() < message.size())
        record.textSize = whole;
    append(std::move(record));
}

void EventLog::logRequest(const RequestRecord &request, EventCategory category)
{
    _exchangesById[request.id].push_back(_nextSerial);
    append(ExchangeRecord { request, std::nullopt, category });
}

void EventLog::logResponse(const ResponseRecord &response)
{
    const auto found = _exchangesById.constFind(response.id);
    if (found == _exchangesById.cend() || found->empty())
        return;
    const quint64 serial = found->front();
    EventShare share = EventShare::Routine;
    EventRecord *record = findMutable(serial, &share);
    if (!record)
        return;
    auto &exchange = std::get<ExchangeRecord>(record->data);
    const qint64 before = record->byteSize();
    ResponseRecord kept = response;
    kept.bodySize = cutToUtf8Bytes(kept.body, keptTextBytes);
    kept.bodyCut = kept.body.size() < response.body.size();
    exchange.response = std::move(kept);
    const qint64 growth = record->byteSize() - before;
    _bytes += growth;
    _shareBytes[size_t(share)] += growth;
    const EventShare now = record->share();
    if (now != share)
        moveToShare(serial, share, now);
    Q_EMIT recordReplaced(indexOf(serial));
    trim();
}

void EventLog::logNavigation(const QString &route, const QString &previousRoute, const QString &kind)
{
    append(NavigationRecord { route, previousRoute, kind, QDateTime::currentDateTime() });
}

qsizetype EventLog::size() const
{
    qsizetype total = 0;
    for (const Share &share : _shares)
        total += qsizetype(share.size());
    return total;
}

const EventRecord &EventLog::at(qsizetype index) const
{
    Q_ASSERT(index >= 0 && index < size());
    // The newest and the oldest are asked for most; they are the ends of the shares.
    if (index == size() - 1 || index == 0) {
        const EventRecord *best = nullptr;
        for (const Share &share : _shares) {
            if (share.empty())
                continue;
            const EventRecord &candidate = index == 0 ? share.front() : share.back();
            if (!best || (index == 0 ? candidate.serial < best->serial : candidate.serial > best->serial))
                best = &candidate;
        }
        return *best;
    }
    // The record whose rank in time order is `index`: in one share, the position p whose
    // records before it in all shares number exactly `index`; that count grows with p.
    for (size_t s = 0; s < _shares.size(); ++s) {
        const Share &share = _shares[s];
        qsizetype low = 0;
        qsizetype high = qsizetype(share.size());
        while (low < high) {
            const qsizetype middle = low + (high - low) / 2;
            const quint64 serial = share[size_t(middle)].serial;
            qsizetype rank = middle;
            for (size_t t = 0; t < _shares.size(); ++t) {
                if (t != s)
                    rank += std::lower_bound(_shares[t].begin(), _shares[t].end(), serial, bySerial)
                        - _shares[t].begin();
            }
            if (rank == index)
                return share[size_t(middle)];
            if (rank < index)
                low = middle + 1;
            else
                high = middle;
        }
    }
    Q_UNREACHABLE();
}

QList<EventRecord> EventLog::records() const
{
    QList<EventRecord> all;
    all.reserve(size());
    std::array<size_t, eventShareCount> next {};
    for (;;) {
        int pick = -1;
        for (int s = 0; s < eventShareCount; ++s) {
            if (next[size_t(s)] < _shares[size_t(s)].size()
                && (pick < 0
                    || _shares[size_t(s)][next[size_t(s)]].serial < _shares[size_t(pick)][next[size_t(pick)]].serial))
                pick = s;
        }
        if (pick < 0)
            return all;
        all.append(_shares[size_t(pick)][next[size_t(pick)]++]);
    }
}

const EventRecord *EventLog::find(quint64 serial) const
{
    return const_cast<EventLog *>(this)->findMutable(serial);
}

EventRecord *EventLog::findMutable(quint64 serial, EventShare *shareOf)
{
    for (size_t s = 0; s < _shares.size(); ++s) {
        Share &share = _shares[s];
        if (share.empty() || serial < share.front().serial || serial > share.back().serial)
            continue;
        const auto found = std::lower_bound(share.begin(), share.end(), serial, bySerial);
        if (found != share.end() && found->serial == serial) {
            if (shareOf)
                *shareOf = EventShare(s);
            return &*found;
        }
    }
    return nullptr;
}

qsizetype EventLog::indexOf(quint64 serial) const
{
    if (!find(serial))
        return -1;
    qsizetype index = 0;
    for (const Share &share : _shares)
        index += std::lower_bound(share.begin(), share.end(), serial, bySerial) - share.begin();
    return index;
}

qint64 EventLog::droppedCount() const
{
    qint64 total = 0;
    for (const qint64 count : _dropped)
        total += count;
    return total;
}

void EventLog::setLimits(const EventLogLimits &limits)
{
    _limits = limits;
    _limits.records = qMax<qsizetype>(1, limits.records);
    trim();
}

void EventLog::setCapacity(qsizetype capacity)
{
    EventLogLimits limits = _limits;
    limits.records = qMax<qsizetype>(1, capacity);
    limits.errorRecords = qMax<qsizetype>(1, limits.records / 4);
    limits.activityRecords = limits.errorRecords;
    setLimits(limits);
}

void EventLog::clear()
{
    for (Share &share : _shares)
        share.clear();
    _shareBytes = {};
    _dropped = {};
    _bytes = 0;
    _exchangesById.clear();
    Q_EMIT cleared();
}

ExchangeStart EventLog::startExchange()
{
    const auto now = std::chrono::system_clock::now();
    const qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    return { QDateTime::fromMSecsSinceEpoch(micros / 1000), exchangeId(micros) };
}

QString EventLog::exchangeId(qint64 x)
{
    // >> on a signed value is an arithmetic shift in C++20.
    return QString::number((x ^ (x >> 30)) & 0x3FFFFFFF);
}

qint64 EventLog::utf8Size(QStringView text)
{
    qint64 bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3; // a lone surrogate becomes U+FFFD
        }
    }
    return bytes;
}

void EventLog::append(EventRecord::Data data)
{
    EventRecord record { _nextSerial++, std::move(data) };
    const EventShare share = record.share();
    const qint64 bytes = record.byteSize();
    _bytes += bytes;
    _shareBytes[size_t(share)] += bytes;
    _shares[size_t(share)].push_back(std::move(record));
    Q_EMIT recordAppended(size() - 1);
    trim();
}

void EventLog::moveToShare(quint64 serial, EventShare from, EventShare to)
{
    Share &source = _shares[size_t(from)];
    const auto found = std::lower_bound(source.begin(), source.end(), serial, bySerial);
    Q_ASSERT(found != source.end() && found->serial == serial);
    const qint64 bytes = found->byteSize();
    Share &target = _shares[size_t(to)];
    // Answers come soon after their requests: both positions are near the newest end.
    target.insert(std::lower_bound(target.begin(), target.end(), serial, bySerial), std::move(*found));
    source.erase(found);
    _shareBytes[size_t(from)] -= bytes;
    _shareBytes[size_t(to)] += bytes;
}

void EventLog::dropOldest(EventShare which)
{
    Share &share = _shares[size_t(which)];
    const EventRecord &oldest = share.front();
    if (const auto *exchange = oldest.exchange()) {
        auto found = _exchangesById.find(exchange->request.id);
        if (found != _exchangesById.end()) {
            found->erase(std::remove(found->begin(), found->end(), oldest.serial), found->end());
            if (found->empty())
                _exchangesById.erase(found);
        }
    }
    const qint64 bytes = oldest.byteSize();
    _bytes -= bytes;
    _shareBytes[size_t(which)] -= bytes;
    share.pop_front();
    ++_dropped[size_t(which)];
}

void EventLog::trim()
{
    qsizetype dropped = 0;
    const auto keepOwn = [&](EventShare which, qsizetype records, qint64 bytes) {
        const Share &share = _shares[size_t(which)];
        while (!share.empty()
            && (qsizetype(share.size()) > records || (_shareBytes[size_t(which)] > bytes && share.size() > 1))) {
            dropOldest(which);
            ++dropped;
        }
    };
    keepOwn(EventShare::Errors, _limits.errorRecords, _limits.errorBytes);
    keepOwn(EventShare::Activity, _limits.activityRecords, _limits.activityBytes);

    // Routine records use the room the others leave; they go first when the whole is full.
    while ((size() > _limits.records || _bytes > _limits.bytes) && size() > 1) {
        EventShare which = EventShare::Routine;
        if (_shares[size_t(EventShare::Routine)].empty()) {
            const Share &errors = _shares[size_t(EventShare::Errors)];
            const Share &activity = _shares[size_t(EventShare::Activity)];
            which = activity.empty() || (!errors.empty() && errors.front().serial < activity.front().serial)
                ? EventShare::Errors
                : EventShare::Activity;
        }
        dropOldest(which);
        ++dropped;
    }
    if (dropped > 0)
        Q_EMIT recordsDropped(dropped);
}
