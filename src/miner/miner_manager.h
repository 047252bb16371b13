#pragma once

#include "base/stop_token.h"
#include "locking/lock.h"
#include "miner/miner.h"
#include "miner/miner_outcome.h"
#include "miner/miner_scan_range.h"
#include "miner/rollout_plan.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

// How far a scan has come.
struct ScanProgress {
    quint64 probed = 0; // addresses whose probe has ended
    quint64 total = 0; // addresses in the range
    quint64 found = 0; // probes that recognised a miner (new or already held)
    quint64 scanErrors = 0; // addresses that could not be probed (out of sockets)
};

// Everything the application knows about the miners of the network: the miners found so
// far, in `Miner::compare` order with O(1) access by row; the user's selection, in the order
// of selection; the periodic refresh; the lock that bounds parallel updates.
//
// A miner stays held for the rest of the run once found. Every selected miner is a held one.
class MinerKorvelOS;

class MinerManager final : public QObject
{
    Q_OBJECT

public:
    // The one-shot timer that runs the periodic refresh: a cycle starts one delay after the
    // previous cycle ended; at most one timer is pending. Zero delay: no periodic refresh.
    class RefreshTimer final
    {
    public:
        using Callback = std::function<QCoro::Task<>()>;

        explicit RefreshTimer(Callback callback);
        ~RefreshTimer();
        RefreshTimer(const RefreshTimer &) = delete;
        RefreshTimer &operator=(const RefreshTimer &) = delete;

        // Same delay as in force: nothing changes (a pending timer keeps running). Otherwise
        // the pending timer is cancelled and, for a non-zero delay, a new one armed.
        void setup(std::chrono::milliseconds delay);

        std::chrono::milliseconds delay() const { return _delay; }
        bool isPending() const { return _pending != nullptr; }
        // What the pending timer really waits (zero when none is pending or it did not
        // start): the delay, or the longest wait the timer can hold when the delay is longer.
        std::chrono::milliseconds pendingInterval() const;
        bool isRunning() const { return _cycleRunning; }
        // How many timers have been armed so far.
        int armCount() const { return _armCount; }

    private:
        void arm();
        QCoro::Task<> onExpire();

        Callback _callback;
        std::chrono::milliseconds _delay { 0 };
        QTimer *_pending = nullptr;
        bool _cycleRunning = false;
        int _armCount = 0;
        std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    };

    explicit MinerManager(QObject *parent = nullptr);
    ~MinerManager() override;

    // --- the miners, in order -----------------------------------------------------------
    qsizetype size() const { return qsizetype(_miners.size()); }
    bool isEmpty() const { return _miners.empty(); }
    Miner *at(qsizetype row) const { return _miners[size_t(row)].get(); }
    std::shared_ptr<Miner> sharedAt(qsizetype row) const { return _miners[size_t(row)]; }
    // Row of the held miner equal to `miner`; -1 when none is held. O(log n).
    qsizetype indexOf(const Miner &miner) const;
    QList<Miner *> miners() const;

    // --- scanning -------------------------------------------------------------------------
    // Port probed at every address (Miner::defaultPort() unless changed).
    quint16 minerPort() const { return _minerPort; }
    void setMinerPort(quint16 port) { _minerPort = port; }

    // Probes every address of `range` and adds the miners found. Addresses are walked lazily
    // and at most `maxProbesInFlight()` probes run at a time, each with its own 5 s from the
    // moment it is really sent. Completes when the last probe has ended. Throws
    // BexaException when the range cannot be walked (IPv6); probes already started run to
    // their end, and their miners are not added.
    QCoro::Task<> findMiners(const MinerScanRange &range);
    // True while a findMiners call is running. A second call meanwhile is refused: it throws
    // BexaException at once and changes nothing.
    bool isScanning() const { return _scansRunning > 0; }
    // Ends the running scan early: no address is probed from now on, probes in flight run
    // to their end (the scan completes then), miners found stay. Records "Network scan
    // stopped." and emits scanStopped(). Nothing when no scan runs.
    void stopScan();
    bool isStopping() const { return _stopRequested; }
    ScanProgress scanProgress() const { return _progress; }

    // Probes in flight at a time across all scans: sized from the open-file limit (raised
    // at the first use). Tests may lower it.
    static int maxProbesInFlight();
    static void setMaxProbesInFlight(int bound);
    // The most probes that were in flight at one time in this process.
    static int peakProbesInFlight();
    // Of those, probes to addresses resolved on an attached network (ARP): kept below the
    // neighbour table's size. Tests may change the bound.
    static int maxResolvingInFlight();
    static void setMaxResolvingInFlight(int bound);
    static int peakResolvingInFlight();

    // --- selection ------------------------------------------------------------------------
    void select(Miner *miner);
    void deselect(Miner *miner);
    void selectAll();
    void deselectAll();
    // Adds / removes the given held miners at once (a filtered page's select-all): one record,
    // "Added 4 Miners to selection." / "Removed 4 Miners from selection.", and one notification.
    void selectMiners(const QList<Miner *> &miners);
    void deselectMiners(const QList<Miner *> &miners);
    bool isSelected(const Miner &miner) const;
    bool isSelectionEmpty() const { return _selection.isEmpty(); }
    bool isSelectionFull() const { return _selection.size() == size(); }
    qsizetype selectionSize() const { return _selection.size(); }
    // The selected miners, in the order they were selected.
    const QList<Miner *> &selection() const { return _selection; }

    // --- periodic refresh -----------------------------------------------------------------
    // `setup` of the refresh timer: an unchanged delay changes nothing.
    void setRefreshDelay(std::chrono::milliseconds delay);
    const RefreshTimer &refreshTimer() const { return _refreshTimer; }
    // One cycle: "Started periodic network scan.", then every held miner's refresh at once;
    // completes when all of them have completed.
    QCoro::Task<> refreshAll();
    // Completes when no held miner is refreshing.
    QCoro::Task<> waitForRefreshes();

    // --- updates --------------------------------------------------------------------------
    // Bounds how many miners are updated at the same time (limit 1 until a bulk update
    // sets it).
    LockReentrantWithLimit &updateLock() { return _updateLock; }
    // Updates every miner selected now to the first update of `channel` (see
    // MinerKorvelOS::update), at most `maxParallel` at a time, each miner under its own lock.
    // True when every update succeeded, and at once for an empty selection. Never fails: a
    // `maxParallel` below 1 is refused with an error record and false. (miner_manager_update.cpp)
    //
    // With `verify.enabled`, every miner whose upload was accepted is watched (its description
    // only) until it is seen on the installed version after its reboot (Updated), back on
    // another (Unchanged, at once) or not at all within the limit (Unreachable); the call
    // completes when the last watch has ended, and succeeds only when every miner was
    // verified Updated.
    //
    // One bulk update at a time: a call while one runs is refused with an error record and
    // false. (miner_manager_update.cpp)
    using VerifyOptions = ::VerifyOptions;
    using UpdateSummary = ::UpdateSummary;
    QCoro::Task<bool> updateSelection(
        QString password, QString channel, qint64 maxParallel, VerifyOptions verify = VerifyOptions());
    bool isUpdating() const { return _updating; }
    // Miners of the running bulk update that have not started are skipped and marked
    // Cancelled; so are those that hold a slot but have not begun to send their file (their
    // unlock or their wait for the download ends at once), and those being watched after
    // their upload ("not verified: cancelled"). Uploads already sending finish. Emits
    // updateCancelled(). Nothing when no bulk update runs.
    void cancelUpdate();
    bool isCancelling() const { return _cancelRequested; }
    // The counts of the last bulk update that ended (`any` false before the first).
    UpdateSummary lastUpdateSummary() const { return _lastSummary; }
    // The selection becomes the miners of the last bulk update whose update failed, came
    // back unchanged or did not come back, in row order.
    void selectFailed();

    // --- staged rollouts (miner_manager_rollout.cpp) ----------------------------------------
    // Updates the selection as updateSelection does, verified, in the stages of a rollout plan
    // built from `options`: the pilot first, then the batches, each stage started only once
    // every machine of the one before has ended (verified or failed); at most `maxParallel`
    // machines between unlock and the end of their upload, inside a stage too. When the plan
    // stops (its failure limit reached, or stopRollout) no machine starts any more, those
    // started finish and are verified, and every machine not started ends Cancelled with the
    // text "not started: " + the reason. Miners whose channel offers them nothing belong to no
    // stage and end at once. True when every miner was verified on its new version.
    QCoro::Task<bool> rolloutSelection(QString password, QString channel, qint64 maxParallel, RolloutOptions options,
        VerifyOptions verify = VerifyOptions { .enabled = true });
    // The running rollout, or the last one while no plain bulk update ran since; null otherwise.
    const RolloutPlan *rollout() const { return _rollout.get(); }
    // The stage name of a miner of the rollout ("pilot", "batch 2"), empty when it belongs to
    // no stage or to no rollout.
    QString rolloutStage(const Miner &miner) const;
    // No machine starts while paused; the running ones finish and are verified.
    void pauseRollout();
    void resumeRollout();
    // Ends the rollout: no machine starts any more, the running ones finish and are verified.
    void stopRollout();

    // --- outcomes per miner ---------------------------------------------------------------
    // How the miner's last refresh ended.
    RefreshOutcome refreshOutcome(const Miner &miner) const;
    // Where the miner's update stands (bulk updates of this manager): its phase while a bulk
    // update runs (Queued until its turn, then Unlocking, Downloading, Uploading, Rebooting),
    // then how it ended. outcomeChanged(row) follows every change.
    UpdateOutcome updateOutcome(const Miner &miner) const;
    // How the update before the current one ended (None when there was none): a queued miner's
    // last outcome, kept as history.
    UpdateOutcome previousUpdateOutcome(const Miner &miner) const;
    // The miners of the running or last bulk update, in selection order (a page made during or
    // after the run tells them from miners whose outcome is an earlier run's).
    const QList<const Miner *> &lastRun() const { return _lastRun; }
    bool inLastRun(const Miner &miner) const { return _lastRunSet.contains(&miner); }
    // True when the miner's firmware version is the version `channel` offers it.
    bool isUpToDate(const Miner &miner, const QString &channel) const;
    // The version of the update that `channel` offers the miner (the one an update installs);
    // none when the channel offers it nothing.
    static std::optional<QString> offeredVersion(const Miner &miner, const QString &channel);

Q_SIGNALS:
    // The change notifier: miners or selection changed (also when a scan found a miner
    // already held).
    void changed();
    // Row-level changes for a table model: a miner is about to be inserted at `row`, has been
    // inserted there, or the miner at `row` changed its data.
    void minerAboutToBeInserted(qsizetype row);
    void minerInserted(qsizetype row);
    void minerChanged(qsizetype row);
    void selectionChanged();
    // Scan progress, after every probe that ends, and at the start and end of a scan.
    void scanStarted(quint64 total);
    void scanProgressChanged(const ScanProgress &progress);
    void scanFinished(const ScanProgress &progress);
    // stopScan was called during a scan (scanFinished follows when its probes have ended).
    void scanStopped();
    // A bulk update started / ended; `withoutErrors` is its result.
    void updateStarted();
    // cancelUpdate took effect (at once): miners not started, those stopped before their
    // upload and those being watched are Cancelled; updateFinished follows when nothing of
    // the run is left running (an upload already sending, a description read in flight).
    void updateCancelled();
    void updateFinished(bool withoutErrors);
    // The refresh or update outcome of the miner at `row` changed (minerChanged is emitted
    // as well).
    void outcomeChanged(qsizetype row);
    // The rollout's stage, counts or state changed (rollout() holds them).
    void rolloutChanged();

private:
    // One selected miner's part of a bulk update. (miner_manager_update.cpp)
    // `holdsSlot`: the caller already took its slot of the update lock.
    static QCoro::Task<bool> updateOne(QPointer<MinerManager> manager, std::shared_ptr<MinerKorvelOS> miner,
        QString password, QString channel, VerifyOptions verify, StopToken stop, bool holdsSlot = false);
    // The checks before a bulk update: a value when the call ends at once with it (one running
    // already, an empty selection, no slot possible). (miner_manager_update.cpp)
    std::optional<bool> refuseRun(qint64 maxParallel) const;
    // A bulk update of the selection begins: its miners Queued, updateStarted().
    void beginRun(qint64 maxParallel, const QString &channel);
    // The bulk update has ended: its summary, updateFinished().
    void endRun(bool allSucceeded);
    // One machine of the rollout, from its start to its verdict. (miner_manager_rollout.cpp)
    static QCoro::Task<> rolloutOne(QPointer<MinerManager> manager, int member, std::shared_ptr<MinerKorvelOS> miner,
        QString password, QString channel, VerifyOptions verify, StopToken stop, bool holdsSlot,
        std::shared_ptr<int> running);
    // After the plan changed: machines it will not start are told why, a stop is recorded
    // once, rolloutChanged().
    void rolloutMoved();
    void setUpdateOutcome(const Miner &miner, UpdateOutcome outcome);
    // Makes a miner of a starting bulk update Queued. (miner_manager_update.cpp)
    void queue(const Miner &miner, const QString &channel);
    void addFound(const std::shared_ptr<Miner> &miner);
    std::shared_ptr<Miner> heldEqual(const Miner &miner) const;

    struct PtrHash {
        size_t operator()(const Miner *m) const { return Miner::hash(*m); }
    };
    struct PtrEqual {
        bool operator()(const Miner *a, const Miner *b) const { return Miner::compare(*a, *b) == 0; }
    };

    std::vector<std::shared_ptr<Miner>> _miners;
    QList<Miner *> _selection;
    std::unordered_set<Miner *, PtrHash, PtrEqual> _selectionSet;
    RefreshTimer _refreshTimer;
    LockReentrantWithLimit _updateLock { 1 };
    quint16 _minerPort;
    int _scansRunning = 0;
    bool _stopRequested = false;
    bool _updating = false;
    bool _cancelRequested = false;
    QHash<const Miner *, UpdateOutcome> _updateOutcomes;
    QHash<const Miner *, UpdateOutcome> _previousOutcomes;
    QList<const Miner *> _lastRun; // the miners of the last bulk update, in selection order
    QSet<const Miner *> _lastRunSet; // the same, to look up
    QSet<const Miner *> _startedInRun; // those of them whose turn has come
    StopToken _runStop; // stopped by cancelUpdate: started miners not yet sending stop
    UpdateSummary _lastSummary;
    std::unique_ptr<RolloutPlan> _rollout;
    QHash<const Miner *, int> _rolloutMembers; // the rollout's miners → their place in the plan
    bool _rolloutStopRecorded = false;
    ScanProgress _progress;
};
