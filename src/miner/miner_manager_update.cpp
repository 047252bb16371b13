// MinerManager: the bulk firmware update of the selection.

#include "miner/miner_manager.h"

#include "eventlog/event_log.h"
#include "miner/miner_quillonos.h"
#include "base/bexa_exception.h"

#include <vector>

namespace
{

// One selected miner's update: a slot of the manager's update lock, then the miner's own
// lock, the update, and both locks given back. Never fails.
QCoro::Task<bool> updateOne(
    QPointer<MinerManager> manager, std::shared_ptr<MinerKorvelOS> miner, QString password, QString channel)
{
    if (!manager || !miner)
        co_return false;
    try {
        co_await manager->updateLock().acquire();
    } catch (const BexaException &) {
        co_return false; // the manager went away while this task waited for a slot
    }
    if (!manager)
        co_return false; // its slot left with the lock

    co_await miner->acquire();
    const bool result = co_await miner->update(password, channel);
    miner->release();
    if (manager)
        manager->updateLock().release();
    co_return result;
}

} // namespace

QCoro::Task<bool> MinerManager::updateSelection(QString password, QString channel, qint64 maxParallel)
{
    if (_selection.isEmpty())
        co_return true;
    if (maxParallel < 1) {
        // No slot could ever be taken: refuse instead of waiting for ever.
        EventLog::instance().error(QStringLiteral(
            "Cannot update the selected miners: the maximum number of parallel updates is %1, it must be at least 1.")
                                       .arg(maxParallel));
        co_return false;
    }
    _updateLock.setLimit(maxParallel);

    // The selection as it is now; miners selected later are not part of this run. Each task
    // starts at once and runs until its first wait, in selection order.
    std::vector<QCoro::Task<bool>> tasks;
    tasks.reserve(size_t(_selection.size()));
    const QPointer<MinerManager> self(this);
    for (Miner *selected : std::as_const(_selection))
        tasks.push_back(
            updateOne(self, std::dynamic_pointer_cast<MinerKorvelOS>(heldEqual(*selected)), password, channel));

    bool allSucceeded = true;
    for (QCoro::Task<bool> &task : tasks) {
        const bool succeeded = co_await task;
        allSucceeded = allSucceeded && succeeded;
    }
    co_return allSucceeded;
}
