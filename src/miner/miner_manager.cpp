/*
 * Keeps the miners found on the network in one sorted list, with their selection and update
 * outcomes, and runs the scans and the periodic refresh. A scan walks its range address by
 * address, starts a detached probe for each as slots allow, and adds what they find through
 * addFound, which keeps the order that indexOf's binary search needs. The slots are shared by the
 * whole process. The manager may be destroyed while a coroutine waits, so code after a wait checks
 * for that or works on copies. Changes are announced by signals, several of them with a row
 * number.
 */
#include "miner/miner_manager.h"

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "miner/miner_quillonos.h"
#include "net/fd_limit.h"
#include "net/neighbour_limit.h"
#include "net/slot_queue.h"

#include <QCoroSignal>

#include <algorithm>
#include <limits>

namespace
{

// Probes holding a socket at one time, across all scans. Each probe holds one descriptor
// (its connection attempt, then its HTTP request); half of what the process can still open
// leaves room for the miners' refreshes, the catalogue and the rest of the application.
SlotQueue &probeSlots()
{
    // Sized once, at the first call, from the descriptors then spare, so the file limit has to be
    // raised before. With 4096 spare the second argument is 4096 / 2 - 128 = 1920.
    static SlotQueue slots([] {
        const qint64 spare = spareDescriptors();
        return socketPoolSize(spare, spare / 2 - 128, 4096);
    }());
    return slots;
}

// One findMiners call: what its probes share.
class ScanState final : public QObject
{
    Q_OBJECT

public:
    ScanProgress progress;
    int inFlight = 0;
    bool abandoned = false; // the walk failed: results are no longer added

    // Must be a probe's last use of the scan: at 0 findMiners may finish and destroy it. The count
    // can also touch 0 in the middle of a walk, when nobody waits for the signal yet.
    void probeEnded()
    {
        if (--inFlight == 0)
            Q_EMIT drained();
    }

Q_SIGNALS:
    void drained();
};

// Runs detached, as the walk drops the returned task, so the parameters are copies kept by the
// coroutine. The two guarded pointers turn null if the manager or the scan goes while the probe
// waits.
QCoro::Task<> runProbe(QPointer<MinerManager> manager, QPointer<ScanState> scan,
    std::function<void(const QHostAddress &, const Miner::ProbeResult &)> onResult, QHostAddress address,
    quint16 port, bool resolving)
{
    const Miner::ProbeResult result = co_await Miner::probe(address, port);
    // Slots go back before the scan is checked: they belong to the process, and one kept by a
    // probe whose scan is gone would be lost for later scans.
    if (resolving)
        NeighbourLimit::gate().release();
    probeSlots().release();
    if (!scan)
        co_return;
    if (manager && !scan->abandoned)
        onResult(address, result);
    scan->probeEnded();
}

} // namespace

MinerManager::RefreshTimer::RefreshTimer(Callback callback)
    : _callback(std::move(callback))
{
}

// A cycle still waiting in onExpire holds its own share of _alive, and reads false there instead
// of touching this object.
MinerManager::RefreshTimer::~RefreshTimer()
{
    *_alive = false;
    delete _pending;
}

void MinerManager::RefreshTimer::setup(std::chrono::milliseconds delay)
{
    if (delay == _delay)
        return;
    delete _pending;
    _pending = nullptr;
    _delay = delay;
    if (_delay.count() != 0)
        arm();
}

void MinerManager::RefreshTimer::arm()
{
    _pending = new QTimer;
    _pending->setSingleShot(true);
    ++_armCount;
    QTimer *timer = _pending;
    // _pending is cleared first, so that neither setup nor the destructor deletes a timer that is
    // inside its own signal; deleteLater frees it afterwards.
    QObject::connect(timer, &QTimer::timeout, timer, [this, timer] {
        _pending = nullptr;
        timer->deleteLater();
        onExpire();
    });
    // QTimer counts milliseconds in an int: a longer delay would wrap into a refresh every
    // few hundred milliseconds or a timer that never starts. Wait the longest it can instead;
    // a negative delay can only be a huge one that overflowed on its way here.
    constexpr std::chrono::milliseconds longest { std::numeric_limits<int>::max() };
    timer->start(_delay.count() < 0 || _delay > longest ? longest : _delay);
}

std::chrono::milliseconds MinerManager::RefreshTimer::pendingInterval() const
{
    if (!_pending || !_pending->isActive())
        return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(_pending->interval());
}

QCoro::Task<> MinerManager::RefreshTimer::onExpire()
{
    const std::shared_ptr<bool> alive = _alive;
    _cycleRunning = true;
    // The next timer is normally armed only after the callback's task has ended, so the delay
    // counts from the end of a cycle: a 60 s delay and a 10 s refresh start cycles 70 s apart.
    co_await _callback();
    if (!*alive)
        co_return;
    _cycleRunning = false;
    // A setup during the cycle may have armed a timer already, or switched the refresh off.
    if (_delay.count() != 0 && _pending == nullptr)
        arm();
}

MinerManager::MinerManager(QObject *parent)
    : QObject(parent)
    , _refreshTimer([this] { return refreshAll(); })
    , _minerPort(Miner::defaultPort())
{
}

MinerManager::~MinerManager() = default;

qsizetype MinerManager::indexOf(const Miner &miner) const
{
    const auto found = std::lower_bound(_miners.begin(), _miners.end(), &miner,
        [](const std::shared_ptr<Miner> &held, const Miner *wanted) { return Miner::compare(*held, *wanted) < 0; });
    if (found == _miners.end() || Miner::compare(**found, miner) != 0)
        return -1;
    return qsizetype(found - _miners.begin());
}

QList<Miner *> MinerManager::miners() const
{
    QList<Miner *> list;
    list.reserve(size());
    for (const auto &miner : _miners)
        list.append(miner.get());
    return list;
}

std::shared_ptr<Miner> MinerManager::heldEqual(const Miner &miner) const
{
    const qsizetype row = indexOf(miner);
    return row < 0 ? nullptr : _miners[size_t(row)];
}

int MinerManager::maxProbesInFlight()
{
    return probeSlots().limit();
}

void MinerManager::setMaxProbesInFlight(int bound)
{
    probeSlots().setLimit(bound);
}

int MinerManager::peakProbesInFlight()
{
    return probeSlots().peak();
}

int MinerManager::maxResolvingInFlight()
{
    return NeighbourLimit::gate().limit();
}

void MinerManager::setMaxResolvingInFlight(int bound)
{
    NeighbourLimit::setAttemptsInFlight(bound);
}

int MinerManager::peakResolvingInFlight()
{
    return NeighbourLimit::gate().peak();
}

QCoro::Task<> MinerManager::findMiners(const MinerScanRange &range)
{
    if (_scansRunning > 0)
        throw BexaException(QStringLiteral("A network scan is already running."));
    _stopRequested = false;
    auto scan = std::make_unique<ScanState>();
    ScanState *const state = scan.get();
    state->progress.total = range.size();
    const QPointer<MinerManager> self(this);
    const quint16 port = _minerPort;
    ++_scansRunning;
    _progress = state->progress;
    Q_EMIT scanStarted(state->progress.total);

    // What one probe's end does; runs only while the manager and this scan exist.
    auto onResult = [this, state](const QHostAddress &address, const Miner::ProbeResult &result) {
        // An error counts as probed too, and found includes miners already held: a second scan of
        // five known miners reports five while the list stays the same.
        ++state->progress.probed;
        if (result.outcome == Miner::ProbeOutcome::ScanError) {
            ++state->progress.scanErrors;
            EventLog::instance().error(
                QStringLiteral("Could not probe ") + address.toString() + QStringLiteral(": ") + result.error);
        } else if (result.miner) {
            ++state->progress.found;
            addFound(result.miner);
        }
        _progress = state->progress;
        Q_EMIT scanProgressChanged(state->progress);
    };

    // The range is walked lazily: the next address is taken only when a probe slot is free.
    std::exception_ptr failure;
    MinerScanRange::Iterator walk = range.iterator();
    while (true) {
        co_await SlotQueue::Wait { &probeSlots() };
        bool more = false;
        if (self && !_stopRequested) {
            try {
                more = walk.moveNext();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (!more) {
            probeSlots().release();
            break;
        }
        const QHostAddress address = walk.current();
        const bool resolving = NeighbourLimit::needsResolution(address);
        // Held on top of the probe slot, and the same flag tells the probe whether to give it
        // back. The walk stands still meanwhile, also for later addresses that need no second
        // slot.
        if (resolving)
            co_await SlotQueue::Wait { &NeighbourLimit::gate() };
        // Counted before the start: the task runs at once up to its first wait, and one that ended
        // within the call would take the count from 0 to -1.
        ++state->inFlight;
        runProbe(self, state, onResult, address, port, resolving);
    }

    if (failure) {
        // The probes already started run to their end; their miners are not added.
        state->abandoned = true;
    } else if (state->inFlight > 0) {
        // Waited for only with probes left; with none the signal has already passed and the wait
        // would not end.
        co_await qCoro(state, &ScanState::drained);
    }
    if (self) {
        // Counted down before scanFinished, so that a slot connected to it can start the next
        // scan. The signal comes after a stop or a failure as well.
        --_scansRunning;
        _stopRequested = false;
        _progress = state->progress;
        Q_EMIT scanFinished(state->progress);
    }
    if (failure)
        std::rethrow_exception(failure);
}

void MinerManager::stopScan()
{
    if (_scansRunning == 0 || _stopRequested)
        return;
    // Ends only the walk. Probes under way still finish and add their miners, so scanFinished
    // comes later than scanStopped.
    _stopRequested = true;
    EventLog::instance().info(QStringLiteral("Network scan stopped."), EventCategory::Activity);
    Q_EMIT scanStopped();
}

void MinerManager::addFound(const std::shared_ptr<Miner> &miner)
{
    const auto position = std::lower_bound(_miners.begin(), _miners.end(), miner,
        [](const std::shared_ptr<Miner> &held, const std::shared_ptr<Miner> &wanted) {
            return Miner::compare(*held, *wanted) < 0;
        });
    if (position != _miners.end() && Miner::compare(**position, *miner) == 0) {
        // Already held: the held miner keeps what it knows; the new one is dropped.
        Q_EMIT changed();
        return;
    }
    const qsizetype row = qsizetype(position - _miners.begin());
    Q_EMIT minerAboutToBeInserted(row);
    _miners.insert(position, miner);
    Miner *const held = miner.get();
    // The row is looked up at each signal because later insertions move it: row 3 becomes 4 when a
    // lower address comes in. A shared pointer in the capture would make the miner keep itself
    // alive.
    connect(held, &Miner::changed, this, [this, held] {
        const qsizetype at = indexOf(*held);
        if (at >= 0)
            Q_EMIT minerChanged(at);
    });
    // A failed refresh changes no data of the miner, but its row shows the failure.
    connect(held, &Miner::refreshFinished, this, [this, held] {
        const qsizetype at = indexOf(*held);
        if (at >= 0) {
            Q_EMIT outcomeChanged(at);
            Q_EMIT minerChanged(at);
        }
    });
    Q_EMIT minerInserted(row);
    Q_EMIT changed();
}

void MinerManager::select(Miner *miner)
{
    if (miner) {
        // The set answers membership, the list keeps the order of selecting; both must hold the
        // same pointers. An equal miner from elsewhere is replaced by the held one, and an unknown
        // one is skipped.
        if (const std::shared_ptr<Miner> held = heldEqual(*miner); held && _selectionSet.insert(held.get()).second)
            _selection.append(held.get());
    }
    EventLog::instance().info(QStringLiteral("Added Miner to selection."));
    Q_EMIT selectionChanged();
    Q_EMIT changed();
}

void MinerManager::deselect(Miner *miner)
{
    if (miner) {
        // Found by pointer, not by compare, so this needs the held object itself.
        const auto found = _selectionSet.find(miner);
        if (found != _selectionSet.end()) {
            Miner *const held = *found;
            _selectionSet.erase(found);
            _selection.removeOne(held);
        }
    }
    EventLog::instance().info(QStringLiteral("Removed Miner to selection."));
    Q_EMIT selectionChanged();
    Q_EMIT changed();
}

void MinerManager::selectAll()
{
    // Miners already selected keep their place: with C chosen before, a list of A, B, C gives the
    // selection C, A, B.
    for (const auto &miner : _miners) {
        if (_selectionSet.insert(miner.get()).second)
            _selection.append(miner.get());
    }
    EventLog::instance().info(QStringLiteral("Added All Miners to selection."));
    Q_EMIT selectionChanged();
    Q_EMIT changed();
}

void MinerManager::deselectAll()
{
    _selection.clear();
    _selectionSet.clear();
    EventLog::instance().info(QStringLiteral("Removed all Miners from selection."));
    Q_EMIT selectionChanged();
    Q_EMIT changed();
}

void MinerManager::selectMiners(const QList<Miner *> &miners)
{
    for (Miner *miner : miners) {
        if (const std::shared_ptr<Miner> held = miner ? heldEqual(*miner) : nullptr;
            held && _selectionSet.insert(held.get()).second)
            _selection.append(held.get());
    }
    EventLog::instance().info(QStringLiteral("Added %1 Miners to selection.").arg(miners.size()));
    Q_EMIT selectionChanged();
    Q_EMIT changed();
}

void MinerManager::deselectMiners(const QList<Miner *> &miners)
{
    bool removed = false;
    // The erase stands left of the || so that it runs for every non-null miner; the other way
    // round it would stop after the first removal.
    for (Miner *miner : miners)
        removed = (miner && _selectionSet.erase(miner) > 0) || removed;
    // One pass over the selection, not one per miner: a filtered page removes hundreds.
    if (removed)
        _selection.removeIf([this](Miner *miner) { return !_selectionSet.contains(miner); });
    EventLog::instance().info(QStringLiteral("Removed %1 Miners from selection.").arg(miners.size()));
    Q_EMIT selectionChanged();
    Q_EMIT changed();
}

bool MinerManager::isSelected(const Miner &miner) const
{
    return _selectionSet.contains(const_cast<Miner *>(&miner));
}

RefreshOutcome MinerManager::refreshOutcome(const Miner &miner) const
{
    if (const auto *korvel = qobject_cast<const MinerKorvelOS *>(&miner))
        return korvel->refreshOutcome();
    return {};
}

UpdateOutcome MinerManager::updateOutcome(const Miner &miner) const
{
    const qsizetype row = indexOf(miner);
    return row < 0 ? UpdateOutcome() : _updateOutcomes.value(at(row));
}

UpdateOutcome MinerManager::previousUpdateOutcome(const Miner &miner) const
{
    const qsizetype row = indexOf(miner);
    return row < 0 ? UpdateOutcome() : _previousOutcomes.value(at(row));
}

bool MinerManager::isUpToDate(const Miner &miner, const QString &channel) const
{
    const auto *korvel = qobject_cast<const MinerKorvelOS *>(&miner);
    const std::optional<QString> offered = offeredVersion(miner, channel);
    // Equal, not newer: 2.1 installed with 2.0 offered does not count as up to date.
    return korvel && offered && korvel->firmwareVersion() == offered;
}

std::optional<QString> MinerManager::offeredVersion(const Miner &miner, const QString &channel)
{
    if (const auto *korvel = qobject_cast<const MinerKorvelOS *>(&miner)) {
        // The first entry of the channel, as the update picks it.
        for (const KorvelUpdate &update : korvel->updates()) {
            if (update.channel == channel)
                return update.version;
        }
    }
    return std::nullopt;
}

void MinerManager::setUpdateOutcome(const Miner &miner, UpdateOutcome outcome)
{
    const qsizetype row = indexOf(miner);
    if (row < 0)
        return;
    if (!outcome.at.isValid())
        outcome.at = QDateTime::currentDateTime();
    _updateOutcomes.insert(at(row), std::move(outcome));
    Q_EMIT outcomeChanged(row);
    Q_EMIT minerChanged(row);
}

void MinerManager::setRefreshDelay(std::chrono::milliseconds delay)
{
    _refreshTimer.setup(delay);
}

QCoro::Task<> MinerManager::refreshAll()
{
    EventLog::instance().info(QStringLiteral("Started periodic network scan."));
    // Every refresh starts now; the cycle ends with the last. Nothing of `this` is touched
    // after the first wait: the manager may be gone by then.
    std::vector<std::shared_ptr<Miner>> miners = _miners;
    // Each refresh runs from its call on, so they overlap; awaited inside the first loop, 100
    // refreshes of 2 s would take 200 s instead of about 2. The copied pointers keep the miners
    // alive until the last has ended.
    std::vector<QCoro::Task<>> refreshes;
    refreshes.reserve(miners.size());
    for (const auto &miner : miners)
        refreshes.push_back(miner->refresh());
    for (auto &refresh : refreshes)
        co_await refresh;
}

QCoro::Task<> MinerManager::waitForRefreshes()
{
    const std::vector<std::shared_ptr<Miner>> miners = _miners;
    for (const auto &miner : miners) {
        // One refresh may end while another of the same miner still runs, hence the loop. Miners
        // added after the call are not waited for.
        while (miner->isRefreshing())
            co_await qCoro(miner.get(), &Miner::refreshFinished);
    }
}

#include "miner_manager.moc"
