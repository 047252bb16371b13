#include "korvel/korvel_update_cache.h"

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

// How much of a body Qt may hold before we take it: downloads stream to disk in pieces of
// this size, whatever the file's size.
constexpr qint64 readBufferSize = 1024 * 1024;
// A part file that this process is not writing may be another process's running download;
// the sweep leaves it this long after its last write.
constexpr qint64 partGraceSeconds = 3600;
// Enough of a body's start to tell an HTML page.
constexpr qsizetype headBytes = 64;
// Beyond this, max-age would leave the calendar (and the index's range).
constexpr qint64 maxAgeSeconds = 10'000'000'000;

bool isTransportFailure(QNetworkReply::NetworkError error)
{
    using E = QNetworkReply::NetworkError;
    if (error == E::NoError)
        return false;
    const int code = int(error);
    const bool httpStatus = (code >= int(E::ContentAccessDenied) && code <= int(E::UnknownContentError))
        || (code >= int(E::InternalServerError) && code <= int(E::UnknownServerError));
    return !httpStatus;
}

QString newFileName(const QUrl &url)
{
    QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Keep a short, harmless extension so that a person looking at the folder sees what it is.
    const QString suffix = QFileInfo(url.path()).suffix();
    const bool plain = !suffix.isEmpty() && suffix.size() <= 8
        && std::all_of(suffix.begin(), suffix.end(), [](QChar c) { return c.isLetterOrNumber() && c.unicode() < 128; });
    if (plain)
        name += u'.' + suffix;
    return name;
}

// Proxies, captive portals and misconfigured mirrors answer a firmware URL with an HTML page
// and status 200. No firmware image is an HTML document, so such a body is never stored.
bool isHtmlType(const QByteArray &contentType)
{
    const QByteArray type = contentType.split(';').constFirst().trimmed().toLower();
    return type == "text/html" || type == "application/xhtml+xml";
}

bool startsLikeHtml(const QByteArray &head)
{
    qsizetype i = head.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n'))
        ++i;
    const QByteArray start = head.mid(i, 15).toLower();
    return start.startsWith("<!doctype html") || start.startsWith("<html>") || start.startsWith("<html ");
}

// The part file's bytes on the disk before it gets its final name: after a power cut the
// index must never name a file whose content did not make it.
bool syncToDisk(QFile &file)
{
    if (!file.flush())
        return false;
#ifdef F_FULLFSYNC
    if (::fcntl(file.handle(), F_FULLFSYNC) == 0)
        return true;
#endif
    return ::fsync(file.handle()) == 0;
}

// The rename itself on the disk.
void syncDirectory(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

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

struct KorvelUpdateCache::Download {
    QUrl url;
    QString key;
    std::optional<Entry> previous; // the stale entry being refreshed
    QList<QPointer<CacheEventStream>> listeners;
    std::optional<CacheEvent> latest;
    QPointer<QNetworkReply> reply;
    QFile file;
    QCryptographicHash hash { QCryptographicHash::Sha256 };
    QByteArray head; // the body's first bytes
    QByteArray contentType;
    qint64 received = 0;
    std::optional<qint64> total;
    bool started = false; // holds a download slot
    bool headersSeen = false;
    bool storing = false;
    QString failure; // set when we stopped the download ourselves
};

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
    const QDateTime now = QDateTime::currentDateTimeUtc();
    changeIndex([&entry, &now](CacheIndex::Entries &entries) {
        const auto it = entries.find(entry.url);
        if (it != entries.end() && it->fileName == entry.fileName)
            it->touched = now;
    });
    const CachedFile cached { download->url, filePath(entry.fileName), CacheSource::Cache, entry.validTill,
        entry.sha256 };
    broadcast(download, cached);
    if (entry.validTill > now) {
        finishDownload(download, std::nullopt);
        return;
    }
    download->previous = entry;
    queueDownload(download);
}

// ---------------------------------------------------------------------------------------------
// Downloads

void KorvelUpdateCache::queueDownload(Download *download)
{
    _waiting.push_back(download);
    startWaitingDownloads();
}

void KorvelUpdateCache::startWaitingDownloads()
{
    while (_running < _config.maxConcurrentDownloads && !_waiting.empty()) {
        Download *download = _waiting.front();
        _waiting.pop_front();
        startDownload(download);
    }
}

void KorvelUpdateCache::ensureStoreDir()
{
    QDir().mkpath(_config.storeDir);
    // Files from here are uploaded to every machine: no other local user may read, plant or
    // swap them.
    QFile::setPermissions(_config.storeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void KorvelUpdateCache::startDownload(Download *download)
{
    ++_running;
    download->started = true;
    ensureStoreDir();
    download->file.setFileName(filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + CacheIndex::partSuffix()));
    if (!download->file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        download->failure
            = QStringLiteral("Cannot create a file in the download cache: ") + download->file.errorString();
        QTimer::singleShot(0, this, [this, download] { onFinished(download); });
        return;
    }
    download->file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);

    QNetworkRequest request(download->url);
    request.setTransferTimeout(int(_config.inactivityTimeout.count()));
    QNetworkReply *reply = _nam->get(request);
    reply->setReadBufferSize(readBufferSize);
    download->reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, [this, download] { onReadyRead(download); });
    connect(reply, &QNetworkReply::finished, this, [this, download] { onFinished(download); });
}

namespace
{

// Ends a download we refuse; the reply's end is handled as a failure with that text. The
// abort waits for the event loop, where it cannot pull the download from under its reader.
void refuse(QNetworkReply *reply, QString &failure, const QString &why)
{
    failure = why;
    if (reply)
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

} // namespace

void KorvelUpdateCache::readHeaders(Download *download)
{
    if (download->headersSeen || !download->reply)
        return;
    QNetworkReply *reply = download->reply;
    download->headersSeen = true;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    download->storing = status == 200 || status == 202;
    download->contentType = reply->rawHeader("Content-Type").trimmed();
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    bool ok = false;
    const qint64 length = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
    // A compressed body is unpacked by the client: its announced length says nothing about
    // the bytes we receive.
    if (ok && length >= 0 && (encoding.isEmpty() || encoding == "identity"))
        download->total = length;
    if (!download->storing)
        return;
    if (isHtmlType(download->contentType)) {
        refuse(reply, download->failure,
            QStringLiteral("Download of %1 is a web page (Content-Type: %2), not a firmware file")
                .arg(download->key, QString::fromLatin1(download->contentType)));
    } else if (download->total && *download->total > _config.maxDownloadBytes) {
        refuse(reply, download->failure,
            QStringLiteral("Download of %1 announces %2 bytes, more than the limit of %3 bytes")
                .arg(download->key)
                .arg(*download->total)
                .arg(_config.maxDownloadBytes));
    }
}

void KorvelUpdateCache::onReadyRead(Download *download)
{
    QNetworkReply *reply = download->reply;
    if (!reply || !download->failure.isEmpty())
        return;
    readHeaders(download);
    if (!download->failure.isEmpty())
        return;
    if (!download->storing) {
        reply->skip(reply->bytesAvailable());
        return;
    }

    qint64 chunk = 0;
    while (reply->bytesAvailable() > 0) {
        const QByteArray data = reply->read(std::min<qint64>(reply->bytesAvailable(), readBufferSize));
        if (data.isEmpty())
            break;
        if (download->received + chunk + data.size() > _config.maxDownloadBytes) {
            refuse(reply, download->failure,
                QStringLiteral("Download of %1 is larger than the limit of %2 bytes")
                    .arg(download->key)
                    .arg(_config.maxDownloadBytes));
            return;
        }
        if (download->file.write(data) != data.size()) {
            refuse(reply, download->failure,
                QStringLiteral("Cannot write to the download cache: ") + download->file.errorString());
            return;
        }
        download->hash.addData(data);
        if (download->head.size() < headBytes)
            download->head += data.left(headBytes - download->head.size());
        chunk += data.size();
    }
    if (chunk == 0)
        return;
    if (download->received < headBytes && download->head.size() >= headBytes && startsLikeHtml(download->head)) {
        refuse(reply, download->failure,
            QStringLiteral("Download of %1 is a web page, not a firmware file").arg(download->key));
        return;
    }
    download->received += chunk;
    // A refresh of a stale entry runs quietly: its listeners already have a file.
    if (!download->previous)
        broadcast(download, CacheProgress { download->received, download->total });
}

void KorvelUpdateCache::onFinished(Download *download)
{
    QNetworkReply *reply = download->reply;
    const QString url = download->key;
    const bool quiet = download->previous.has_value();

    const auto discardPart = [download] {
        if (download->file.isOpen())
            download->file.close();
        download->file.remove();
    };
    const auto fail = [&](const QString &message, int status) {
        discardPart();
        if (quiet) {
            finishDownload(download, std::nullopt);
            return;
        }
        finishDownload(download, CacheError { message, status });
    };

    if (!download->failure.isEmpty() || !reply) {
        fail(download->failure, 0);
        return;
    }
    readHeaders(download);
    if (download->storing)
        onReadyRead(download); // whatever arrived with the end of the body
    if (!download->failure.isEmpty()) {
        fail(download->failure, 0);
        return;
    }

    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (reply->error() == QNetworkReply::OperationCanceledError) {
        // Only the transfer timeout cancels a download; we abort only with `failure` set.
        fail(
            QStringLiteral("Download of %1 stalled: no data for %2 ms").arg(url).arg(_config.inactivityTimeout.count()),
            0);
        return;
    }
    if (!statusValue.isValid() || isTransportFailure(reply->error())) {
        if (download->storing && download->total) {
            fail(QStringLiteral("Download of %1 ended after %2 of %3 bytes (%4)")
                     .arg(url)
                     .arg(download->received)
                     .arg(*download->total)
                     .arg(reply->errorString()),
                0);
        } else if (download->storing) {
            fail(QStringLiteral("Download of %1 broke off after %2 bytes (%3)")
                     .arg(url)
                     .arg(download->received)
                     .arg(reply->errorString()),
                0);
        } else {
            fail(reply->errorString(), 0);
        }
        return;
    }
    const int status = statusValue.toInt();
    const QByteArray cacheControl = reply->rawHeader("Cache-Control");

    if (status == 200 || status == 202) {
        if (download->received == 0) {
            fail(QStringLiteral("Download of %1 is empty").arg(url), 0);
            return;
        }
        if (download->total && download->received != *download->total) {
            fail(QStringLiteral("Download of %1 ended after %2 of %3 bytes")
                     .arg(url)
                     .arg(download->received)
                     .arg(*download->total),
                0);
            return;
        }
        if (startsLikeHtml(download->head)) {
            fail(QStringLiteral("Download of %1 is a web page, not a firmware file").arg(url), 0);
            return;
        }
        if (!syncToDisk(download->file)) {
            fail(QStringLiteral("Cannot write to the download cache: ") + download->file.errorString(), 0);
            return;
        }
        download->file.close();
        storeDownload(download, cacheControl);
        return;
    }

    discardPart();
    const QString statusMessage = QStringLiteral("Invalid statusCode: %1, uri = %2").arg(status).arg(url);
    if (status == 304) {
        reloadIndex();
        if (std::optional<Entry> entry = liveEntry(url)) {
            const QDateTime validTill = validTillFor(cacheControl);
            const QDateTime now = QDateTime::currentDateTimeUtc();
            changeIndex([&entry, &validTill, &now](CacheIndex::Entries &entries) {
                const auto it = entries.find(entry->url);
                if (it != entries.end() && it->fileName == entry->fileName) {
                    it->validTill = validTill;
                    it->touched = now;
                }
            });
            finishDownload(download,
                CachedFile { download->url, filePath(entry->fileName), CacheSource::Online, validTill, entry->sha256 });
            return;
        }
        // Nothing stored to keep: the answer gives us no file.
        finishDownload(
            download, quiet ? std::nullopt : std::optional<CacheEvent>(CacheError { statusMessage, status }));
        return;
    }
    if (quiet && status == 404) {
        forgetEntry(url, download->previous->fileName);
        finishDownload(download, CacheError { statusMessage, status });
        return;
    }
    fail(statusMessage, status);
}

void KorvelUpdateCache::storeDownload(Download *download, const QByteArray &cacheControl)
{
    const QString fileName = newFileName(download->url);
    const QString path = filePath(fileName);
    const QByteArray sha256 = download->hash.result().toHex();
    const Entry entry { download->key, fileName, download->received, sha256, validTillFor(cacheControl),
        QDateTime::currentDateTimeUtc() };

    // Renamed while the index is locked: no other process's sweep sees a finished file that
    // no index names.
    QString renameError;
    QString indexError;
    CacheIndex::Entries written;
    const bool indexed = _index.update(
        [&](CacheIndex::Entries &entries) {
            if (!download->file.rename(path)) {
                renameError = download->file.errorString();
                return;
            }
            const auto it = entries.constFind(entry.url);
            if (it != entries.constEnd() && it->fileName != fileName)
                QFile::remove(filePath(it->fileName)); // the file this one replaces
            entries.insert(entry.url, entry);
        },
        &written, &indexError);
    QString failure;
    if (!renameError.isEmpty())
        failure = QStringLiteral("Cannot store the download in the cache: ") + renameError;
    else if (!indexed)
        failure = indexError;
    if (!failure.isEmpty()) {
        download->file.remove(); // under either name
        const bool quiet = download->previous.has_value();
        if (quiet)
            EventLog::instance().error(failure);
        finishDownload(download, quiet ? std::nullopt : std::optional<CacheEvent>(CacheError { failure, 0 }));
        return;
    }
    _entries = std::move(written);
    syncDirectory(_config.storeDir);
    markChecked(fileName, sha256);
    finishDownload(download, CachedFile { download->url, path, CacheSource::Online, entry.validTill, sha256 });
}

void KorvelUpdateCache::finishDownload(Download *download, const std::optional<CacheEvent> &last)
{
    if (last)
        broadcast(download, *last);
    for (const QPointer<CacheEventStream> &listener : std::as_const(download->listeners)) {
        if (listener)
            listener->end();
    }
    if (_downloads.value(download->key) == download)
        _downloads.remove(download->key);
    if (download->reply) {
        download->reply->disconnect(this);
        download->reply->deleteLater();
    }
    const bool started = download->started;
    delete download;
    if (started) {
        --_running;
        startWaitingDownloads();
    }
    scheduleCleanup();
}

void KorvelUpdateCache::broadcast(Download *download, const CacheEvent &event)
{
    download->latest = event;
    const bool progress = std::holds_alternative<CacheProgress>(event);
    // A listener may react by asking for more; walk a copy.
    const QList<QPointer<CacheEventStream>> listeners = download->listeners;
    for (const QPointer<CacheEventStream> &listener : listeners) {
        if (listener && (!progress || listener->wantsProgress()))
            listener->push(event);
    }
}

QDateTime KorvelUpdateCache::validTillFor(const QByteArray &cacheControl) const
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    std::optional<qint64> seconds;
    for (const QByteArray &part : cacheControl.split(',')) {
        const QByteArray directive = part.trimmed().toLower();
        if (directive == "no-cache")
            return now;
        if (directive.startsWith("max-age=")) {
            bool ok = false;
            const qint64 value = directive.mid(8).trimmed().toLongLong(&ok);
            if (ok && value > 0)
                seconds = std::min(value, maxAgeSeconds);
        }
    }
    return now.addSecs(seconds.value_or(qint64(_config.stalePeriod.count())));
}

// ---------------------------------------------------------------------------------------------
// Clean-up

void KorvelUpdateCache::scheduleCleanup()
{
    if (_cleanupScheduled)
        return;
    _cleanupScheduled = true;
    QTimer::singleShot(_config.cleanupDelay, this, [this] {
        _cleanupScheduled = false;
        cleanUpNow();
    });
}

void KorvelUpdateCache::cleanUpNow()
{
    QSet<QString> ownParts;
    for (Download *download : std::as_const(_downloads)) {
        if (download->file.isOpen())
            ownParts.insert(QFileInfo(download->file.fileName()).fileName());
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime staleBefore = now.addSecs(-qint64(_config.stalePeriod.count()));
    const int maxEntries = _config.maxEntries;

    changeIndex([&](CacheIndex::Entries &entries) {
        QList<Entry> kept;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->touched < staleBefore) {
                QFile::remove(filePath(it->fileName));
                it = entries.erase(it);
            } else {
                kept.append(*it);
                ++it;
            }
        }
        if (kept.size() > maxEntries) {
            std::sort(kept.begin(), kept.end(), [](const Entry &a, const Entry &b) { return a.touched < b.touched; });
            for (qsizetype i = 0; i < kept.size() - maxEntries; ++i) {
                QFile::remove(filePath(kept[i].fileName));
                entries.remove(kept[i].url);
            }
        }

        // Files that the index on disk does not name: left by a crash, a lost index or a
        // clear. Another process's running download is a part file still being written.
        QSet<QString> known = ownParts;
        for (const Entry &entry : std::as_const(entries))
            known.insert(entry.fileName);
        const QFileInfoList files = QDir(_config.storeDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo &file : files) {
            if (known.contains(file.fileName()))
                continue;
            if (file.fileName().endsWith(CacheIndex::partSuffix())
                && file.lastModified().secsTo(QDateTime::currentDateTime()) <= partGraceSeconds)
                continue;
            QFile::remove(file.absoluteFilePath());
        }
    });
}

KorvelUpdateCache::ClearResult KorvelUpdateCache::clear()
{
    QSet<QString> ownParts;
    for (Download *download : std::as_const(_downloads)) {
        if (download->file.isOpen())
            ownParts.insert(QFileInfo(download->file.fileName()).fileName());
    }
    ClearResult result;
    QString error;
    CacheIndex::Entries written;
    const bool cleared = _index.update(
        [&](CacheIndex::Entries &entries) {
            entries.clear();
            const QFileInfoList files = QDir(_config.storeDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
            for (const QFileInfo &file : files) {
                // Running downloads, ours or another process's, are stored when they end.
                if (file.fileName().endsWith(CacheIndex::partSuffix())
                    && (ownParts.contains(file.fileName())
                        || file.lastModified().secsTo(QDateTime::currentDateTime()) <= partGraceSeconds))
                    continue;
                const qint64 size = file.size();
                if (QFile::remove(file.absoluteFilePath())) {
                    ++result.files;
                    result.bytes += size;
                }
            }
        },
        &written, &error);
    _checked.clear();
    if (!cleared) {
        result.error = error;
        return result;
    }
    _entries = std::move(written);
    EventLog::instance().info(
        QStringLiteral("Firmware cache cleared: %1 files, %2 bytes.").arg(result.files).arg(result.bytes));
    return result;
}

qint64 KorvelUpdateCache::storedBytes() const
{
    qint64 total = 0;
    const QFileInfoList files = QDir(_config.storeDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &file : files)
        total += file.size();
    return total;
}
