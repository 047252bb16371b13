#include "korvel/korvel_update_cache.h"

#include "eventlog/event_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <utility>

namespace
{

// How much of a body Qt may hold before we take it: downloads stream to disk in pieces of
// this size, whatever the file's size.
constexpr qint64 readBufferSize = 1024 * 1024;
// A file in the store that no entry names is left alone this long (it may belong to another
// running instance) before the clean-up deletes it.
constexpr qint64 orphanGraceSeconds = 3600;
const QString partSuffix = QStringLiteral(".part");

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

// Only plain names that we could have generated: a tampered index must not point the cache at
// files outside its folder.
bool isPlainFileName(const QString &name)
{
    return !name.isEmpty() && !name.contains(u'/') && !name.contains(u'\\') && name != u"." && name != u".."
        && !name.endsWith(partSuffix);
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

} // namespace

QString cacheSourceName(CacheSource source)
{
    return source == CacheSource::Cache ? QStringLiteral("Cache") : QStringLiteral("Online");
}

// ---------------------------------------------------------------------------------------------
// CacheEventStream

CacheEventStream::CacheEventStream(bool withProgress)
    : _withProgress(withProgress)
{
}

CacheEventStream::~CacheEventStream() = default;

struct CacheEventStream::Arrival {
    CacheEventStream *stream;
    bool await_ready() const noexcept { return !stream->_pending.empty() || stream->_ended; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { stream->_waiter = waiter; }
    void await_resume() const noexcept { }
};

void CacheEventStream::wake()
{
    if (!_waiter || _wakeScheduled)
        return;
    _wakeScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _wakeScheduled = false;
            if (std::coroutine_handle<> waiter = std::exchange(_waiter, {}))
                waiter.resume();
        },
        Qt::QueuedConnection);
}

void CacheEventStream::push(const CacheEvent &event)
{
    if (_ended)
        return;
    if (std::holds_alternative<CacheProgress>(event) && !_pending.empty()
        && std::holds_alternative<CacheProgress>(_pending.back())) {
        _pending.back() = event;
    } else {
        _pending.push_back(event);
    }
    wake();
    Q_EMIT changed();
}

void CacheEventStream::end()
{
    if (_ended)
        return;
    _ended = true;
    wake();
    Q_EMIT changed();
}

QCoro::Task<std::optional<CacheEvent>> CacheEventStream::next()
{
    while (_pending.empty() && !_ended)
        co_await Arrival { this };
    if (_pending.empty())
        co_return std::nullopt;
    CacheEvent event = std::move(_pending.front());
    _pending.pop_front();
    co_return event;
}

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
    qint64 received = 0;
    std::optional<qint64> total;
    bool headersSeen = false;
    bool storing = false;
    QString failure; // set when we stopped the download ourselves
};

KorvelUpdateCache::KorvelUpdateCache(Config config, QObject *parent)
    : QObject(parent)
    , _config(std::move(config))
    , _nam(_config.nam)
{
    if (_config.indexPath.isEmpty()) {
        _config.indexPath = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + u'/' + _config.key
            + QStringLiteral(".json");
    }
    if (_config.storeDir.isEmpty())
        _config.storeDir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + u'/' + _config.key;
    _config.maxEntries = std::max(1, _config.maxEntries);
    _config.maxConcurrentDownloads = std::max(1, _config.maxConcurrentDownloads);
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

qsizetype KorvelUpdateCache::entryCount()
{
    loadIndex();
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
    loadIndex();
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

    if (std::optional<Entry> entry = liveEntry(key)) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        entry->touched = now;
        _entries.insert(key, *entry);
        saveIndex();
        const CachedFile cached { url, QDir(_config.storeDir).filePath(entry->fileName), CacheSource::Cache,
            entry->validTill };
        stream->push(cached);
        if (entry->validTill > now) {
            stream->end();
            delete download;
            return stream;
        }
        download->previous = entry;
        download->latest = cached;
    }

    _downloads.insert(key, download);
    _waiting.push_back(download);
    startWaitingDownloads();
    return stream;
}

void KorvelUpdateCache::removeFile(const QUrl &url)
{
    loadIndex();
    removeEntry(url.toString(QUrl::FullyEncoded));
    saveIndex();
}

// ---------------------------------------------------------------------------------------------
// Downloads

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
    ensureStoreDir();
    download->file.setFileName(
        QDir(_config.storeDir).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + partSuffix));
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

void KorvelUpdateCache::readHeaders(Download *download)
{
    if (download->headersSeen || !download->reply)
        return;
    QNetworkReply *reply = download->reply;
    download->headersSeen = true;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    download->storing = status == 200 || status == 202;
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    bool ok = false;
    const qint64 length = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
    // A compressed body is unpacked by the client: its announced length says nothing about
    // the bytes we receive.
    if (ok && length >= 0 && (encoding.isEmpty() || encoding == "identity"))
        download->total = length;
}

void KorvelUpdateCache::onReadyRead(Download *download)
{
    QNetworkReply *reply = download->reply;
    if (!reply || !download->failure.isEmpty())
        return;
    readHeaders(download);
    if (!download->storing) {
        reply->skip(reply->bytesAvailable());
        return;
    }

    qint64 chunk = 0;
    while (reply->bytesAvailable() > 0) {
        const QByteArray data = reply->read(std::min<qint64>(reply->bytesAvailable(), readBufferSize));
        if (data.isEmpty())
            break;
        if (download->file.write(data) != data.size()) {
            download->failure = QStringLiteral("Cannot write to the download cache: ") + download->file.errorString();
            reply->abort();
            return;
        }
        chunk += data.size();
    }
    if (chunk == 0)
        return;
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
        fail(reply->errorString(), 0);
        return;
    }
    const int status = statusValue.toInt();
    const QByteArray cacheControl = reply->rawHeader("Cache-Control");

    if (status == 200 || status == 202) {
        if (!download->file.flush()) {
            fail(QStringLiteral("Cannot write to the download cache: ") + download->file.errorString(), 0);
            return;
        }
        download->file.close();
        if (download->total && download->received != *download->total) {
            fail(QStringLiteral("Download of %1 ended after %2 of %3 bytes")
                     .arg(url)
                     .arg(download->received)
                     .arg(*download->total),
                0);
            return;
        }
        const QString fileName = newFileName(download->url);
        const QString path = QDir(_config.storeDir).filePath(fileName);
        if (!download->file.rename(path)) {
            fail(QStringLiteral("Cannot store the download in the cache: ") + download->file.errorString(), 0);
            return;
        }
        removeEntry(url); // the file it replaces
        const QDateTime now = QDateTime::currentDateTimeUtc();
        Entry entry { url, fileName, download->received, validTillFor(cacheControl), now };
        _entries.insert(url, entry);
        saveIndex();
        finishDownload(download, CachedFile { download->url, path, CacheSource::Online, entry.validTill });
        return;
    }

    discardPart();
    const QString statusMessage = QStringLiteral("Invalid statusCode: %1, uri = %2").arg(status).arg(url);
    if (status == 304) {
        if (std::optional<Entry> entry = liveEntry(url)) {
            entry->validTill = validTillFor(cacheControl);
            entry->touched = QDateTime::currentDateTimeUtc();
            _entries.insert(url, *entry);
            saveIndex();
            finishDownload(download,
                CachedFile { download->url, QDir(_config.storeDir).filePath(entry->fileName), CacheSource::Online,
                    entry->validTill });
            return;
        }
        // Nothing stored to keep: the answer gives us no file.
        finishDownload(
            download, quiet ? std::nullopt : std::optional<CacheEvent>(CacheError { statusMessage, status }));
        return;
    }
    if (quiet && status == 404) {
        removeEntry(url);
        saveIndex();
        finishDownload(download, CacheError { statusMessage, status });
        return;
    }
    fail(statusMessage, status);
}

void KorvelUpdateCache::finishDownload(Download *download, const std::optional<CacheEvent> &last)
{
    if (last)
        broadcast(download, *last);
    for (const QPointer<CacheEventStream> &listener : std::as_const(download->listeners)) {
        if (listener)
            listener->end();
    }
    _downloads.remove(download->key);
    if (download->reply) {
        download->reply->disconnect(this);
        download->reply->deleteLater();
    }
    delete download;
    --_running;
    startWaitingDownloads();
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
                seconds = value;
        }
    }
    return now.addSecs(seconds.value_or(qint64(_config.stalePeriod.count())));
}

// ---------------------------------------------------------------------------------------------
// Index

void KorvelUpdateCache::loadIndex()
{
    if (_indexLoaded)
        return;
    _indexLoaded = true;
    _entries.clear();

    QFile file(_config.indexPath);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        EventLog::instance().error(QStringLiteral("Cannot read the download cache index: ") + file.errorString());
        return;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    const QJsonArray entries = doc.object().value(QStringLiteral("entries")).toArray();
    if (!doc.isObject() || !doc.object().value(QStringLiteral("entries")).isArray())
        EventLog::instance().error(
            QStringLiteral("The download cache index is damaged; starting with an empty cache."));
    for (const QJsonValue &value : entries) {
        const QJsonObject object = value.toObject();
        Entry entry;
        entry.url = object.value(QStringLiteral("url")).toString();
        entry.fileName = object.value(QStringLiteral("file")).toString();
        entry.size = qint64(object.value(QStringLiteral("size")).toDouble(-1));
        entry.validTill
            = QDateTime::fromMSecsSinceEpoch(qint64(object.value(QStringLiteral("validTill")).toDouble()), Qt::UTC);
        entry.touched
            = QDateTime::fromMSecsSinceEpoch(qint64(object.value(QStringLiteral("touched")).toDouble()), Qt::UTC);
        if (entry.url.isEmpty() || !isPlainFileName(entry.fileName) || entry.size < 0)
            continue;
        _entries.insert(entry.url, entry);
    }
}

void KorvelUpdateCache::saveIndex()
{
    QJsonArray entries;
    for (const Entry &entry : std::as_const(_entries)) {
        entries.append(QJsonObject {
            { QStringLiteral("url"), entry.url },
            { QStringLiteral("file"), entry.fileName },
            { QStringLiteral("size"), double(entry.size) },
            { QStringLiteral("validTill"), double(entry.validTill.toMSecsSinceEpoch()) },
            { QStringLiteral("touched"), double(entry.touched.toMSecsSinceEpoch()) },
        });
    }
    QDir().mkpath(QFileInfo(_config.indexPath).absolutePath());
    QSaveFile file(_config.indexPath);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(
               QJsonDocument(QJsonObject { { QStringLiteral("entries"), entries } }).toJson(QJsonDocument::Compact))
            < 0
        || !file.commit()) {
        EventLog::instance().error(QStringLiteral("Cannot write the download cache index: ") + file.errorString());
    }
}

std::optional<KorvelUpdateCache::Entry> KorvelUpdateCache::liveEntry(const QString &url)
{
    loadIndex();
    const auto it = _entries.constFind(url);
    if (it == _entries.constEnd())
        return std::nullopt;
    const QFileInfo info(QDir(_config.storeDir).filePath(it->fileName));
    if (!info.isFile() || info.isSymLink() || info.size() != it->size) {
        // Gone or changed behind our back: not something we may hand out.
        removeEntry(url);
        saveIndex();
        return std::nullopt;
    }
    return *it;
}

void KorvelUpdateCache::removeEntry(const QString &url)
{
    const auto it = _entries.constFind(url);
    if (it == _entries.constEnd())
        return;
    QFile::remove(QDir(_config.storeDir).filePath(it->fileName));
    _entries.erase(it);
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
    loadIndex();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime staleBefore = now.addSecs(-qint64(_config.stalePeriod.count()));

    QList<Entry> kept;
    const QList<Entry> entries = _entries.values();
    for (const Entry &entry : entries) {
        if (entry.touched < staleBefore)
            removeEntry(entry.url);
        else
            kept.append(entry);
    }
    if (kept.size() > _config.maxEntries) {
        std::sort(kept.begin(), kept.end(), [](const Entry &a, const Entry &b) { return a.touched < b.touched; });
        for (qsizetype i = 0; i < kept.size() - _config.maxEntries; ++i)
            removeEntry(kept[i].url);
    }
    saveIndex();

    // Files that no entry names: left by a crash or a lost index.
    QSet<QString> known;
    for (const Entry &entry : std::as_const(_entries))
        known.insert(entry.fileName);
    for (Download *download : std::as_const(_downloads)) {
        if (!download->file.fileName().isEmpty())
            known.insert(QFileInfo(download->file.fileName()).fileName());
    }
    const QFileInfoList files = QDir(_config.storeDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &file : files) {
        if (!known.contains(file.fileName())
            && file.lastModified().secsTo(QDateTime::currentDateTime()) > orphanGraceSeconds)
            QFile::remove(file.absoluteFilePath());
    }
}
