#pragma once

#include <QFile>

#include <memory>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <coroutine>
#include <deque>
#include <optional>
#include <variant>

// Bytes of a download received so far, against the length the server announced (none when
// it announced none).
struct CacheProgress {
    qint64 received = 0;
    std::optional<qint64> total;
};

enum class CacheSource { Cache, Online };
// "Cache" or "Online", as written in log records.
QString cacheSourceName(CacheSource source);

// A firmware file on disk: taken from the cache or just downloaded.
struct CachedFile {
    QUrl url;
    QString path;
    // The file, opened for reading when the event was made: it stays readable through this
    // handle whatever happens to `path` afterwards (another process replacing or removing
    // the entry). Shared by every listener of the event; read it only by position.
    std::shared_ptr<QFile> file;
    CacheSource source = CacheSource::Online;
    QDateTime validTill;
    QByteArray sha256; // of the file's content, 64 lower-case hex digits
};

// A failed download. `message` contains "Invalid statusCode: <status>" when the server
// answered with a status we do not store; `statusCode` is 0 when no HTTP answer came.
struct CacheError {
    QString message;
    int statusCode = 0;
};

using CacheEvent = std::variant<CacheProgress, CachedFile, CacheError>;

// One listener's sequence of events for one URL (see KorvelUpdateCache::fileEvents). Events
// wait in the stream until they are taken, so nothing is lost between the request and the
// first `next()`; consecutive progress events that nobody has taken yet collapse into the
// newest, which keeps a slow reader's backlog bounded.
class CacheEventStream final : public QObject
{
    Q_OBJECT

public:
    ~CacheEventStream() override;

    // The next event, or none when the sequence has ended.
    QCoro::Task<std::optional<CacheEvent>> next();
    bool atEnd() const { return _ended && _pending.empty(); }
    bool wantsProgress() const { return _withProgress; }
    // Ends this listener's sequence now: events not taken yet are dropped, a waiting next()
    // returns none. The download goes on for the cache and its other listeners.
    void stopListening();

Q_SIGNALS:
    // Emitted when an event was queued or the sequence ended.
    void changed();

private:
    friend class KorvelUpdateCache;
    struct Arrival;
    explicit CacheEventStream(bool withProgress);
    void push(const CacheEvent &event);
    void end();
    void wake();

    std::deque<CacheEvent> _pending;
    bool _ended = false;
    bool _withProgress = true;
    // The task waiting in next(). It is resumed from the event loop, never from inside the
    // cache's own bookkeeping, and only while this stream exists.
    std::coroutine_handle<> _waiter;
    bool _wakeScheduled = false;
};
