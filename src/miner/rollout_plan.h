#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// A staged rollout: which machines of a bulk update go first, in which groups the others
// follow, and when the whole thing stops. The plan is pure bookkeeping: the bulk update asks
// it which machine may start now and tells it when one has ended (verified or not); the plan
// never touches a machine itself.

// A kind of machine: each kind gets its own firmware image.
struct MinerKind {
    QString model;
    QString platform;
    QString installType;

    friend bool operator==(const MinerKind &, const MinerKind &) = default;
};
size_t qHash(const MinerKind &kind, size_t seed = 0);

// How many failed machines stop a rollout: a number, or a share of the machines it installs.
struct FailureLimit {
    int count = 1; // used when `percent` is not set; at least 1
    std::optional<double> percent; // above 0, at most 100

    // The number of failures that stops a rollout of `machines` machines: the count, or the
    // share rounded up, at least 1.
    int limitFor(int machines) const;
    // "3" or "10%" (the form --max-failures takes).
    QString toText() const;
    // "3" (a whole number of at least 1) or "10%" / "2.5%" (above 0, at most 100).
    static std::optional<FailureLimit> fromText(const QString &text);

    friend bool operator==(const FailureLimit &, const FailureLimit &) = default;
};

// What the operator chose: the pilot, the batches after it, and the failure limit.
struct RolloutOptions {
    enum class Pilot {
        None, // no pilot: the first batch starts at once
        PerKind, // one machine of every kind in the selection
        Count, // `pilotCount` machines, spread over the kinds
    };
    Pilot pilot = Pilot::PerKind;
    int pilotCount = 0; // Pilot::Count
    int batchSize = 0; // machines per batch after the pilot; 0: all of them in one batch
    FailureLimit maxFailures;

    // {"pilot": "auto" | N | null, "batch": N | null, "maxFailures": K | "P%"}: the form the
    // update history and bexa-cli's JSON keep.
    QJsonObject toJson() const;
    static std::optional<RolloutOptions> fromJson(const QJsonObject &object);
    // English, for the event log and bexa-cli: "pilot: one of each kind, batches of 200, stop
    // at 5 failures".
    QString describe() const;

    friend bool operator==(const RolloutOptions &, const RolloutOptions &) = default;
};

class RolloutPlan final
{
public:
    // One machine of the run, in selection order. A machine that installs nothing (its
    // channel offers it no update) belongs to no stage.
    struct Member {
        MinerKind kind;
        bool installs = true;
    };

    enum class State {
        Running, // machines of the current stage start as slots come free
        Paused, // no machine starts; running ones go on
        Stopped, // no machine starts any more (failures, or the operator)
        Done, // every stage has ended
    };
    enum class StopCause { None, Failures, Operator };

    // Where one machine stands. NotStarted: the rollout stopped before its turn came.
    enum class MemberState { Waiting, Running, Succeeded, Failed, NotStarted, Outside };

    struct Counts {
        int succeeded = 0;
        int failed = 0;
        int running = 0;
        int waiting = 0; // not started yet, the rollout goes on
        int notStarted = 0; // not started, and never will be: the rollout stopped
    };

    RolloutPlan(const RolloutOptions &options, const QList<Member> &members);

    const RolloutOptions &options() const { return _options; }
    int memberCount() const { return int(_members.size()); }
    // Stages: the pilot (when there is one) first, then the batches.
    int stageCount() const { return int(_stages.size()); }
    bool hasPilot() const { return _hasPilot; }
    bool isPilot(int stage) const { return _hasPilot && stage == 0; }
    // -1 for a machine that installs nothing.
    int stageOf(int member) const { return _stageOf.at(member); }
    const QList<int> &stageMembers(int stage) const { return _stages.at(stage); }
    // "pilot", "batch 1", "batch 2", ... (English: the history and bexa-cli keep it).
    QString stageName(int stage) const;
    // The machines that install something.
    int installingCount() const { return _installing; }

    // --- the run ----------------------------------------------------------------------------
    State state() const { return _state; }
    // The stage whose machines may start; stageCount() once every stage has ended. A stage
    // follows the previous one only when each of its machines has ended.
    int currentStage() const { return _current; }
    // The next machine that may start now: the current stage's next waiting machine, in
    // selection order, while the rollout runs. None while paused or stopped, and while the
    // current stage's last machines are still running.
    std::optional<int> nextToStart() const;
    void markStarted(int member);
    // A started machine has ended; `failed` counts it against the limit. In the pilot any
    // failure stops the rollout; after it, the failures of the whole run reaching the limit.
    void markFinished(int member, bool failed);
    void pause();
    void resume();
    // The operator ends the rollout: no machine starts any more.
    void stop();

    MemberState memberState(int member) const { return _memberStates.at(member); }
    Counts counts() const;
    // True when no machine runs and none will start: stopped or done.
    bool isSettled() const;

    int failures() const { return _failures; }
    // Failures that stop the rollout after the pilot.
    int failureLimit() const { return _limit; }
    StopCause stopCause() const { return _cause; }
    // The failures counted when the rollout stopped.
    int failuresAtStop() const { return _failuresAtStop; }
    // The rollout stopped for a failure of the pilot.
    bool stoppedInPilot() const { return _cause == StopCause::Failures && isPilot(_current); }
    // "rollout stopped after 1 failure", "rollout stopped by the operator"; empty unless stopped.
    QString stopReason() const;
    // What a machine that never started is told: "not started: " + stopReason().
    QString notStartedText() const;

private:
    void advance();
    void stopWith(StopCause cause);

    RolloutOptions _options;
    QList<Member> _members;
    QList<QList<int>> _stages;
    QList<int> _stageOf;
    QList<MemberState> _memberStates;
    QList<qsizetype> _nextInStage; // index into the stage's members of its next one to start
    bool _hasPilot = false;
    int _installing = 0;
    int _limit = 1;

    State _state = State::Running;
    StopCause _cause = StopCause::None;
    int _current = 0;
    int _failures = 0;
    int _failuresAtStop = 0;
};
