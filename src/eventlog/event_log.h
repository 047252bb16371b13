#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <array>
#include <deque>
#include <optional>
#include "base/source_location.h"
#include <variant>

using HeaderMap = QMap<QString, QString>;

// What a record is about, as far as keeping it is concerned. Activity is the operator's own
// work and the application's milestones: scans and bulk updates (started, ended, cancelled,
// each miner's outcome, failure and verdict), start-up and page changes. Everything else is
// routine, an update's exchanges with its miner included (a failed one keeps its place in the
// errors share).
enum class EventCategory { Routine, Activity };

// The three shares of the log, each bounded on its own so that a flood in one cannot push out
// the others: routine messages and successful exchanges; errors and failed exchanges; activity.
enum class EventShare { Routine, Errors, Activity };
inline constexpr int eventShareCount = 3;

struct MessageRecord {
    QString message; // at most EventLog::keptTextBytes of it, see textSize
    QString location; // file:line of the caller
    bool isError = false;
    QDateTime time;
    EventCategory category = EventCategory::Routine;
    qint64 textSize = -1; // UTF-8 bytes of the whole message when it was cut, else -1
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
    QString body; // at most EventLog::keptTextBytes of the body, see bodySize
    QDateTime receivedAt;
    QString url;
    qint64 bodySize = -1; // UTF-8 bytes of the whole body; set by the log
    bool bodyCut = false; // true when `body` holds only the start of it
};

struct ExchangeRecord {
    RequestRecord request;
    std::optional<ResponseRecord> response;
    EventCategory category = EventCategory::Routine;

    // received-at minus sent-at, or -1 while unanswered
    qint64 durationMs() const;
    // size of the whole response body in UTF-8 bytes (also when the log kept only its start),
    // or -1 while unanswered
    qint64 responseSize() const;
    // An answer below 400; an unanswered exchange counts as successful until it fails.
    bool succeeded() const;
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

    EventShare share() const;
    QDateTime time() const;
    // What the record holds in memory, roughly: what the log's byte budget counts.
    qint64 byteSize() const;
};

// The start of one HTTP exchange: when it was sent and the id its two records share.
struct ExchangeStart {
    QDateTime sentAt;
    QString id;
};

// The bounds of the log: records and bytes in all, and for errors and activity a part of both
// that only records of their own share take. Routine records use what the others leave.
struct EventLogLimits {
    qsizetype records = 20000;
    qint64 bytes = qint64(64) << 20;
    qsizetype errorRecords = 5000;
    qint64 errorBytes = qint64(16) << 20;
    qsizetype activityRecords = 5000;
    qint64 activityBytes = qint64(16) << 20;
};

// Process-wide, in-memory recorder of the run's log messages, HTTP exchanges and route
// changes, shown in the order they were made. A long session with periodic refreshes stays
// bounded in records and in bytes; when a share is full its own oldest records leave first, so
// routine traffic never pushes out an error or the record of a scan or an update.
class EventLog final : public QObject
{
    Q_OBJECT

public:
    static constexpr qsizetype defaultCapacity = EventLogLimits {}.records;
    // A body or message keeps at most this many UTF-8 bytes; the record says how big it was.
    static constexpr qint64 keptTextBytes = 64 * 1024;

    static EventLog &instance();

    void info(const QString &message, EventCategory category = EventCategory::Routine,
        SourceLocation where = SourceLocation::current());
    void error(const QString &message, EventCategory category = EventCategory::Routine,
        SourceLocation where = SourceLocation::current());
    void logRequest(const RequestRecord &request, EventCategory category = EventCategory::Routine);
    // Pairs with the first held exchange of the same id; a response without one is dropped.
    void logResponse(const ResponseRecord &response);
    void logNavigation(const QString &route, const QString &previousRoute, const QString &kind);

    // Records held, oldest first; `at` counts in that order.
    qsizetype size() const;
    const EventRecord &at(qsizetype index) const;
    QList<EventRecord> records() const;
    // The record with `serial`, or nullptr once it has left the log.
    const EventRecord *find(quint64 serial) const;
    // The position of the record with `serial` in the order of `at`, or -1.
    qsizetype indexOf(quint64 serial) const;
    qint64 byteSize() const { return _bytes; }
    qsizetype shareSize(EventShare share) const { return qsizetype(_shares[size_t(share)].size()); }

    // Records that left the log to make room (since the start or the last clear()).
    qint64 droppedCount(EventShare share) const { return _dropped[size_t(share)]; }
    qint64 droppedCount() const;

    const EventLogLimits &limits() const { return _limits; }
    void setLimits(const EventLogLimits &limits);
    qsizetype capacity() const { return _limits.records; }
    // Sets the bound on records; errors and activity each keep a quarter of it.
    void setCapacity(qsizetype capacity);
    void clear();

    // Reads the clock and derives the exchange id from its microseconds since the epoch.
    static ExchangeStart startExchange();
    static QString exchangeId(qint64 microsecondsSinceEpoch);
    // The UTF-8 length of `text` without converting it.
    static qint64 utf8Size(QStringView text);

Q_SIGNALS:
    void recordAppended(qsizetype index); // always the newest: index == size() - 1
    void recordReplaced(qsizetype index); // an exchange got its response
    void recordsDropped(qsizetype count); // `count` records left to make room, from anywhere
    void cleared();

private:
    using Share = std::deque<EventRecord>; // ordered by serial

    void append(EventRecord::Data data);
    EventRecord *findMutable(quint64 serial, EventShare *share = nullptr);
    void moveToShare(quint64 serial, EventShare from, EventShare to);
    void dropOldest(EventShare share);
    void trim();

    std::array<Share, eventShareCount> _shares;
    std::array<qint64, eventShareCount> _shareBytes {};
    std::array<qint64, eventShareCount> _dropped {};
    qint64 _bytes = 0;
    QHash<QString, std::deque<quint64>> _exchangesById; // serials, oldest first
    quint64 _nextSerial = 0;
    EventLogLimits _limits;
};
