/*
 * Splits the selected machines into stages and then tracks each machine's state through the run.
 * The constructor fixes the stages and the failure limit. After that the caller repeats one cycle:
 * nextToStart() names a machine, markStarted() takes it out of the queue, and markFinished()
 * records its outcome, which may stop the run or, through advance(), open the next stage. Pausing
 * or stopping changes the shared run state that nextToStart() checks. The options and the failure
 * limit also convert to and from JSON or text here.
 */
#include "miner/rollout_plan.h"

#include <QHash>
#include <QHashFunctions>
#include <QJsonValue>

#include <algorithm>
#include <cmath>

// Hashes the same three fields that operator== compares, so equal kinds hash alike; the
// constructor's grouping of machines by kind in a QHash depends on it. A field added to MinerKind
// belongs here too if it is to spread the hash.
size_t qHash(const MinerKind &kind, size_t seed)
{
    return qHashMulti(seed, kind.model, kind.platform, kind.installType);
}

int FailureLimit::limitFor(int machines) const
{
    // This tests whether a share is set, not whether it is zero. The max() guards against a count
    // below 1 that did not come through fromText().
    if (!percent)
        return std::max(1, count);
    // The share rounded up: 10% of 15 machines stops at the second failure. The small
    // allowance keeps 10% of 30 at exactly 3 despite binary fractions.
    const double share = *percent * double(std::max(0, machines)) / 100.0;
    // A small share never rounds down to no limit: 1% of 20 machines is 0.2, which gives 1.
    return std::max(1, int(std::ceil(share - 1e-9)));
}

QString FailureLimit::toText() const
{
    if (percent)
        return QString::number(*percent) + u'%';
    return QString::number(std::max(1, count));
}

std::optional<FailureLimit> FailureLimit::fromText(const QString &text)
{
    const QString trimmed = text.trimmed();
    FailureLimit limit;
    bool ok = false;
    if (trimmed.endsWith(u'%')) {
        const double value = trimmed.chopped(1).toDouble(&ok);
        if (!ok || !(value > 0) || value > 100)
            return std::nullopt;
        limit.percent = value;
        return limit;
    }
    const int value = trimmed.toInt(&ok);
    if (!ok || value < 1)
        return std::nullopt;
    limit.count = value;
    return limit;
}

QJsonObject RolloutOptions::toJson() const
{
    QJsonValue pilotValue(QJsonValue::Null);
    if (pilot == Pilot::PerKind)
        pilotValue = QStringLiteral("auto");
    else if (pilot == Pilot::Count)
        pilotValue = pilotCount;
    // A batch size of 0 is written as null, and fromJson() reads null back as 0. The failure limit
    // is a string for a share and a number for a count, which is how fromJson() tells them apart.
    return {
        { QStringLiteral("pilot"), pilotValue },
        { QStringLiteral("batch"), batchSize > 0 ? QJsonValue(batchSize) : QJsonValue(QJsonValue::Null) },
        { QStringLiteral("maxFailures"),
            maxFailures.percent ? QJsonValue(maxFailures.toText()) : QJsonValue(maxFailures.count) },
    };
}

std::optional<RolloutOptions> RolloutOptions::fromJson(const QJsonObject &object)
{
    RolloutOptions options;
    const QJsonValue pilot = object.value(QStringLiteral("pilot"));
    // A missing pilot means none, although a default-constructed RolloutOptions has one of each
    // kind.
    if (pilot.isNull() || pilot.isUndefined()) {
        options.pilot = Pilot::None;
    } else if (pilot.toString() == u"auto") {
        options.pilot = Pilot::PerKind;
    } else if (pilot.isDouble() && pilot.toDouble() >= 1 && pilot.toDouble() <= 1e9) {
        options.pilot = Pilot::Count;
        options.pilotCount = pilot.toInt();
    } else {
        return std::nullopt;
    }
    const QJsonValue batch = object.value(QStringLiteral("batch"));
    if (batch.isDouble() && batch.toDouble() >= 1 && batch.toDouble() <= 1e9)
        options.batchSize = batch.toInt();
    else if (!batch.isNull() && !batch.isUndefined())
        return std::nullopt;
    const QJsonValue failures = object.value(QStringLiteral("maxFailures"));
    // Both forms go through fromText(), so its range checks hold for JSON too. Unlike the pilot
    // and the batch size, the limit must be present: without it the whole object is refused.
    std::optional<FailureLimit> limit;
    if (failures.isString())
        limit = FailureLimit::fromText(failures.toString());
    else if (failures.isDouble() && failures.toDouble() >= 1 && failures.toDouble() <= 1e9)
        limit = FailureLimit::fromText(QString::number(failures.toInt()));
    if (!limit)
        return std::nullopt;
    options.maxFailures = *limit;
    return options;
}

QString RolloutOptions::describe() const
{
    QStringList parts;
    switch (pilot) {
    case Pilot::None:
        parts << QStringLiteral("no pilot");
        break;
    case Pilot::PerKind:
        parts << QStringLiteral("pilot: one of each kind");
        break;
    case Pilot::Count:
        parts << QStringLiteral("pilot: %1 %2").arg(pilotCount).arg(pilotCount == 1 ? u"machine" : u"machines");
        break;
    }
    // Default options read "pilot: one of each kind, then all at once, stop at 1 failure".
    parts << (batchSize > 0 ? QStringLiteral("batches of %1").arg(batchSize) : QStringLiteral("then all at once"));
    if (maxFailures.percent)
        parts << QStringLiteral("stop at %1 of the machines failed").arg(maxFailures.toText());
    else
        parts << QStringLiteral("stop at %1 %2")
                     .arg(maxFailures.count)
                     .arg(maxFailures.count == 1 ? u"failure" : u"failures");
    return parts.join(QStringLiteral(", "));
}

RolloutPlan::RolloutPlan(const RolloutOptions &options, const QList<Member> &members)
    : _options(options)
    , _members(members)
    , _stageOf(members.size(), -1)
    , _memberStates(members.size(), MemberState::Outside)
{
    // Kinds in the order their first machine was selected, and each kind's machines in order.
    QList<MinerKind> kinds;
    QHash<MinerKind, QList<int>> byKind;
    for (int member = 0; member < int(members.size()); ++member) {
        if (!members.at(member).installs)
            continue;
        ++_installing;
        _memberStates[member] = MemberState::Waiting;
        auto found = byKind.find(members.at(member).kind);
        if (found == byKind.end()) {
            kinds.append(members.at(member).kind);
            found = byKind.insert(members.at(member).kind, {});
        }
        found->append(member);
    }

    // The pilot: every kind's first machine, then (for a number larger than the kinds) every
    // kind's second one, and so on, so that each kind is tried before any kind twice.
    int pilotSize = 0;
    if (options.pilot == RolloutOptions::Pilot::PerKind)
        pilotSize = int(kinds.size());
    else if (options.pilot == RolloutOptions::Pilot::Count)
        pilotSize = std::min(std::max(0, options.pilotCount), _installing);
    // Each round takes one machine per kind that still has one. With kinds A, A, B, A, B and a
    // pilot of 3, the first round takes members 0 and 2, the second takes member 1 and the pilot
    // is full. The loop ends because pilotSize exceeds neither the number of kinds nor, for a
    // count, the installing machines.
    QList<int> pilot;
    for (qsizetype round = 0; int(pilot.size()) < pilotSize; ++round) {
        for (const MinerKind &kind : std::as_const(kinds)) {
            const QList<int> &ofKind = byKind.value(kind);
            if (round < ofKind.size() && int(pilot.size()) < pilotSize)
                pilot.append(ofKind.at(round));
        }
    }
    // The rounds collected the machines kind by kind; sorting the indexes restores selection
    // order, in which a stage starts its machines.
    std::sort(pilot.begin(), pilot.end());
    if (!pilot.isEmpty()) {
        _hasPilot = true;
        _stages.append(pilot);
        for (const int member : std::as_const(pilot))
            _stageOf[member] = 0;
    }

    // The batches: the other machines in selection order.
    QList<int> batch;
    // Without a batch size the limit is all installing machines. After a pilot fewer than that
    // remain, so the batch never fills inside the loop and is added after it.
    const int batchSize = options.batchSize > 0 ? options.batchSize : _installing;
    for (int member = 0; member < int(members.size()); ++member) {
        if (!members.at(member).installs || _stageOf.at(member) >= 0)
            continue;
        batch.append(member);
        if (int(batch.size()) == batchSize) {
            _stages.append(batch);
            batch.clear();
        }
    }
    if (!batch.isEmpty())
        _stages.append(batch);
    // The pilot's members already carry stage 0, so numbering starts behind it.
    for (int stage = _hasPilot ? 1 : 0; stage < int(_stages.size()); ++stage) {
        for (const int member : std::as_const(_stages.at(stage)))
            _stageOf[member] = stage;
    }
    _nextInStage = QList<qsizetype>(_stages.size(), 0);
    _limit = options.maxFailures.limitFor(_installing);
    // With nothing to install the plan is done from the start, so it offers no machine and counts
    // as settled.
    if (_stages.isEmpty())
        _state = State::Done;
}

QString RolloutPlan::stageName(int stage) const
{
    if (isPilot(stage))
        return QStringLiteral("pilot");
    // With a pilot, stage 1 is "batch 1"; without one, stage 0 is.
    return QStringLiteral("batch %1").arg(stage + (_hasPilot ? 0 : 1));
}

// Only looks: the same machine is returned again until markStarted() is called for it.
std::optional<int> RolloutPlan::nextToStart() const
{
    if (_state != State::Running || _current >= int(_stages.size()))
        return std::nullopt;
    const QList<int> &stage = _stages.at(_current);
    const qsizetype next = _nextInStage.at(_current);
    if (next >= stage.size())
        return std::nullopt;
    return stage.at(next);
}

void RolloutPlan::markStarted(int member)
{
    // Also keeps out machines that install nothing, whose stage of -1 must not be used as an index
    // below.
    if (_memberStates.at(member) != MemberState::Waiting)
        return;
    _memberStates[member] = MemberState::Running;
    // Machines start in stage order; one started out of turn still counts as started.
    const int stage = _stageOf.at(member);
    const QList<int> &members = _stages.at(stage);
    qsizetype &next = _nextInStage[stage];
    // Skips every machine that no longer waits. In a stage of 3, 4 and 7, starting 4 first leaves
    // the position on 3; starting 3 then moves it past 4 to 7.
    while (next < members.size() && _memberStates.at(members.at(next)) != MemberState::Waiting)
        ++next;
}

void RolloutPlan::markFinished(int member, bool failed)
{
    // A machine that never started, or was already reported, is ignored, so no failure counts
    // twice.
    if (_memberStates.at(member) != MemberState::Running)
        return;
    _memberStates[member] = failed ? MemberState::Failed : MemberState::Succeeded;
    if (failed) {
        ++_failures;
        // The stop comes before advance(): a last machine whose failure reaches the limit leaves
        // the run stopped, not done. Once stopped, later failures still add to _failures but do
        // not change the cause.
        if (_state != State::Stopped && (isPilot(_stageOf.at(member)) || _failures >= _limit))
            stopWith(StopCause::Failures);
    }
    advance();
}

// Moves past every stage that has ended, including a later one whose machines were all started out
// of turn. This goes on while paused, and a paused run whose last stage ends becomes done. A
// stopped run keeps its current stage, which stoppedInPilot() relies on.
void RolloutPlan::advance()
{
    while (_current < int(_stages.size())) {
        const QList<int> &stage = _stages.at(_current);
        const bool ended = std::all_of(stage.cbegin(), stage.cend(), [this](int member) {
            const MemberState state = _memberStates.at(member);
            return state == MemberState::Succeeded || state == MemberState::Failed || state == MemberState::NotStarted;
        });
        if (!ended || _state == State::Stopped)
            return;
        ++_current;
    }
    if (_state != State::Stopped)
        _state = State::Done;
}

void RolloutPlan::pause()
{
    if (_state == State::Running)
        _state = State::Paused;
}

void RolloutPlan::resume()
{
    if (_state == State::Paused)
        _state = State::Running;
}

void RolloutPlan::stop()
{
    if (_state == State::Running || _state == State::Paused)
        stopWith(StopCause::Operator);
}

// Only waiting machines become NotStarted; running ones keep their state and still report through
// markFinished(). The failure count is copied because those machines may yet fail, and
// stopReason() must keep naming the number at the stop.
void RolloutPlan::stopWith(StopCause cause)
{
    _state = State::Stopped;
    _cause = cause;
    _failuresAtStop = _failures;
    for (MemberState &state : _memberStates) {
        if (state == MemberState::Waiting)
            state = MemberState::NotStarted;
    }
}

// Machines outside the rollout are not counted, so the five numbers add up to installingCount().
RolloutPlan::Counts RolloutPlan::counts() const
{
    Counts counts;
    for (const MemberState state : _memberStates) {
        switch (state) {
        case MemberState::Waiting:
            ++counts.waiting;
            break;
        case MemberState::Running:
            ++counts.running;
            break;
        case MemberState::Succeeded:
            ++counts.succeeded;
            break;
        case MemberState::Failed:
            ++counts.failed;
            break;
        case MemberState::NotStarted:
            ++counts.notStarted;
            break;
        case MemberState::Outside:
            break;
        }
    }
    return counts;
}

// A stopped run can still have machines at work, so the state alone does not settle it.
bool RolloutPlan::isSettled() const
{
    if (_state != State::Stopped && _state != State::Done)
        return false;
    return std::none_of(
        _memberStates.cbegin(), _memberStates.cend(), [](MemberState state) { return state == MemberState::Running; });
}

QString RolloutPlan::stopReason() const
{
    switch (_cause) {
    case StopCause::None:
        return {};
    case StopCause::Failures:
        return QStringLiteral("rollout stopped after %1 %2")
            .arg(_failuresAtStop)
            .arg(_failuresAtStop == 1 ? u"failure" : u"failures");
    case StopCause::Operator:
        return QStringLiteral("rollout stopped by the operator");
    }
    return {};
}

QString RolloutPlan::notStartedText() const
{
    return QStringLiteral("not started: ") + stopReason();
}
