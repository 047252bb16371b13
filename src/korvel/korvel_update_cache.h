#pragma once

#include "korvel/cache_event_stream.h"
#include "korvel/cache_index.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

// The process-wide cache of downloaded firmware files, keyed by download URL.
//
// Stored files live in a per-user private folder (owner-only permissions), under freshly
// generated names; a download is written to a part file in that folder, hashed (SHA-256) as
// it arrives, synced to disk and renamed into place only when the whole body has arrived.
// The index (URL, file, size, digest, valid-until, last use) is a JSON file in the per-user
// application-data folder, shared with every other process of the user through CacheIndex
// (lock file, read-merge-write). A stored file is checked against its digest before its first
// use in this process (in pieces, on the event loop); a file that is missing, of the wrong
// size or content counts as no entry.
//
// Events for one URL (`fileEvents`):
//  - a valid entry: one "Cache" file event, then the end (no download, no progress);
//  - a stale entry: a "Cache" file event, then a download without progress events; success
//    adds an "Online" file event; a failure ends the sequence quietly, except status 404,
//    which removes the entry and delivers the error;
//  - no entry: a download, a progress event per received chunk (when asked for), then an
//    "Online" file event or an error event.
// Status 200 and 202 store the body, 304 keeps the stored file and renews it, anything else
// fails with "Invalid statusCode: <status>". Never stored, and a failure instead: an empty
// body, a body shorter than its announced length or cut short in its chunked framing, an HTML
// page (what proxies and captive portals answer with status 200), and a body larger than
// `maxDownloadBytes`. Validity comes from Cache-Control ("max-age=N" with N > 0: N seconds;
// "no-cache": stale at once; otherwise the stale period).
//
// Requests for a URL whose download runs join it: every listener gets the same events, and a
// late one first gets the most recent event. At most `maxConcurrentDownloads` downloads run;
// the rest wait in arrival order; one that moves no byte for `inactivityTimeout` fails. About
// `cleanupDelay` after a use, entries not used for the stale period and the least recently
// used beyond `maxEntries` leave with their files, and so do files that the index on disk
// does not name.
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
        // Far above any firmware image; a server that sends more is broken or hostile, and
        // must not fill the disk.
        qint64 maxDownloadBytes = qint64(2) * 1024 * 1024 * 1024;
        // How long a change of the shared index waits for another process's change to end.
        std::chrono::milliseconds lockWait { 10000 };
        QNetworkAccessManager *nam = nullptr; // empty: the cache makes its own
    };

    // What a clear removed.
    struct ClearResult {
        int files = 0;
        qint64 bytes = 0;
        QString error; // empty when it succeeded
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
    // Removes stale entries, those beyond the bound and files no entry names, now (normally
    // done after a pause).
    void cleanUpNow();
    // Removes every entry with its file, and every other finished file in the folder, for
    // every process sharing it. Downloads running now go on and are stored when they end.
    ClearResult clear();
    // Bytes of the files in the cache's folder now.
    qint64 storedBytes() const;

    const Config &config() const { return _config; }
    QString indexPath() const;
    QString storeDir() const;
    qsizetype entryCount();
    int runningDownloads() const;
    int waitingDownloads() const;

private:
    using Entry = CacheIndex::Entry;
    struct Download;
    // A file whose content was checked against its digest, as it was then.
    struct Checked {
        qint64 size = 0;
        QDateTime modified;
        QByteArray sha256;
    };

    void reloadIndex();
    bool changeIndex(const std::function<void(CacheIndex::Entries &)> &change);
    std::optional<Entry> liveEntry(const QString &url);
    // Drops `url`'s entry when it still names `fileName` (another process may have stored a
    // newer file meanwhile), deleting that file.
    void forgetEntry(const QString &url, const QString &fileName);
    bool isChecked(const Entry &entry) const;
    void markChecked(const QString &fileName, const QByteArray &sha256);
    QCoro::Task<> checkThenServe(Download *download, Entry entry);
    void serveEntry(Download *download, const Entry &entry);
    void queueDownload(Download *download);
    void scheduleCleanup();
    void startWaitingDownloads();
    void startDownload(Download *download);
    void readHeaders(Download *download);
    void onReadyRead(Download *download);
    void onFinished(Download *download);
    void storeDownload(Download *download, const QByteArray &cacheControl);
    void finishDownload(Download *download, const std::optional<CacheEvent> &last);
    void broadcast(Download *download, const CacheEvent &event);
    QDateTime validTillFor(const QByteArray &cacheControl) const;
    void ensureStoreDir();
    QString filePath(const QString &fileName) const;

    Config _config;
    CacheIndex _index;
    QNetworkAccessManager *_nam = nullptr;
    CacheIndex::Entries _entries; // as last read from disk
    QHash<QString, Checked> _checked; // by file name
    QHash<QString, Download *> _downloads; // by URL: being checked, running or waiting
    std::deque<Download *> _waiting;
    int _running = 0;
    bool _cleanupScheduled = false;
};
