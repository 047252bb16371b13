#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <coroutine>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

class QNetworkAccessManager;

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
    CacheSource source = CacheSource::Online;
    QDateTime validTill;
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

// The process-wide cache of downloaded firmware files, keyed by download URL.
//
// Stored files live in a per-user private folder (owner-only permissions), under freshly
// generated names; a download is written to a temporary file in that folder and renamed
// into place only when the whole body has arrived. The index (URL, file, size, valid-until,
// last use) is a JSON file in the per-user application-data folder, written atomically. A
// missing or unreadable index, or a stored file that is missing or has the wrong size, counts
// as no entry.
//
// Events for one URL (`fileEvents`):
//  - a valid entry: one "Cache" file event, then the end (no download, no progress);
//  - a stale entry: a "Cache" file event, then a download without progress events; success
//    adds an "Online" file event; a failure ends the sequence quietly, except status 404,
//    which removes the entry and delivers the error;
//  - no entry: a download, a progress event per received chunk (when asked for), then an
//    "Online" file event or an error event.
// Status 200 and 202 store the body, 304 keeps the stored file and renews it, anything else
// fails with "Invalid statusCode: <status>". A body shorter than its announced length fails
// and is never stored. Validity comes from Cache-Control ("max-age=N" with N > 0: N seconds;
// "no-cache": stale at once; otherwise the stale period).
//
// Requests for a URL whose download runs join it: every listener gets the same events, and a
// late one first gets the most recent event. At most `maxConcurrentDownloads` downloads run;
// the rest wait in arrival order; one that moves no byte for `inactivityTimeout` fails. About `cleanupDelay` after a
// use, entries not used for the stale period and the least recently used beyond `maxEntries` leave with their files.
class KorvelUpdateCache final : public QObject
{
    Q_OBJECT

public:
    struct Config {
        QString key = QStringLiteral("korvelupdatecache");
        QString indexPath; // empty: <AppLocalDataLocation>/<key>.json
        QString storeDir; // empty: <CacheLocation>/<key>
        int maxEntries = 20;
        std::chrono::seconds stalePeriod { 604800 };
        std::chrono::milliseconds cleanupDelay { 10000 };
        int maxConcurrentDownloads = 10;
        // A download that moves no byte for this long fails, so that a stalled server cannot
        // hold a download slot (and the updates waiting on it) for ever.
        std::chrono::milliseconds inactivityTimeout { 60000 };
        QNetworkAccessManager *nam = nullptr; // empty: the cache makes its own
    };

    explicit KorvelUpdateCache(Config config, QObject *parent = nullptr);
    ~KorvelUpdateCache() override;

    // korvelUpdateCache: created on first use with the default configuration, owned by the
    // application object.
    static KorvelUpdateCache &instance();

    // The events for `url`, as described above. The stream belongs to the caller; dropping
    // it stops listening (a running download goes on for the others and for the cache).
    std::unique_ptr<CacheEventStream> fileEvents(const QUrl &url, bool withProgress = true);

    // Forgets `url`'s entry and deletes its file.
    void removeFile(const QUrl &url);
    // Removes stale entries and those beyond the bound now (normally done after a pause).
    void cleanUpNow();

    const Config &config() const { return _config; }
    QString indexPath() const;
    QString storeDir() const;
    qsizetype entryCount();
    int runningDownloads() const;
    int waitingDownloads() const;

private:
    struct Entry {
        QString url;
        QString fileName;
        qint64 size = 0;
        QDateTime validTill;
        QDateTime touched;
    };
    struct Download;

    void loadIndex();
    void saveIndex();
    std::optional<Entry> liveEntry(const QString &url);
    void removeEntry(const QString &url);
    void scheduleCleanup();
    void startWaitingDownloads();
    void startDownload(Download *download);
    void readHeaders(Download *download);
    void onReadyRead(Download *download);
    void onFinished(Download *download);
    void finishDownload(Download *download, const std::optional<CacheEvent> &last);
    void broadcast(Download *download, const CacheEvent &event);
    QDateTime validTillFor(const QByteArray &cacheControl) const;
    void ensureStoreDir();

    Config _config;
    QNetworkAccessManager *_nam = nullptr;
    bool _indexLoaded = false;
    QHash<QString, Entry> _entries;
    QHash<QString, Download *> _downloads; // by URL, running or waiting
    std::deque<Download *> _waiting;
    int _running = 0;
    bool _cleanupScheduled = false;
};
