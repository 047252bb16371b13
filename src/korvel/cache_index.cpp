#include "korvel/cache_index.h"

#include "eventlog/event_log.h"
#include "korvel/file_digest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>
#include <QUrl>

#include <cmath>
#include <optional>

namespace
{

// The index names at most a few dozen files; anything much larger is not ours.
constexpr qint64 maxIndexBytes = 4 * 1024 * 1024;
// 9999-12-31T23:59:59.999Z, the last instant every platform's date type holds.
constexpr double lastMsec = 253402300799999.0;

// A whole number within [low, high], or none: JSON numbers are doubles, and casting NaN, an
// infinity or a value beyond the range of qint64 is undefined.
std::optional<qint64> wholeNumber(const QJsonValue &value, double low, double high)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number < low || number > high || std::floor(number) != number)
        return std::nullopt;
    return qint64(number);
}

std::optional<QDateTime> instant(const QJsonValue &value)
{
    const std::optional<qint64> msecs = wholeNumber(value, 0, lastMsec);
    if (!msecs)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(*msecs, Qt::UTC);
}

} // namespace

CacheIndex::CacheIndex(QString path, qint64 maxFileSize, std::chrono::milliseconds lockWait)
    : _path(std::move(path))
    , _maxFileSize(maxFileSize)
    , _lockWait(lockWait)
{
}

bool CacheIndex::isPlainFileName(const QString &name)
{
    return !name.isEmpty() && name.size() <= 255 && !name.contains(u'/') && !name.contains(u'\\') && name != u"."
        && name != u".." && !name.endsWith(partSuffix());
}

CacheIndex::Entries CacheIndex::read() const
{
    Entries entries;
    QFile file(_path);
    if (!file.exists())
        return entries;
    if (!file.open(QIODevice::ReadOnly)) {
        EventLog::instance().error(QStringLiteral("Cannot read the download cache index: ") + file.errorString());
        return entries;
    }
    const auto damaged = [] {
        EventLog::instance().error(
            QStringLiteral("The download cache index is damaged; starting with an empty cache."));
    };
    if (file.size() > maxIndexBytes) {
        damaged();
        return entries;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject() || !doc.object().value(QStringLiteral("entries")).isArray()) {
        damaged();
        return entries;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QJsonArray list = doc.object().value(QStringLiteral("entries")).toArray();
    for (const QJsonValue &value : list) {
        const QJsonObject object = value.toObject();
        Entry entry;
        entry.url = object.value(QStringLiteral("url")).toString();
        entry.fileName = object.value(QStringLiteral("file")).toString();
        entry.sha256 = object.value(QStringLiteral("sha256")).toString().toLatin1();
        // Empty bodies are never stored, so a stored file has at least one byte.
        const std::optional<qint64> size = wholeNumber(object.value(QStringLiteral("size")), 1, double(_maxFileSize));
        const std::optional<QDateTime> validTill = instant(object.value(QStringLiteral("validTill")));
        const std::optional<QDateTime> touched = instant(object.value(QStringLiteral("touched")));
        const QUrl url(entry.url, QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || !isPlainFileName(entry.fileName)
            || !FileDigest::isSha256Hex(entry.sha256) || !size || !validTill || !touched)
            continue;
        entry.size = *size;
        entry.validTill = *validTill;
        // A last use in the future would keep the entry from ever going stale.
        entry.touched = std::min(*touched, now);
        entries.insert(entry.url, entry);
    }
    return entries;
}

bool CacheIndex::write(const Entries &entries, QString *error) const
{
    QJsonArray list;
    for (const Entry &entry : entries) {
        list.append(QJsonObject {
            { QStringLiteral("url"), entry.url },
            { QStringLiteral("file"), entry.fileName },
            { QStringLiteral("size"), double(entry.size) },
            { QStringLiteral("sha256"), QString::fromLatin1(entry.sha256) },
            { QStringLiteral("validTill"), double(entry.validTill.toMSecsSinceEpoch()) },
            { QStringLiteral("touched"), double(entry.touched.toMSecsSinceEpoch()) },
        });
    }
    // QSaveFile writes beside the index, syncs and renames: a reader sees the old or the new.
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(QJsonDocument(QJsonObject { { QStringLiteral("entries"), list } }).toJson(QJsonDocument::Compact))
            < 0
        || !file.commit()) {
        if (error)
            *error = QStringLiteral("Cannot write the download cache index: ") + file.errorString();
        return false;
    }
    return true;
}

bool CacheIndex::update(const std::function<void(Entries &)> &change, Entries *written, QString *error)
{
    QDir().mkpath(QFileInfo(_path).absolutePath());
    QLockFile lock(lockPath());
    if (!lock.tryLock(int(_lockWait.count()))) {
        if (error) {
            *error = QStringLiteral("The download cache is locked by another process (%1)")
                         .arg(QDir::toNativeSeparators(lockPath()));
        }
        return false;
    }
    Entries entries = read();
    change(entries);
    if (!write(entries, error))
        return false;
    if (written)
        *written = std::move(entries);
    return true;
}
