#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <deque>
#include <optional>
#include "base/source_location.h"
#include <variant>

using HeaderMap = QMap<QString, QString>;

struct MessageRecord {
    QString message;
    QString location; // file:line of the caller
    bool isError = false;
    QDateTime time;
};

struct RequestRecord {
    QString id;
    QString url;
    QString method;
    HeaderMap headers;
    QDateTime sentAt;
};

struct ResponseRecord {
    QString id;
    int statusCode = 0;
    HeaderMap headers;
    QString body;
    QDateTime receivedAt;
    QString url;
};

struct ExchangeRecord {
    RequestRecord request;
    std::optional<ResponseRecord> response;

    // received-at minus sent-at, or -1 while unanswered
    qint64 durationMs() const;
    // size of the response body in UTF-8 bytes, or -1 while unanswered
    qint64 responseSize() const;
};

struct NavigationRecord {
    QString route;
    QString previousRoute;
    QString kind; // "push", "pop", "replace", "remove"
    QDateTime time;
};

struct EventRecord {
    quint64 serial = 0; // increases by one per record, never reused in a run
    using Data = std::variant<MessageRecord, ExchangeRecord, NavigationRecord>;
    Data data;

    const MessageRecord *message() const { return std::get_if<MessageRecord>(&data); }
    const ExchangeRecord *exchange() const { return std::get_if<ExchangeRecord>(&data); }
    const NavigationRecord *navigation() const { return std::get_if<NavigationRecord>(&data); }
};

// The start of one HTTP exchange: when it was sent and the id its two records share.
struct ExchangeStart {
    QDateTime sentAt;
    QString id;
};

// Process-wide, in-memory recorder of the run's log messages, HTTP exchanges and route
// changes, in the order they were made. Only the newest `capacity()` records are kept so
// that a day-long session with periodic refreshes stays bounded in memory.
class EventLog final : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype defaultCapacity = 20000;

    static EventLog &instance();

    void info(const QString &message, SourceLocation where = SourceLocation::current());
    void error(const QString &message, SourceLocation where = SourceLocation::current());
    void logRequest(const RequestRecord &request);
    // Pairs with the first held exchange of the same id; a response without one is dropped.
    void logResponse(const ResponseRecord &response);
    void logNavigation(const QString &route, const QString &previousRoute, const QString &kind);

    qsizetype size() const { return qsizetype(_records.size()); }
    const EventRecord &at(qsizetype index) const { return _records[size_t(index)]; }
    QList<EventRecord> records() const;

    qsizetype capacity() const { return _capacity; }
    void setCapacity(qsizetype capacity);
    void clear();

    // Reads the clock and derives the exchange id from its microseconds since the epoch.
    static ExchangeStart startExchange();
    static QString exchangeId(qint64 microsecondsSinceEpoch);

Q_SIGNALS:
    void recordAppended(qsizetype index);
    void recordReplaced(qsizetype index); // an exchange got its response
    void recordsDropped(qsizetype count); // the oldest `count` records left
    void cleared();

private:
    void append(EventRecord::Data data);
    void trim();

    std::deque<EventRecord> _records;
    QHash<QString, std::deque<quint64>> _exchangesById; // serials, oldest first
    quint64 _nextSerial = 0;
    qsizetype _capacity = defaultCapacity;
};
