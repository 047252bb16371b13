// KorvelUpdateCache: what leaves the cache, after a pause or on request.

#include "korvel/korvel_update_cache_download.h"

#include "eventlog/event_log.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTimer>

#include <algorithm>

namespace
{

// A part file that this process is not writing may be another process's running download;
// the sweep leaves it this long after its last write.
constexpr qint64 partGraceSeconds = 3600;

} // namespace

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
