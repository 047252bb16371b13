// KorvelUpdateCache: downloads, from the queue to the stored file.

#include "korvel/korvel_update_cache_download.h"

#include "eventlog/event_log.h"
#include "korvel/firmware_body_check.h"
#include "net/reply_errors.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QUuid>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace
{

// How much of a body Qt may hold before we take it: downloads stream to disk in pieces of
// this size, whatever the file's size.
constexpr qint64 readBufferSize = 1024 * 1024;
// Beyond this, max-age would leave the calendar (and the index's range).
constexpr qint64 maxAgeSeconds = 10'000'000'000;

using ReplyErrors::isTransportFailure;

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

} // namespace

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
    download->framed = !reply->rawHeader("Content-Length").isEmpty()
        || reply->rawHeader("Transfer-Encoding").toLower().contains("chunked")
        || reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    if (!download->storing)
        return;
    if (FirmwareBodyCheck::isHtmlType(download->contentType)) {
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
        if (download->head.size() < FirmwareBodyCheck::smallBody)
            download->head += data.left(FirmwareBodyCheck::smallBody - download->head.size());
        chunk += data.size();
    }
    if (chunk == 0)
        return;
    // Markup shows at the start: no need to fetch the rest.
    constexpr qsizetype headBytes = FirmwareBodyCheck::headBytes;
    if (download->received < headBytes && download->received + chunk >= headBytes
        && FirmwareBodyCheck::markupStart(download->head.left(headBytes))) {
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
        if (!download->framed) {
            // Closed by the server: whether that was the end or a cut cannot be told.
            fail(QStringLiteral("Download of %1 came with neither a length nor chunked framing; whether all of its "
                                "%2 bytes arrived cannot be known, so it is not used")
                     .arg(url)
                     .arg(download->received),
                0);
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
        if (const std::optional<QString> what = FirmwareBodyCheck::notFirmware(download->head, download->received)) {
            fail(QStringLiteral("Download of %1 is %2, not a firmware file").arg(url, *what), 0);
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
        std::optional<Entry> entry = liveEntry(url);
        const std::shared_ptr<QFile> opened = entry ? openForReading(filePath(entry->fileName)) : nullptr;
        if (entry && opened) {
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
                CachedFile {
                    download->url, filePath(entry->fileName), opened, CacheSource::Online, validTill, entry->sha256 });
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
    std::shared_ptr<QFile> opened;
    CacheIndex::Entries written;
    const bool indexed = _index.update(
        [&](CacheIndex::Entries &entries) {
            if (!download->file.rename(path)) {
                renameError = download->file.errorString();
                return;
            }
            // Before the index names it, so no other process can have replaced it yet.
            opened = openForReading(path);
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
    else if (!opened)
        failure = QStringLiteral("Cannot read the stored download ") + path;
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
    finishDownload(download, CachedFile { download->url, path, opened, CacheSource::Online, entry.validTill, sha256 });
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

