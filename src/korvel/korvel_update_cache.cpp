#include "korvel/korvel_update_cache.h"

#include "korvel/korvel_update_cache_download.h"

#include "eventlog/event_log.h"
#include "korvel/file_digest.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace
{

KorvelUpdateCache::Config resolved(KorvelUpdateCache::Config config)
{
    if (config.indexPath.isEmpty()) {
        config.indexPath = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + u'/' + config.key
            + QStringLiteral(".json");
    }
    if (config.storeDir.isEmpty())
        config.storeDir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + u'/' + config.key;
    config.maxEntries = std::max(1, config.maxEntries);
    config.maxConcurrentDownloads = std::max(1, config.maxConcurrentDownloads);
    config.maxDownloadBytes = std::max<qint64>(1, config.maxDownloadBytes);
    return config;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// KorvelUpdateCache

KorvelUpdateCache::KorvelUpdateCache(Config config, QObject *parent)
    : QObject(parent)
    , _config(resolved(std::move(config)))
    , _index(_config.indexPath, _config.maxDownloadBytes, _config.lockWait)
    , _nam(_config.nam)
{
    if (!_nam)
        _nam = new QNetworkAccessManager(this);
}

KorvelUpdateCache::~KorvelUpdateCache()
{
    // Stop what runs without calling back into a half-destroyed cache; listeners learn that
    // their sequence ended.
    const QList<Download *> downloads = _downloads.values();
    _downloads.clear();
    _waiting.clear();
    for (Download *download : downloads) {
        if (download->reply) {
            download->reply->disconnect(this);
            download->reply->abort();
            download->reply->deleteLater();
        }
        if (download->file.isOpen())
            download->file.remove();
        for (const QPointer<CacheEventStream> &listener : std::as_const(download->listeners)) {
            if (listener)
                listener->end();
        }
        delete download;
    }
}

KorvelUpdateCache &KorvelUpdateCache::instance()
{
    static QPointer<KorvelUpdateCache> cache;
    if (!cache)
        cache = new KorvelUpdateCache(Config {}, QCoreApplication::instance());
    return *cache;
}

QString KorvelUpdateCache::indexPath() const
{
    return _config.indexPath;
}

QString KorvelUpdateCache::storeDir() const
{
    return _config.storeDir;
}

QString KorvelUpdateCache::filePath(const QString &fileName) const
{
    return QDir(_config.storeDir).filePath(fileName);
}

qsizetype KorvelUpdateCache::entryCount()
{
    reloadIndex();
    return _entries.size();
}

int KorvelUpdateCache::runningDownloads() const
{
    return _running;
}

int KorvelUpdateCache::waitingDownloads() const
{
    return int(_waiting.size());
}

std::unique_ptr<CacheEventStream> KorvelUpdateCache::fileEvents(const QUrl &url, bool withProgress)
{
    std::unique_ptr<CacheEventStream> stream(new CacheEventStream(withProgress));
    scheduleCleanup();

    const QString key = url.toString(QUrl::FullyEncoded);
    if (url.scheme() != u"http" && url.scheme() != u"https") {
        stream->push(CacheError { QStringLiteral("Not a download address: ") + key });
        stream->end();
        return stream;
    }

    if (Download *running = _downloads.value(key)) {
        if (running->latest && (withProgress || !std::holds_alternative<CacheProgress>(*running->latest)))
            stream->push(*running->latest);
        running->listeners.append(stream.get());
        return stream;
    }

    auto *download = new Download;
    download->url = url;
    download->key = key;
    download->listeners.append(stream.get());
    _downloads.insert(key, download);

    // Another process may have stored or removed files since we last looked.
    reloadIndex();
    if (std::optional<Entry> entry = liveEntry(key)) {
        if (isChecked(*entry))
            serveEntry(download, *entry);
        else
            checkThenServe(download, *entry);
        return stream;
    }
    queueDownload(download);
    return stream;
}

void KorvelUpdateCache::removeFile(const QUrl &url)
{
    const QString key = url.toString(QUrl::FullyEncoded);
    changeIndex([this, &key](CacheIndex::Entries &entries) {
        const auto it = entries.constFind(key);
        if (it == entries.constEnd())
            return;
        QFile::remove(filePath(it->fileName));
        entries.erase(it);
    });
}

// ---------------------------------------------------------------------------------------------
// Stored files

void KorvelUpdateCache::reloadIndex()
{
    _entries = _index.read();
}

bool KorvelUpdateCache::changeIndex(const std::function<void(CacheIndex::Entries &)> &change)
{
    QString error;
    CacheIndex::Entries written;
    if (!_index.update(change, &written, &error)) {
        EventLog::instance().error(error);
        return false;
    }
    _entries = std::move(written);
    return true;
}

std::optional<KorvelUpdateCache::Entry> KorvelUpdateCache::liveEntry(const QString &url)
{
    const auto it = _entries.constFind(url);
    if (it == _entries.constEnd())
        return std::nullopt;
    const Entry entry = *it;
    const QFileInfo info(filePath(entry.fileName));
    if (!info.isFile() || info.isSymLink() || info.size() != entry.size) {
        // Gone or changed behind our back: not something we may hand out.
        forgetEntry(entry.url, entry.fileName);
        return std::nullopt;
    }
    return entry;
}

void KorvelUpdateCache::forgetEntry(const QString &url, const QString &fileName)
{
    changeIndex([this, &url, &fileName](CacheIndex::Entries &entries) {
        const auto it = entries.constFind(url);
        if (it == entries.constEnd() || it->fileName != fileName)
            return;
        QFile::remove(filePath(fileName));
        entries.erase(it);
    });
    _checked.remove(fileName);
}

bool KorvelUpdateCache::isChecked(const Entry &entry) const
{
    const auto it = _checked.constFind(entry.fileName);
    if (it == _checked.constEnd() || it->sha256 != entry.sha256)
        return false;
    const QFileInfo info(filePath(entry.fileName));
    return info.size() == it->size && info.lastModified() == it->modified;
}

void KorvelUpdateCache::markChecked(const QString &fileName, const QByteArray &sha256)
{
    const QFileInfo info(filePath(fileName));
    _checked.insert(fileName, Checked { info.size(), info.lastModified(), sha256 });
}

QCoro::Task<> KorvelUpdateCache::checkThenServe(Download *download, Entry entry)
{
    QPointer<KorvelUpdateCache> self(this);
    const QString path = filePath(entry.fileName);
    const QFileInfo before(path);
    const std::optional<QByteArray> digest = co_await FileDigest::sha256(path);
    if (!self)
        co_return; // the download went with the cache
    const QFileInfo after(path);
    const bool unchanged = after.size() == before.size() && after.lastModified() == before.lastModified();
    if (digest && *digest == entry.sha256 && unchanged) {
        _checked.insert(entry.fileName, Checked { before.size(), before.lastModified(), entry.sha256 });
        serveEntry(download, entry);
        co_return;
    }
    EventLog::instance().error(QStringLiteral("The cached file of ") + entry.url
        + (digest ? QStringLiteral(" does not match its SHA-256 digest") : QStringLiteral(" cannot be read"))
        + QStringLiteral("; it is downloaded again."));
    forgetEntry(entry.url, entry.fileName);
    queueDownload(download);
}

void KorvelUpdateCache::serveEntry(Download *download, const Entry &entry)
{
    // Opened now: what is handed out stays readable until its last user lets go, even when
    // another process replaces or removes the entry meanwhile.
    const std::shared_ptr<QFile> opened = openForReading(filePath(entry.fileName));
    if (!opened) {
        forgetEntry(entry.url, entry.fileName);
        queueDownload(download);
        return;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    changeIndex([&entry, &now](CacheIndex::Entries &entries) {
        const auto it = entries.find(entry.url);
        if (it != entries.end() && it->fileName == entry.fileName)
            it->touched = now;
    });
    const CachedFile cached { download->url, filePath(entry.fileName), opened, CacheSource::Cache, entry.validTill,
        entry.sha256 };
    broadcast(download, cached);
    if (entry.validTill > now) {
        finishDownload(download, std::nullopt);
        return;
    }
    download->previous = entry;
    queueDownload(download);
}

