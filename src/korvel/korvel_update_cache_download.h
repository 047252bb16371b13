#pragma once

// One download of the cache and its listeners; private to the cache's own sources.

#include "korvel/korvel_update_cache.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkReply>

struct KorvelUpdateCache::Download {
    QUrl url;
    QString key;
    std::optional<Entry> previous; // the stale entry being refreshed
    QList<QPointer<CacheEventStream>> listeners;
    std::optional<CacheEvent> latest;
    QPointer<QNetworkReply> reply;
    QFile file;
    QCryptographicHash hash { QCryptographicHash::Sha256 };
    QByteArray head; // the body's first bytes, the whole body while it is small
    QByteArray contentType;
    qint64 received = 0;
    std::optional<qint64> total;
    bool started = false; // holds a download slot
    bool headersSeen = false;
    // The body's end can be known: a Content-Length, chunked framing or HTTP/2's own.
    bool framed = false;
    bool storing = false;
    QString failure; // set when we stopped the download ourselves
};

// `path` opened for reading, or null when it cannot be.
inline std::shared_ptr<QFile> openForReading(const QString &path)
{
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return nullptr;
    return file;
}
