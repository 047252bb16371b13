#pragma once

#include "base/stop_token.h"
#include "korvel/korvel_update.h"
#include "korvel/korvel_update_cache.h"

#include <QByteArray>

#include <QCoroTask>

#include <functional>

// Getting one update's firmware file through the cache, for a miner's update. The caller
// owns the miner status: `onProgress` receives the download's share of the whole update
// (0 to 0.5) for each progress event with an announced length not exceeded; the caller sets
// its MinerStatus (determinate, that progress) and notifies its listeners. `onProgress` may
// be empty. Failures are thrown (std::exception; what() is the text to record).
namespace UpdateFetch
{

using ProgressCallback = std::function<void(double progress)>;

// The last file event of the cache's sequence for the update's URL (after a stale entry's
// refresh: the new file). Throws std::runtime_error with the cache's error text when it
// delivers an error, and "cache returned no result" when the sequence ends without a file.
// When `stop` is stopped meanwhile it stops listening at once and throws Stopped (the
// download goes on for the cache and the other listeners).
QCoro::Task<CachedFile> getUpdateAsFileInfo(
    KorvelUpdate update, ProgressCallback onProgress, KorvelUpdateCache *cache = nullptr, StopToken stop = {});

// getUpdateAsFileInfo, then records fetchedRecord with info.
// The file can then be streamed from `path` without holding it in memory.
QCoro::Task<CachedFile> getUpdateAsFile(
    KorvelUpdate update, ProgressCallback onProgress, KorvelUpdateCache *cache = nullptr, StopToken stop = {});

// getUpdateAsFile, then the whole file in memory. Throws std::runtime_error when the file
// cannot be read.
QCoro::Task<QByteArray> getUpdateAsBytes(
    KorvelUpdate update, ProgressCallback onProgress, KorvelUpdateCache *cache = nullptr);

// "Update <update> fetched from <Cache|Online>. SHA-256: <digest>": which file every miner
// of a run received, so that an operator can match it against the maker's published digest.
QString fetchedRecord(const KorvelUpdate &update, const CachedFile &file);

// The download's share of the update for one progress event, or none when the event carries
// no announced length or has passed it.
std::optional<double> progressShare(const CacheProgress &progress);

} // namespace UpdateFetch
