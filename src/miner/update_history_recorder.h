#pragma once

#include "miner/rollout_plan.h"
#include "miner/update_history.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class Miner;
class MinerManager;
struct UpdateOutcome;

// Follows the bulk updates of one MinerManager and writes each of them to the update history:
// the run and its miners when it starts (updateStarted), a miner's start when its turn comes
// and its outcome when it has one (outcomeChanged), the run's end and how it ended
// (updateFinished). The window and bexa-cli each keep one beside their manager.
//
// What the manager's signals do not tell (the channel, the parallel limit, verification, the
// plan and the password to keep out of the file) is handed over with prepareRun() before the
// bulk update starts; a run started without it is recorded with an empty channel, all at once.
class UpdateHistoryRecorder final : public QObject
{
    Q_OBJECT

public:
    // `source`: "window" or "bexa-cli".
    UpdateHistoryRecorder(
        MinerManager &manager, QString source, UpdateHistory history = UpdateHistory(), QObject *parent = nullptr);
    ~UpdateHistoryRecorder() override;

    const UpdateHistory &history() const { return _history; }

    // What the next bulk update of the manager records. `plan`: none for all at once;
    // `stages`: address → "pilot", "batch 2", ...; `password` is masked wherever it would appear.
    void prepareRun(const QString &channel, qint64 maxParallel, bool verify, const QString &password,
        const std::optional<RolloutOptions> &plan = std::nullopt, const QHash<QString, QString> &stages = {});
    // True from updateStarted to updateFinished.
    bool isRecording() const { return _writer != nullptr; }
    // The id of the run being recorded, else of the last one; empty before the first.
    const QString &runId() const { return _runId; }

    // A pause, resume or stop of the running rollout ("paused", "resumed", "stopped").
    void recordEvent(const QString &event, const QString &reason = QString());
    // The running rollout stopped: the run ends "stopped" with `reason`.
    void recordStop(const QString &reason);

    // The history's outcome word for a manager outcome ("updated", "failed", "not verified",
    // "not started", ...); empty while it is in progress or None.
    static QString outcomeWord(const UpdateOutcome &outcome);

private:
    struct RunSettings {
        QString channel;
        qint64 maxParallel = 0;
        bool verify = false;
        std::optional<RolloutOptions> plan;
        QHash<QString, QString> stages;
        QString password;
    };
    struct Entry {
        QString address;
        bool started = false;
        bool ended = false;
    };

    void onStarted();
    void onOutcome(qsizetype row);
    void onFinished(bool withoutErrors);
    void record(const Miner &miner, Entry &entry);

    QPointer<MinerManager> _manager;
    QString _source;
    UpdateHistory _history;
    RunSettings _next;
    std::shared_ptr<HistoryRunWriter> _writer;
    QHash<const Miner *, Entry> _entries;
    QString _runId;
    bool _cancelled = false;
    std::optional<QString> _stopReason;
};
