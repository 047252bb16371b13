// MinerManager: the bulk firmware update of the selection, its cancellation, and the watch
// of each updated miner until it comes back.

#include "miner/miner_manager.h"

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "miner/miner_quillonos.h"

#include <QCoroSignal>
#include <QCoroTimer>

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace
{

// Waits `duration`, or less when `stop` comes first (within a tenth of a second); true when
// stopped.
QCoro::Task<bool> pause(std::chrono::milliseconds duration, StopToken stop)
{
    using namespace std::chrono_literals;
    QElapsedTimer clock;
    clock.start();
    while (!stop.isStopped() && clock.elapsed() < duration.count())
        co_await QCoro::sleepFor(std::min<std::chrono::milliseconds>(
            std::chrono::milliseconds(duration.count() - clock.elapsed()), 100ms));
    co_return stop.isStopped();
}

QString timeText(const QDateTime &time)
{
    return time.isValid() ? time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QStringLiteral("never");
}

// Follows a miner that accepted `version` until it is seen answering on it after its
// reboot, by reading only its description (no catalogue query, nothing recorded per read):
// - Updated: it answers on `version`, and it ran another version before the upload (`before`)
//   or was seen down since. A re-flash of the version it ran counts only once it was seen down.
// - Unchanged: it answers on another version after it was seen down (at once), or at the time
//   limit it answers without having been seen down on the new version.
// - Unreachable: its last read at the time limit failed.
// - Cancelled: the bulk update was cancelled.
// The first minute is read at least every second, so that a short reboot is seen. `report`
// gets the watch's state (Rebooting) whenever what it knows changes. One record when the
// miner went away; the caller records the verdict.
QCoro::Task<UpdateOutcome> watchComeBack(std::shared_ptr<MinerKorvelOS> miner, QString version,
    std::optional<QString> before, MinerManager::VerifyOptions verify, StopToken stop,
    std::function<void(const UpdateOutcome &)> report)
{
    using namespace std::chrono_literals;
    UpdateOutcome state = UpdateOutcome::of(UpdateOutcome::Kind::Rebooting, QString(), version);
    state.expected = version;
    state.watched = true;
    state.lastSeen = QDateTime::currentDateTime(); // it answered the upload
    state.deadline = state.lastSeen.addMSecs(verify.timeout.count());
    report(state);
    const bool ranOther = before.has_value() && *before != version;
    QElapsedTimer clock;
    clock.start();
    bool lastReadOk = true;
    std::optional<QString> seen;
    const auto verdict = [&state, &seen](UpdateOutcome::Kind kind) {
        UpdateOutcome outcome = state;
        outcome.kind = kind;
        if (kind == UpdateOutcome::Kind::Unchanged || kind == UpdateOutcome::Kind::Unreachable)
            outcome.version = seen.value_or(QString());
        outcome.deadline = QDateTime();
        return outcome;
    };
    while (true) {
        const std::chrono::milliseconds wait
            = clock.elapsed() < 60000 ? std::min<std::chrono::milliseconds>(verify.interval, 1s) : verify.interval;
        if (co_await pause(wait, stop))
            co_return verdict(UpdateOutcome::Kind::Cancelled);
        const std::optional<QString> failure = co_await miner->readDescription();
        if (stop.isStopped())
            co_return verdict(UpdateOutcome::Kind::Cancelled);
        lastReadOk = !failure.has_value();
        if (!lastReadOk) {
            if (!state.downSince.isValid()) {
                state.downSince = QDateTime::currentDateTime();
                EventLog::instance().info(QStringLiteral("Miner ") + miner->uri().toString()
                        + QStringLiteral(" went away after the update to ") + version + QStringLiteral(" (last seen ")
                        + timeText(state.lastSeen) + QStringLiteral(")."));
                report(state);
            }
        } else {
            state.lastSeen = QDateTime::currentDateTime();
            seen = miner->firmwareVersion().value_or(QString());
            if (*seen == version && (ranOther || state.downSince.isValid()))
                co_return verdict(UpdateOutcome::Kind::Updated);
            if (state.downSince.isValid())
                co_return verdict(UpdateOutcome::Kind::Unchanged); // back, on another version
            if (state.seenVersion != *seen) {
                state.seenVersion = *seen; // still up on it, the reboot to come
                report(state);
            }
        }
        if (clock.elapsed() >= verify.timeout.count())
            break;
    }
    co_return verdict(lastReadOk ? UpdateOutcome::Kind::Unchanged : UpdateOutcome::Kind::Unreachable);
}

} // namespace

namespace
{

// The phase of a running update, from the step its miner is in.
UpdateOutcome::Kind phaseOf(MinerKorvelOS::UpdateStep step)
{
    switch (step) {
    case MinerKorvelOS::UpdateStep::Downloading:
        return UpdateOutcome::Kind::Downloading;
    case MinerKorvelOS::UpdateStep::Uploading:
    case MinerKorvelOS::UpdateStep::Done:
        return UpdateOutcome::Kind::Uploading;
    case MinerKorvelOS::UpdateStep::Idle:
    case MinerKorvelOS::UpdateStep::Unlocking:
        break;
    }
    return UpdateOutcome::Kind::Unlocking;
}

// Why an update failed, from the step it failed in and its failure text (the texts are the
// update's own, see miner_quillonos_update.cpp).
UpdateFailureCause causeOf(MinerKorvelOS::UpdateStep step, const QString &failure)
{
    const bool answeredWithStatus = failure.contains(u"server responded with: ");
    const bool malformed = failure.contains(u"Invalid ") || failure.contains(u"invalid data")
        || failure.contains(u"Expected \"after: 3\"") || failure.contains(u"redirect")
        || failure.startsWith(u"DecodeException") || failure.contains(u"decode");
    switch (step) {
    case MinerKorvelOS::UpdateStep::Unlocking:
        if (failure.contains(u"Wrong Password, server responded with: 401")
            || failure.contains(u"Wrong Password, server responded with: 403"))
            return UpdateFailureCause::WrongPassword;
        if (answeredWithStatus || malformed)
            return UpdateFailureCause::UnexpectedAnswer;
        return UpdateFailureCause::Other;
    case MinerKorvelOS::UpdateStep::Uploading:
    case MinerKorvelOS::UpdateStep::Done:
        if (answeredWithStatus)
            return UpdateFailureCause::FileRefused;
        if (malformed)
            return UpdateFailureCause::UnexpectedAnswer;
        // No whole answer after the file went out: the miner may be installing it anyway.
        return UpdateFailureCause::ConnectionLost;
    case MinerKorvelOS::UpdateStep::Idle:
    case MinerKorvelOS::UpdateStep::Downloading:
        break;
    }
    return UpdateFailureCause::Other;
}

} // namespace

QCoro::Task<bool> MinerManager::updateOne(QPointer<MinerManager> manager, std::shared_ptr<MinerKorvelOS> miner,
    QString password, QString channel, VerifyOptions verify, StopToken stop, bool holdsSlot)
{
    if (!manager || !miner)
        co_return false;
    if (!holdsSlot) {
        try {
            co_await manager->updateLock().acquire();
        } catch (const BexaException &) {
            co_return false; // the manager went away while this task waited for a slot
        }
        if (!manager)
            co_return false; // its slot left with the lock
    }

    if (manager->_cancelRequested) {
        // Marked when the run was cancelled.
        manager->updateLock().release();
        co_return false;
    }
    manager->_startedInRun.insert(miner.get());

    const std::optional<QString> version = MinerManager::offeredVersion(*miner, channel);
    const QString expected = version.value_or(QString());
    const RefreshOutcome refreshed = miner->refreshOutcome();
    if (!version && refreshed.failed()) {
        // Nothing could be picked because nothing could be read: that is no "no update".
        EventLog::instance().error(QStringLiteral("Could not check for updates on Miner ") + miner->uri().toString()
                + QStringLiteral(": ") + refreshed.text,
            EventCategory::Activity);
        manager->updateLock().release();
        UpdateOutcome outcome = UpdateOutcome::of(UpdateOutcome::Kind::CouldNotCheck, refreshed.text);
        outcome.cause = UpdateFailureCause::CouldNotCheck;
        manager->setUpdateOutcome(*miner, std::move(outcome));
        co_return false;
    }

    const auto phase = [expected](UpdateOutcome::Kind kind) {
        UpdateOutcome outcome = UpdateOutcome::of(kind, QString(), expected);
        outcome.expected = expected;
        return outcome;
    };
    manager->setUpdateOutcome(*miner, phase(UpdateOutcome::Kind::Unlocking));
    // The row follows the update's steps while it runs.
    MinerKorvelOS *const raw = miner.get();
    const QMetaObject::Connection following = connect(raw, &Miner::changed, manager.data(), [raw, manager, phase] {
        const UpdateOutcome::Kind now = phaseOf(raw->updateStep());
        if (manager && manager->updateOutcome(*raw).kind != now && manager->updateOutcome(*raw).inProgress())
            manager->setUpdateOutcome(*raw, phase(now));
    });
    co_await miner->acquire();
    const std::optional<QString> before = miner->firmwareVersion();
    const bool uploaded = co_await miner->update(password, channel, stop);
    QObject::disconnect(following);
    miner->release();
    if (manager)
        manager->updateLock().release();

    if (miner->updateStopped()) {
        // Cancelled while it held its slot, before its file went out.
        if (manager)
            manager->setUpdateOutcome(*miner, UpdateOutcome::of(UpdateOutcome::Kind::Cancelled));
        co_return false;
    }

    if (!version) {
        if (manager)
            manager->setUpdateOutcome(*miner, UpdateOutcome::of(UpdateOutcome::Kind::NoUpdateInChannel));
        co_return false;
    }
    if (!uploaded) {
        if (manager) {
            UpdateOutcome outcome = phase(UpdateOutcome::Kind::Failed);
            outcome.text = miner->updateFailure();
            outcome.cause = causeOf(miner->updateStep(), outcome.text);
            manager->setUpdateOutcome(*miner, std::move(outcome));
        }
        co_return false;
    }
    if (!verify.enabled) {
        if (manager)
            manager->setUpdateOutcome(*miner, phase(UpdateOutcome::Kind::Uploaded));
        co_return true;
    }

    // The watch holds no update slot: a rebooting miner does not hold back the next upload.
    // A named function, not a temporary in the co_await (g++ 12 destroys such temporaries twice).
    const std::function<void(const UpdateOutcome &)> report = [manager, raw](const UpdateOutcome &state) {
        if (manager && manager->updateOutcome(*raw).kind != UpdateOutcome::Kind::Cancelled)
            manager->setUpdateOutcome(*raw, state);
    };
    UpdateOutcome outcome = co_await watchComeBack(miner, *version, before, verify, stop, report);
    outcome.cause = failureCause(outcome);
    EventLog &log = EventLog::instance();
    const QString who = QStringLiteral("Miner ") + miner->uri().toString();
    const QString lastSeen = QStringLiteral("last seen ") + timeText(outcome.lastSeen);
    switch (outcome.kind) {
    case UpdateOutcome::Kind::Updated:
        log.info(who + QStringLiteral(" came back with firmware version ") + outcome.version + u'.',
            EventCategory::Activity);
        break;
    case UpdateOutcome::Kind::Unchanged:
        outcome.text = (outcome.downSince.isValid() ? QStringLiteral("still on ")
                                                    : QStringLiteral("never seen restarting, on "))
            + outcome.version + QStringLiteral(", expected ") + *version;
        if (outcome.downSince.isValid())
            log.error(who + QStringLiteral(" came back, but still runs firmware version ") + outcome.version
                    + QStringLiteral(" instead of ") + *version + u'.',
                EventCategory::Activity);
        else
            log.error(who + QStringLiteral(" was never seen restarting after the update to ") + *version
                    + QStringLiteral("; it answers on firmware version ") + outcome.version + QStringLiteral(" (")
                    + lastSeen + QStringLiteral(")."),
                EventCategory::Activity);
        break;
    case UpdateOutcome::Kind::Cancelled:
        outcome.text = QStringLiteral("not verified: cancelled");
        log.info(who + QStringLiteral(" not verified: cancelled (expected ") + *version + QStringLiteral(", ")
                + lastSeen + QStringLiteral(")."),
            EventCategory::Activity);
        break;
    default:
        outcome.text = QStringLiteral("did not come back, expected ") + *version + QStringLiteral(", ") + lastSeen;
        log.error(who + QStringLiteral(" did not come back after the update to ") + *version + QStringLiteral(" (")
                + lastSeen + QStringLiteral(")."),
            EventCategory::Activity);
        break;
    }
    if (manager)
        manager->setUpdateOutcome(*miner, outcome);
    co_return outcome.kind == UpdateOutcome::Kind::Updated;
}

QCoro::Task<bool> MinerManager::updateSelection(
    QString password, QString channel, qint64 maxParallel, VerifyOptions verify)
{
    if (const std::optional<bool> refused = refuseRun(maxParallel))
        co_return *refused;
    _rollout.reset(); // a run without a plan: all at once
    _rolloutMembers.clear();
    beginRun(maxParallel, channel);

    // The selection as it is now; miners selected later are not part of this run. Each task
    // starts at once and runs until its first wait, in selection order.
    std::vector<QCoro::Task<bool>> tasks;
    tasks.reserve(size_t(_lastRun.size()));
    const QPointer<MinerManager> self(this);
    for (const Miner *selected : std::as_const(_lastRun)) {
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
    endRun(allSucceeded);
    co_return allSucceeded;
}

std::optional<bool> MinerManager::refuseRun(qint64 maxParallel) const
{
    if (_updating) {
        EventLog::instance().error(
            QStringLiteral("Cannot update the selected miners: a bulk update is already running."),
            EventCategory::Activity);
        return false;
    }
    if (_selection.isEmpty())
        return true;
    if (maxParallel < 1) {
        // No slot could ever be taken: refuse instead of waiting for ever.
        EventLog::instance().error(QStringLiteral("Cannot update the selected miners: the maximum number of parallel "
                                                  "updates is %1, it must be at least 1.")
                                       .arg(maxParallel),
            EventCategory::Activity);
        return false;
    }
    return std::nullopt;
}

void MinerManager::beginRun(qint64 maxParallel, const QString &channel)
{
    _updateLock.setLimit(maxParallel);
    _updating = true;
    _cancelRequested = false;
    _runStop = StopToken();
    _lastRun.clear();
    _lastRunSet.clear();
    _startedInRun.clear();
    Q_EMIT updateStarted();
    for (Miner *selected : std::as_const(_selection)) {
        _lastRun.append(selected);
        _lastRunSet.insert(selected);
        queue(*selected, channel);
    }
}

void MinerManager::endRun(bool allSucceeded)
{
    UpdateSummary summary;
    summary.any = true;
    for (const Miner *miner : std::as_const(_lastRun)) {
        const UpdateOutcome outcome = updateOutcome(*miner);
        switch (outcome.kind) {
        case UpdateOutcome::Kind::Uploaded:
        case UpdateOutcome::Kind::Updated:
            ++summary.updated;
            break;
        case UpdateOutcome::Kind::NoUpdateInChannel:
            ++summary.noUpdate;
            break;
        case UpdateOutcome::Kind::Cancelled:
            ++(outcome.watched ? summary.notVerified : summary.cancelled);
            break;
        case UpdateOutcome::Kind::Unchanged:
            ++summary.unchanged;
            break;
        case UpdateOutcome::Kind::Unreachable:
            ++summary.unreachable;
            break;
        case UpdateOutcome::Kind::CouldNotCheck:
            ++summary.couldNotCheck;
            ++summary.failed;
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
}

void MinerManager::queue(const Miner &miner, const QString &channel)
{
    // The last run's outcome stays as history; the row no longer shows it, nor counts as failed.
    if (const UpdateOutcome last = updateOutcome(miner); last.kind != UpdateOutcome::Kind::None)
        _previousOutcomes.insert(&miner, last);
    if (auto *korvel = qobject_cast<MinerKorvelOS *>(const_cast<Miner *>(&miner))) {
        // This update has begun for it: the ring no longer shows the last one's red or green.
        korvel->status().set(true, { .progress = 0, .hasSuccess = false, .hasError = false });
    }
    UpdateOutcome queued = UpdateOutcome::of(UpdateOutcome::Kind::Queued);
    queued.expected = offeredVersion(miner, channel).value_or(QString());
    setUpdateOutcome(miner, std::move(queued));
}

void MinerManager::cancelUpdate()
{
    if (!_updating || _cancelRequested)
        return;
    _cancelRequested = true;
    EventLog::instance().info(QStringLiteral("Bulk update cancelled."), EventCategory::Activity);
    for (const Miner *miner : std::as_const(_lastRun)) {
        UpdateOutcome outcome = updateOutcome(*miner);
        if (!_startedInRun.contains(miner)) {
            setUpdateOutcome(*miner, UpdateOutcome::of(UpdateOutcome::Kind::Cancelled));
        } else if (outcome.kind == UpdateOutcome::Kind::Rebooting) {
            // Its watch ends with the stop below; the row says so now.
            outcome.kind = UpdateOutcome::Kind::Cancelled;
            outcome.text = QStringLiteral("not verified: cancelled");
            outcome.deadline = QDateTime();
            setUpdateOutcome(*miner, outcome);
        }
    }
    _runStop.stop();
    Q_EMIT updateCancelled();
}

void MinerManager::selectFailed()
{
    const QSet<const Miner *> &inRun = _lastRunSet;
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
