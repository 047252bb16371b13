// MinerManager: a bulk update run in the stages of a rollout plan (a pilot, then batches),
// paused, resumed and stopped by the operator, stopped by its failure limit.

#include "miner/miner_manager.h"

#include "eventlog/event_log.h"
#include "miner/miner_quillonos.h"

#include <QCoroTimer>

#include <algorithm>
#include <memory>
#include <vector>

namespace
{

// How often the rollout looks for a free slot and for ended machines. The update lock's own
// waiters retry every 100 ms; this is well below that.
constexpr std::chrono::milliseconds rolloutTick { 20 };

QString minersText(qsizetype count)
{
    return QString::number(count) + (count == 1 ? QStringLiteral(" miner") : QStringLiteral(" miners"));
}

} // namespace

// Runs as a polling loop: each pass fills the free update slots with machines the plan allows to
// start, then sleeps one tick, until nothing runs and the plan is settled. Results reach the plan
// through rolloutOne, not through this loop.
QCoro::Task<bool> MinerManager::rolloutSelection(
    QString password, QString channel, qint64 maxParallel, RolloutOptions options, VerifyOptions verify)
{
    // Comes before any state is touched, so a refused call leaves the plan of a running rollout
    // intact. An empty selection ends here too, with true.
    if (const std::optional<bool> refused = refuseRun(maxParallel))
        co_return *refused;
    // A stage is judged by its verdicts: without them there would be nothing to wait for.
    verify.enabled = true;
    // Fills _lastRun and renews _runStop, so the member loop and the copy of the stop token below
    // must come after it.
    beginRun(maxParallel, channel);

    std::vector<std::shared_ptr<MinerKorvelOS>> miners;
    QList<RolloutPlan::Member> members;
    _rolloutMembers.clear();
    // A miner's member number is its index in `members` and `miners` and its value in
    // _rolloutMembers. Each pass adds one entry to all three, even for a miner that installs
    // nothing, or the numbers would drift apart: the third selected miner is member 2 everywhere.
    for (const Miner *selected : std::as_const(_lastRun)) {
        auto korvel = std::dynamic_pointer_cast<MinerKorvelOS>(heldEqual(*selected));
        const QStringList details = korvel ? korvel->details() : QStringList();
        _rolloutMembers.insert(selected, int(members.size()));
        members.append({ .kind = { details.value(0), details.value(1), details.value(2) },
            .installs = korvel && offeredVersion(*selected, channel).has_value() });
        miners.push_back(std::move(korvel));
    }
    _rollout = std::make_unique<RolloutPlan>(options, members);
    _rolloutStopRecorded = false;
    EventLog::instance().info(QStringLiteral("Rollout started: ") + options.describe() + QStringLiteral(" (")
            + QString::number(_rollout->stageCount())
            + (_rollout->stageCount() == 1 ? QStringLiteral(" stage).") : QStringLiteral(" stages).")),
        EventCategory::Activity);
    Q_EMIT rolloutChanged();

    const QPointer<MinerManager> self(this);
    const StopToken stop = _runStop;
    // Shared with every rolloutOne, so that a task can still count itself out after the manager is
    // gone.
    const auto running = std::make_shared<int>(0);
    std::vector<QCoro::Task<>> tasks;
    tasks.reserve(miners.size());
    // Miners that install nothing end at once, beside the first stage: they send no file.
    for (int member = 0; member < int(members.size()); ++member) {
        // These hold no slot yet (`holdsSlot` is false), so updateOne waits for one itself. They
        // count in `running`, which keeps the loop below from ending before them.
        if (!members.at(member).installs)
            tasks.push_back(
                rolloutOne(self, member, miners.at(size_t(member)), password, channel, verify, stop, false, running));
    }

    int announced = -1;
    while (true) {
        RolloutPlan &plan = *_rollout;
        // cancelUpdate sets its flag and marks the rows but does not touch the plan; the plan is
        // stopped here, on the next pass.
        if (_cancelRequested
            && (plan.state() == RolloutPlan::State::Running || plan.state() == RolloutPlan::State::Paused)) {
            // Cancel has marked the machines not started already, and recorded itself.
            _rolloutStopRecorded = true;
            plan.stop();
            Q_EMIT rolloutChanged();
        }
        bool started = false;
        while (plan.state() == RolloutPlan::State::Running) {
            const std::optional<int> next = plan.nextToStart();
            // The plan is asked first, so no slot is taken without a machine to use it. With five
            // machines ready and three free slots, three start and the fourth pass ends here if
            // none has finished meanwhile.
            if (!next || !_updateLock.tryAcquire())
                break;
            // Stages count from 0 and `announced` begins at -1, so the first start of each stage
            // is recorded once; stage 0 reads "stage 1".
            if (plan.currentStage() != announced) {
                announced = plan.currentStage();
                EventLog::instance().info(
                    QStringLiteral("Rollout stage %1 of %2 (%3) started: %4.")
                        .arg(announced + 1)
                        .arg(plan.stageCount())
                        .arg(plan.stageName(announced), minersText(plan.stageMembers(announced).size())),
                    EventCategory::Activity);
            }
            // Must precede the task, which runs at once up to its first wait: rolloutOne drops the
            // result of a member that is not Running.
            plan.markStarted(*next);
            started = true;
            tasks.push_back(
                rolloutOne(self, *next, miners.at(size_t(*next)), password, channel, verify, stop, true, running));
            // The task has already emitted signals, and a receiver may have deleted the manager;
            // `plan` would then dangle.
            if (!self)
                co_return false;
        }
        if (started)
            Q_EMIT rolloutChanged();
        // Neither test is enough alone: nothing may be running while the plan is paused, and a
        // settled plan may still have tasks of miners outside its stages.
        if (*running == 0 && plan.isSettled())
            break;
        co_await QCoro::sleepFor(rolloutTick);
        if (!self)
            co_return false;
    }
    for (QCoro::Task<> &task : tasks)
        co_await task; // all of them have ended
    if (!self)
        co_return false;

    // Stricter than the plan's own end: a miner that ended NoUpdateInChannel makes the result
    // false even when every stage ran.
    bool allSucceeded = _rollout->state() == RolloutPlan::State::Done;
    for (const Miner *miner : std::as_const(_lastRun))
        allSucceeded = allSucceeded && updateOutcome(*miner).kind == UpdateOutcome::Kind::Updated;
    if (_rollout->state() == RolloutPlan::State::Done)
        EventLog::instance().info(QStringLiteral("Rollout ended: every stage ran."), EventCategory::Activity);
    // Clears _updating, after which pause, resume and stop do nothing. The plan itself is kept, so
    // rollout() and rolloutStage() still answer.
    endRun(allSucceeded);
    co_return allSucceeded;
}

// Static, with a guarded manager pointer and shared ownership of the miner, because the manager
// may be destroyed during the wait.
QCoro::Task<> MinerManager::rolloutOne(QPointer<MinerManager> manager, int member, std::shared_ptr<MinerKorvelOS> miner,
    QString password, QString channel, VerifyOptions verify, StopToken stop, bool holdsSlot,
    std::shared_ptr<int> running)
{
    ++*running;
    const bool updated = co_await updateOne(manager, miner, password, channel, verify, stop, holdsSlot);
    // Counted down before any early return; otherwise the loop in rolloutSelection would never see
    // zero.
    --*running;
    if (!manager || !manager->_rollout || !miner)
        co_return;
    RolloutPlan &plan = *manager->_rollout;
    if (plan.memberState(member) != RolloutPlan::MemberState::Running)
        co_return; // no stage of its own
    // Cancelled is no failure of the machine: the operator ended it.
    const bool failed = !updated && manager->updateOutcome(*miner).kind != UpdateOutcome::Kind::Cancelled;
    plan.markFinished(member, failed);
    manager->rolloutMoved();
}

void MinerManager::rolloutMoved()
{
    if (!_rollout)
        return;
    const RolloutPlan &plan = *_rollout;
    // Machines still running at the stop each call this again when they finish; the flag keeps the
    // record and the marking to the first call.
    if (plan.state() == RolloutPlan::State::Stopped && !_rolloutStopRecorded) {
        _rolloutStopRecorded = true;
        qsizetype notStarted = 0;
        for (const Miner *miner : std::as_const(_lastRun)) {
            const int member = _rolloutMembers.value(miner, -1);
            if (member < 0 || plan.memberState(member) != RolloutPlan::MemberState::NotStarted)
                continue;
            ++notStarted;
            // Only rows still waiting are changed; an outcome already set, such as one from
            // cancelUpdate, stays as it is.
            if (updateOutcome(*miner).kind == UpdateOutcome::Kind::Queued) {
                UpdateOutcome outcome = UpdateOutcome::of(UpdateOutcome::Kind::Cancelled, plan.notStartedText());
                // The new outcome replaces the queued one whole, so the expected version has to be
                // carried over first.
                outcome.expected = updateOutcome(*miner).expected;
                setUpdateOutcome(*miner, std::move(outcome));
            }
        }
        const QString reason = plan.stopReason();
        // Keeps the index within the stages. With no stage the upper bound would be -1, below the
        // lower one, which std::clamp does not allow; std::max makes it 0.
        const int stage = std::clamp(plan.currentStage(), 0, std::max(0, plan.stageCount() - 1));
        const QString text = QStringLiteral("Rollout: ") + reason + QStringLiteral(" in ") + plan.stageName(stage)
            + QStringLiteral("; ") + minersText(notStarted) + QStringLiteral(" not started.");
        if (plan.stopCause() == RolloutPlan::StopCause::Failures)
            EventLog::instance().error(text, EventCategory::Activity);
        else
            EventLog::instance().info(text, EventCategory::Activity);
    }
    Q_EMIT rolloutChanged();
}

QString MinerManager::rolloutStage(const Miner &miner) const
{
    if (!_rollout)
        return {};
    // Looked up by address, not by Miner::compare: an equal copy of a held miner finds nothing and
    // gives an empty name.
    const int member = _rolloutMembers.value(&miner, -1);
    if (member < 0 || _rollout->stageOf(member) < 0)
        return {};
    return _rollout->stageName(_rollout->stageOf(member));
}

// Only the state changes: the loop in rolloutSelection keeps ticking but starts nothing until the
// plan is Running again.
void MinerManager::pauseRollout()
{
    if (!_updating || !_rollout || _rollout->state() != RolloutPlan::State::Running)
        return;
    _rollout->pause();
    EventLog::instance().info(QStringLiteral("Rollout paused."), EventCategory::Activity);
    Q_EMIT rolloutChanged();
}

// Starts no machine itself; the loop does so on its next pass.
void MinerManager::resumeRollout()
{
    if (!_updating || !_rollout || _rollout->state() != RolloutPlan::State::Paused)
        return;
    _rollout->resume();
    EventLog::instance().info(QStringLiteral("Rollout resumed."), EventCategory::Activity);
    Q_EMIT rolloutChanged();
}

void MinerManager::stopRollout()
{
    if (!_updating || !_rollout
        || (_rollout->state() != RolloutPlan::State::Running && _rollout->state() != RolloutPlan::State::Paused))
        return;
    _rollout->stop();
    // Marks the waiting machines Cancelled at once, while rolloutSelection goes on until the
    // started ones have ended.
    rolloutMoved();
}
