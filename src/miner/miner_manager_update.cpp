// MinerManager: the bulk firmware update of the selection, its cancellation, and the watch
// of each updated miner until it comes back.

#include "miner/miner_manager.h"

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "miner/miner_quillonos.h"

#include <QCoroTimer>

#include <QElapsedTimer>

#include <algorithm>
#include <vector>

namespace
{

// Reads the miner's description every `interval` until it reports `version` or `timeout`
// has passed. The outcome is Updated, Unchanged (the last read showed another version) or
// Unreachable (the last read failed); Unchanged and Unreachable carry the version last seen
// during the watch (empty when no read succeeded).
QCoro::Task<UpdateOutcome> watchComeBack(
    std::shared_ptr<MinerKorvelOS> miner, QString version, MinerManager::VerifyOptions verify)
{
    QElapsedTimer clock;
    clock.start();
    bool lastReadOk = false;
    std::optional<QString> seen;
    while (true) {
        co_await QCoro::sleepFor(verify.interval);
        co_await miner->refresh();
        lastReadOk = miner->refreshOutcome().kind == RefreshOutcome::Kind::Ok
            || miner->refreshOutcome().kind == RefreshOutcome::Kind::CatalogueFailed;
        if (lastReadOk)
            seen = miner->firmwareVersion();
        if (lastReadOk && seen == version)
            co_return UpdateOutcome { UpdateOutcome::Kind::Updated, QString(), version, {} };
        if (clock.elapsed() >= verify.timeout.count())
            break;
    }
    if (lastReadOk)
        co_return UpdateOutcome { UpdateOutcome::Kind::Unchanged, QString(), seen.value_or(QString()), {} };
    co_return UpdateOutcome { UpdateOutcome::Kind::Unreachable, QString(), seen.value_or(QString()), {} };
}

} // namespace

QCoro::Task<bool> MinerManager::updateOne(QPointer<MinerManager> manager, std::shared_ptr<MinerKorvelOS> miner,
    QString password, QString channel, VerifyOptions verify, StopToken stop)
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

    if (manager->_cancelRequested) {
        // Marked when the run was cancelled.
        manager->updateLock().release();
        co_return false;
    }
    manager->_startedInRun.insert(miner.get());

    const std::optional<QString> version = MinerManager::offeredVersion(*miner, channel);
    manager->setUpdateOutcome(*miner, { UpdateOutcome::Kind::Running, QString(), version.value_or(QString()), {} });
    co_await miner->acquire();
    const bool uploaded = co_await miner->update(password, channel, stop);
    miner->release();
    if (manager)
        manager->updateLock().release();

    if (miner->updateStopped()) {
        // Cancelled while it held its slot, before its file went out.
        if (manager)
            manager->setUpdateOutcome(*miner, { UpdateOutcome::Kind::Cancelled, QString(), QString(), {} });
        co_return false;
    }

    if (!version) {
        if (manager)
            manager->setUpdateOutcome(*miner, { UpdateOutcome::Kind::NoUpdateInChannel, QString(), QString(), {} });
        co_return false;
    }
    if (!uploaded) {
        if (manager)
            manager->setUpdateOutcome(*miner, { UpdateOutcome::Kind::Failed, miner->updateFailure(), *version, {} });
        co_return false;
    }
    if (!verify.enabled) {
        if (manager)
            manager->setUpdateOutcome(*miner, { UpdateOutcome::Kind::Uploaded, QString(), *version, {} });
        co_return true;
    }

    // The watch holds no update slot: a rebooting miner does not hold back the next upload.
    if (manager)
        manager->setUpdateOutcome(*miner, { UpdateOutcome::Kind::Rebooting, QString(), *version, {} });
    const UpdateOutcome outcome = co_await watchComeBack(miner, *version, verify);
    EventLog &log = EventLog::instance();
    const QString who = QStringLiteral("Miner ") + miner->uri().toString();
    switch (outcome.kind) {
    case UpdateOutcome::Kind::Updated:
        log.info(who + QStringLiteral(" came back with firmware version ") + outcome.version + u'.',
            EventCategory::Activity);
        break;
    case UpdateOutcome::Kind::Unchanged:
        log.error(who + QStringLiteral(" came back, but still runs firmware version ") + outcome.version
                + QStringLiteral(" instead of ") + *version + u'.',
            EventCategory::Activity);
        break;
    default:
        log.error(who + QStringLiteral(" did not come back after the update."), EventCategory::Activity);
        break;
    }
    if (manager)
        manager->setUpdateOutcome(*miner, outcome);
    co_return outcome.kind == UpdateOutcome::Kind::Updated;
}

QCoro::Task<bool> MinerManager::updateSelection(
    QString password, QString channel, qint64 maxParallel, VerifyOptions verify)
{
    if (_updating) {
        EventLog::instance().error(
            QStringLiteral("Cannot update the selected miners: a bulk update is already running."),
            EventCategory::Activity);
        co_return false;
    }
    if (_selection.isEmpty())
        co_return true;
    if (maxParallel < 1) {
        // No slot could ever be taken: refuse instead of waiting for ever.
        EventLog::instance().error(QStringLiteral("Cannot update the selected miners: the maximum number of parallel "
                                                  "updates is %1, it must be at least 1.")
                                       .arg(maxParallel),
            EventCategory::Activity);
        co_return false;
    }
    _updateLock.setLimit(maxParallel);
    _updating = true;
    _cancelRequested = false;
    _runStop = StopToken();
    _lastRun.clear();
    _startedInRun.clear();
    Q_EMIT updateStarted();

    // The selection as it is now; miners selected later are not part of this run. Each task
    // starts at once and runs until its first wait, in selection order.
    std::vector<QCoro::Task<bool>> tasks;
    tasks.reserve(size_t(_selection.size()));
    const QPointer<MinerManager> self(this);
    for (Miner *selected : std::as_const(_selection)) {
        _lastRun.append(selected);
        tasks.push_back(updateOne(
            self, std::dynamic_pointer_cast<MinerKorvelOS>(heldEqual(*selected)), password, channel, verify, _runStop));
    }

    bool allSucceeded = true;
    for (QCoro::Task<bool> &task : tasks) {
        const bool succeeded = co_await task;
        allSucceeded = allSucceeded && succeeded;
    }
    if (!self)
        co_return allSucceeded;

    UpdateSummary summary;
    summary.any = true;
    for (const Miner *miner : std::as_const(_lastRun)) {
        switch (updateOutcome(*miner).kind) {
        case UpdateOutcome::Kind::Uploaded:
        case UpdateOutcome::Kind::Updated:
            ++summary.updated;
            break;
        case UpdateOutcome::Kind::NoUpdateInChannel:
            ++summary.noUpdate;
            break;
        case UpdateOutcome::Kind::Cancelled:
            ++summary.cancelled;
            break;
        case UpdateOutcome::Kind::Unchanged:
            ++summary.unchanged;
            break;
        case UpdateOutcome::Kind::Unreachable:
            ++summary.unreachable;
            break;
        default:
            ++summary.failed;
            break;
        }
    }
    _lastSummary = summary;
    _updating = false;
    _cancelRequested = false;
    Q_EMIT updateFinished(allSucceeded);
    co_return allSucceeded;
}

void MinerManager::cancelUpdate()
{
    if (!_updating || _cancelRequested)
        return;
    _cancelRequested = true;
    EventLog::instance().info(QStringLiteral("Bulk update cancelled."), EventCategory::Activity);
    for (const Miner *miner : std::as_const(_lastRun)) {
        if (!_startedInRun.contains(miner))
            setUpdateOutcome(*miner, { UpdateOutcome::Kind::Cancelled, QString(), QString(), {} });
    }
    _runStop.stop();
}

void MinerManager::selectFailed()
{
    const QSet<const Miner *> inRun(_lastRun.cbegin(), _lastRun.cend());
    QList<Miner *> failed;
    for (const auto &miner : _miners) {
        if (inRun.contains(miner.get()) && _updateOutcomes.value(miner.get()).failed())
            failed.append(miner.get());
    }
    _selection = failed;
    _selectionSet = { failed.cbegin(), failed.cend() };
    Q_EMIT selectionChanged();
    Q_EMIT changed();
}
