#include "korvel/update_fetch.h"

#include "eventlog/event_log.h"

#include <QFile>

#include <stdexcept>

namespace UpdateFetch
{

std::optional<double> progressShare(const CacheProgress &progress)
{
    if (!progress.total || progress.received > *progress.total || *progress.total <= 0)
        return std::nullopt;
    return double(progress.received) / double(*progress.total) / 2.0;
}

QString fetchedRecord(const KorvelUpdate &update, const CachedFile &file)
{
    return QStringLiteral("Update ") + update.toString() + QStringLiteral(" fetched from ")
        + cacheSourceName(file.source) + QStringLiteral(". SHA-256: ") + QString::fromLatin1(file.sha256);
}

QCoro::Task<CachedFile> getUpdateAsFileInfo(
    KorvelUpdate update, ProgressCallback onProgress, KorvelUpdateCache *cache, StopToken stop)
{
    if (!cache)
        cache = &KorvelUpdateCache::instance();
    std::unique_ptr<CacheEventStream> events = cache->fileEvents(QUrl(update.url), true);
    const StopToken::Subscription stopping = stop.onStop([stream = events.get()] { stream->stopListening(); });

    std::optional<CachedFile> result;
    while (std::optional<CacheEvent> event = co_await events->next()) {
        if (const auto *progress = std::get_if<CacheProgress>(&*event)) {
            if (const std::optional<double> share = progressShare(*progress); share && onProgress)
                onProgress(*share);
        } else if (const auto *file = std::get_if<CachedFile>(&*event)) {
            result = *file;
        } else if (const auto *error = std::get_if<CacheError>(&*event)) {
            throw std::runtime_error(error->message.toStdString());
        }
    }
    if (stop.isStopped())
        throw Stopped {};
    if (!result)
        throw std::runtime_error("cache returned no result");
    co_return *result;
}

QCoro::Task<CachedFile> getUpdateAsFile(
    KorvelUpdate update, ProgressCallback onProgress, KorvelUpdateCache *cache, StopToken stop)
{
    const CachedFile file = co_await getUpdateAsFileInfo(update, std::move(onProgress), cache, std::move(stop));
    // One per miner in a bulk update: routine, so that a large run keeps its outcomes.
    EventLog::instance().info(fetchedRecord(update, file));
    co_return file;
}

QCoro::Task<QByteArray> getUpdateAsBytes(KorvelUpdate update, ProgressCallback onProgress, KorvelUpdateCache *cache)
{
    const CachedFile file = co_await getUpdateAsFile(update, std::move(onProgress), cache);
    // The handle opened when the file was served: its content, whatever became of the path.
    const std::shared_ptr<QFile> stored = file.file ? file.file : std::make_shared<QFile>(file.path);
    const auto readError = [&stored, &file] {
        return std::runtime_error(
            QString(QStringLiteral("Cannot read ") + file.path + QStringLiteral(": ") + stored->errorString())
                .toStdString());
    };
    if (!stored->isOpen() && !stored->open(QIODevice::ReadOnly))
        throw readError();
    if (!stored->seek(0))
        throw readError();
    QByteArray bytes = stored->readAll();
    if (stored->error() != QFileDevice::NoError)
        throw readError();
    co_return bytes;
}

} // namespace UpdateFetch
