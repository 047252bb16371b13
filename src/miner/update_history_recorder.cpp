/*
 * Turns the signals of a miner manager into the lines of one history run at a time. prepareRun()
 * parks the settings in _next; onStarted() consumes them, copies the selection into _entries and
 * opens _writer. onOutcome() then moves entries from started to ended, and onFinished() chooses
 * the ending, closes the writer and clears the entries. A non-null _writer marks a run as open,
 * and the handlers that write lines do nothing without one. The two flags of an entry keep a miner
 * to one start line and one outcome line, however often its outcome changes.
 */
#include "miner/update_history_recorder.h"

#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"

UpdateHistoryRecorder::UpdateHistoryRecorder(
    MinerManager &manager, QString source, UpdateHistory history, QObject *parent)
    : QObject(parent)
    , _manager(&manager)
    , _source(std::move(source))
    , _history(std::move(history))
{
    connect(&manager, &MinerManager::updateStarted, this, &UpdateHistoryRecorder::onStarted);
    connect(&manager, &MinerManager::outcomeChanged, this, &UpdateHistoryRecorder::onOutcome);
    // Only remembered here: the run stays open for the outcomes that still arrive, and
    // onFinished() turns the flag into the ending.
    connect(&manager, &MinerManager::updateCancelled, this, [this] { _cancelled = true; });
    connect(&manager, &MinerManager::updateFinished, this, &UpdateHistoryRecorder::onFinished);
}

UpdateHistoryRecorder::~UpdateHistoryRecorder()
{
    // Going away in the middle of a run (the window closes): the run says so, and its
    // unfinished miners stay without an outcome.
    if (_writer)
        _writer->end(QStringLiteral("interrupted"));
}

void UpdateHistoryRecorder::prepareRun(const QString &channel, qint64 maxParallel, bool verify,
    const QString &password, const std::optional<RolloutOptions> &plan, const QHash<QString, QString> &stages)
{
    // Nothing is written yet. A second call before the run starts replaces the settings of the
    // first.
    _next.channel = channel;
    _next.maxParallel = maxParallel;
    _next.verify = verify;
    _next.password = password;
    _next.plan = plan;
    _next.stages = stages;
}

void UpdateHistoryRecorder::recordEvent(const QString &event, const QString &reason)
{
    if (_writer)
        _writer->event(event, reason);
}

void UpdateHistoryRecorder::recordStop(const QString &reason)
{
    if (!_writer)
        return;
    // The run is not closed here, so miners can still record outcomes. That a reason is present,
    // even an empty one, is what makes onFinished() end the run as "stopped".
    _stopReason = reason;
    _writer->event(QStringLiteral("stopped"), reason);
}

QString UpdateHistoryRecorder::outcomeWord(const UpdateOutcome &outcome)
{
    using Kind = UpdateOutcome::Kind;
    switch (outcome.kind) {
    case Kind::Uploaded:
        return QStringLiteral("uploaded");
    case Kind::Updated:
        return QStringLiteral("updated");
    case Kind::Failed:
        return QStringLiteral("failed");
    case Kind::NoUpdateInChannel:
        return QStringLiteral("no update");
    case Kind::Unchanged:
        return QStringLiteral("unchanged");
    case Kind::Unreachable:
        return QStringLiteral("unreachable");
    case Kind::CouldNotCheck:
        return QStringLiteral("could not check");
    case Kind::Cancelled:
        // Tested before the text, so a miner cancelled while it was watched is "not verified"
        // whatever its text says.
        if (outcome.watched)
            return QStringLiteral("not verified");
        // This depends on the wording of the outcome's text: without that exact prefix the miner
        // is recorded as "cancelled".
        if (outcome.text.startsWith(u"not started"))
            return QStringLiteral("not started");
        return QStringLiteral("cancelled");
    case Kind::None:
    case Kind::Queued:
    case Kind::Unlocking:
    case Kind::Downloading:
    case Kind::Uploading:
    case Kind::Rebooting:
        break;
    }
    // The empty word means "no final outcome"; onOutcome() and onFinished() test for it before
    // they call record().
    return QString();
}

void UpdateHistoryRecorder::onStarted()
{
    if (!_manager)
        return;
    // The exchange leaves defaults behind, so neither the plan nor the password of this run
    // carries over into the next one.
    const RunSettings settings = std::exchange(_next, RunSettings());
    // The run is the selection as it is now: the bulk update walks it once, at its start.
    HistoryRunStart start;
    start.source = _source;
    start.channel = settings.channel;
    start.plan = settings.plan;
    start.maxParallel = settings.maxParallel;
    start.verify = settings.verify;
    if (!settings.password.isEmpty())
        start.secrets.append(settings.password);
    _entries.clear();
    for (const Miner *miner : _manager->selection()) {
        HistoryMiner entry;
        entry.address = miner->name();
        if (const auto *korvel = qobject_cast<const MinerKorvelOS *>(miner)) {
            const QStringList &details = korvel->details();
            // The details are read by position, so a list of any other length is ignored and these
            // four fields stay empty.
            if (details.size() == 5) {
                entry.model = details.at(0);
                entry.platform = details.at(1);
                entry.installType = details.at(2);
                entry.hostName = details.at(4);
            }
            // Read now because record() reads the same getter again at the end for versionAfter.
            entry.versionBefore = korvel->firmwareVersion().value_or(QString());
        }
        entry.targetVersion = MinerManager::offeredVersion(*miner, settings.channel).value_or(QString());
        entry.stage = settings.stages.value(entry.address);
        start.miners.append(entry);
        // The address is copied so that later lines carry the one the run started with. The
        // pointer serves only as a lookup key.
        _entries.insert(miner, Entry { entry.address });
    }
    // Cleared before the new run opens, or a cancel or stop from an earlier run would decide how
    // this one ends.
    _cancelled = false;
    _stopReason.reset();
    _writer = _history.beginRun(start);
    // Kept apart from the writer, which onFinished() drops, so that runId() still answers
    // afterwards.
    _runId = _writer->id();
}

void UpdateHistoryRecorder::onOutcome(qsizetype row)
{
    if (!_writer || !_manager || row < 0 || row >= _manager->size())
        return;
    const Miner *miner = _manager->at(row);
    const auto entry = _entries.find(miner);
    // A miner that was not in the selection at the start has no line in the run, and one that has
    // ended keeps its first outcome.
    if (entry == _entries.end() || entry->ended)
        return;
    const UpdateOutcome outcome = _manager->updateOutcome(*miner);
    if (outcome.inProgress()) {
        // Queued means the turn has not come. Going from Queued to Unlocking to Downloading writes
        // a single start line, at Unlocking.
        if (outcome.kind != UpdateOutcome::Kind::Queued && !entry->started) {
            entry->started = true;
            _writer->minerStarted(entry->address);
        }
        return;
    }
    if (!outcomeWord(outcome).isEmpty())
        record(*miner, *entry);
}

void UpdateHistoryRecorder::record(const Miner &miner, Entry &entry)
{
    using Kind = UpdateOutcome::Kind;
    const UpdateOutcome outcome = _manager->updateOutcome(miner);
    const auto *korvel = qobject_cast<const MinerKorvelOS *>(&miner);
    // Its turn came even when it never reached the unlock (nothing could be checked).
    if (!entry.started && outcome.kind != Kind::Cancelled) {
        // A miner cancelled before its turn skips this and gets an outcome line without a start
        // line.
        entry.started = true;
        _writer->minerStarted(entry.address);
    }
    entry.ended = true;

    HistoryMiner ended;
    ended.address = entry.address;
    ended.outcome = outcomeWord(outcome);
    if (ended.outcome.isEmpty())
        ended.outcome = entry.started ? QStringLiteral("running") : QStringLiteral("waiting");
    switch (outcome.kind) {
    case Kind::Updated:
    case Kind::Unchanged:
    case Kind::Unreachable:
        ended.versionAfter = outcome.version; // seen by the watch (empty: never seen again)
        break;
    case Kind::Uploaded:
    case Kind::Cancelled:
        break; // installed, or perhaps installed: what it runs now was not seen
    default:
        // Here the watch gave no version, so the last one the miner object holds is used, for
        // example after a failed update.
        if (korvel)
            ended.versionAfter = korvel->firmwareVersion().value_or(QString());
        break;
    }
    // A failed miner always gets some text. Having no update in the channel is not a failure, so
    // its text is left out.
    if (outcome.kind == Kind::Failed && outcome.text.isEmpty())
        ended.failure = QStringLiteral("Update failed");
    else if (outcome.kind != Kind::NoUpdateInChannel && !outcome.succeeded())
        ended.failure = outcome.text;

    QStringList secrets;
    // The token belongs to one miner, so it is passed with this line; the secrets given to
    // beginRun() hold only the password.
    if (korvel && korvel->token())
        secrets.append(*korvel->token());
    _writer->minerEnded(ended, secrets);
}

void UpdateHistoryRecorder::onFinished(bool withoutErrors)
{
    if (!_writer)
        return;
    // Without the manager the outcomes can't be read, but the run still gets its closing line
    // below.
    if (_manager) {
        // Every miner has its outcome by now; one without (its manager forgot it) is recorded
        // as it stands.
        for (qsizetype row = 0; row < _manager->size(); ++row) {
            const Miner *miner = _manager->at(row);
            const auto entry = _entries.find(miner);
            if (entry != _entries.end() && !entry->ended
                && !outcomeWord(_manager->updateOutcome(*miner)).isEmpty())
                record(*miner, *entry);
        }
    }
    // The order is the precedence: a stop wins over a cancel, and a cancel over withoutErrors. A
    // rollout that stops and then cancels its remaining miners ends as "stopped" with the stop's
    // reason.
    if (_stopReason)
        _writer->end(QStringLiteral("stopped"), *_stopReason);
    else if (_cancelled)
        _writer->end(QStringLiteral("cancelled"), QStringLiteral("cancelled by the operator"));
    else
        _writer->end(withoutErrors ? QStringLiteral("completed") : QStringLiteral("failed"));
    // From here isRecording() is false, and the destructor has no run left to mark as interrupted.
    _writer.reset();
    _entries.clear();
}
