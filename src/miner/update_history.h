#pragma once

#include "miner/rollout_plan.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

// The update history: every bulk update (its plan, channel, versions, start, end and how it
// ended) and every miner's outcome in it, kept on disk after the window has closed, shared by
// the window and bexa-cli.
//
// The file is JSON Lines in the application's data folder ("update-history.jsonl"). A run
// writes a line when it starts, one per miner of the run, one when a miner's turn comes, one
// when a miner ends, one per pause, resume or stop, and one when it ends. Each append holds an
// advisory lock (flock) on the file that every process takes, and is one write of whole
// lines, so a run killed half-way leaves every line it wrote and nothing half-written that a
// reader would take for a record (a torn last line is skipped, and the next writer starts on
// a new line). A run without its closing line reads as "interrupted" once its process is gone.
//
// Bounds: when a run starts and the file has grown past `maxBytes` or its oldest line is
// older than `maxAge`, the file is rewritten with the newest whole runs that are younger than
// `maxAge` and fill at most three quarters of `maxBytes` (the newest run is always kept).
// Defaults: 365 days, 32 MiB (a 2,000-machine run takes about 1 MB).
//
// Texts are only those named below: never the password, never a token. Texts that come from
// a machine (host name, model, failure text) have the run's password and the miner's token
// masked, and are cut at a bounded length.

// One machine in one run.
struct HistoryMiner {
    QString address;
    QString hostName;
    QString model;
    QString platform;
    QString installType;
    QString stage; // "pilot", "batch 2"; empty in a run without a plan
    QString versionBefore; // as the machine reported it before the run
    QString targetVersion; // the version the run installs on it; empty when none
    QString versionAfter; // as seen at the end (verified, or last seen); empty when unknown
    // "waiting" (its turn had not come), "running" (it had started, no outcome recorded),
    // "updated", "uploaded" (accepted, not verified), "failed", "could not check", "no update",
    // "unchanged", "unreachable", "not verified" (cancelled while it was watched), "cancelled",
    // "not started".
    QString outcome;
    QString failure; // why it failed or did not start; empty otherwise
    QDateTime start; // when its turn came
    QDateTime end; // when its outcome was recorded

    // Its turn came or may still come, and no outcome was recorded.
    bool isUnfinished() const { return outcome == u"waiting" || outcome == u"running"; }
    QJsonObject toJson() const;
};

struct HistoryEvent {
    QDateTime at;
    QString event; // "paused", "resumed", "stopped"
    QString reason;
};

struct HistoryRun {
    QString id;
    QString source; // "window", "bexa-cli"
    qint64 pid = 0;
    QDateTime start;
    QDateTime end; // invalid while running or after an interruption
    QString channel;
    std::optional<RolloutOptions> plan; // none: all at once
    qint64 maxParallel = 0;
    bool verify = false;
    // "completed" (every miner succeeded), "failed" (some did not), "stopped" (the rollout
    // stopped), "cancelled", "interrupted" (its process ended without closing it), "running".
    QString ending;
    QString reason; // why it stopped or was cancelled
    QList<HistoryEvent> events;
    QList<HistoryMiner> miners;

    // The versions it installs, in the order first seen.
    QStringList versions() const;
    // The miners without a recorded outcome (after an interruption: those it did not finish).
    QList<HistoryMiner> unfinished() const;
    // {"id", "source", "start", "end", "channel", "versions", "plan", "maxParallel", "verify",
    //  "ending", "reason", "events", "miners": [...]}.
    QJsonObject toJson() const;
};

// What a run records when it starts.
struct HistoryRunStart {
    QString source;
    QString channel;
    std::optional<RolloutOptions> plan;
    qint64 maxParallel = 0;
    bool verify = false;
    QList<HistoryMiner> miners; // in selection order; outcome and times are not read
    QStringList secrets; // texts that must never reach the file (the password)
};

class HistoryRunWriter;

// The bounds of the history file (outside UpdateHistory so that its initializers are usable in
// the constructor's default argument).
struct UpdateHistoryLimits {
    std::chrono::hours maxAge { 24 * 365 };
    qint64 maxBytes = 32 * 1024 * 1024;
};

class UpdateHistory final
{
public:
    using Limits = UpdateHistoryLimits;

    // <application data folder>/update-history.jsonl
    static QString defaultPath();

    explicit UpdateHistory(QString path = defaultPath(), Limits limits = Limits());

    const QString &path() const { return _path; }
    const Limits &limits() const { return _limits; }

    // Every run on disk, oldest first. With `address`, only the runs that hold that miner,
    // each with that miner alone. A missing file is an empty history; lines that do not
    // parse are skipped. `error` tells why the file could not be read.
    QList<HistoryRun> runs(const QString &address = QString(), QString *error = nullptr) const;

    // Starts a run: prunes the file when it is past its bounds, then writes the run's line
    // and one line per miner.
    std::shared_ptr<HistoryRunWriter> beginRun(const HistoryRunStart &start) const;

    // Appends `lines` (whole lines, each ending in '\n') holding the lock; `sync` flushes them
    // to the disk. False with `error` set when they could not be written.
    bool appendLines(const QByteArray &lines, bool sync, QString *error) const;

private:
    bool append(const QByteArray &lines, bool sync, bool pruneFirst, QString *error) const;
    // Rewrites the file within its bounds when it is past them; true when it was replaced.
    // Called holding the lock.
    bool prune() const;

    QString _path;
    Limits _limits;
};

// Writes one run's lines. Failures to write are recorded in the event log once per run and
// do not stop the update.
class HistoryRunWriter final
{
public:
    ~HistoryRunWriter();
    HistoryRunWriter(const HistoryRunWriter &) = delete;
    HistoryRunWriter &operator=(const HistoryRunWriter &) = delete;

    const QString &id() const { return _id; }
    // The miner's turn has come: it is about to be touched.
    void minerStarted(const QString &address);
    // The miner's outcome (address, outcome, failure, versionAfter are read). `secrets`: more
    // texts to mask in this line (the miner's token).
    void minerEnded(const HistoryMiner &miner, const QStringList &secrets = {});
    void event(const QString &event, const QString &reason = QString());
    // Closes the run; later calls write nothing. `ending` as HistoryRun::ending.
    void end(const QString &ending, const QString &reason = QString());
    bool isEnded() const { return _ended; }
    // Why the last line could not be written; empty when every line was.
    const QString &error() const { return _error; }

private:
    friend class UpdateHistory;
    HistoryRunWriter(UpdateHistory history, QString id, QStringList secrets);
    void append(QJsonObject record);

    UpdateHistory _history;
    QString _id;
    QStringList _secrets;
    bool _ended = false;
    QString _error;
};

// "2026-01-02T03:04:05.678Z": the history's form of a time.
QString historyTime(const QDateTime &time);
