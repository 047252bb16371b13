#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>

// How a miner's last refresh ended. `text` is the failure's text as its error record shows
// it; `at` is when the refresh ended.
struct RefreshOutcome {
    enum class Kind {
        None, // no refresh has ended yet
        Ok,
        DescriptionFailed, // api/v1/info could not be read
        CatalogueFailed, // the description was read, the catalogue query failed
    };
    Kind kind = Kind::None;
    QString text;
    QDateTime at;

    bool failed() const { return kind == Kind::DescriptionFailed || kind == Kind::CatalogueFailed; }
};

// Why an update did not end on the new version, in the few words an operator acts on.
enum class UpdateFailureCause {
    None, // not a failure
    WrongPassword, // the unlock was refused (401 or 403)
    FileRefused, // the miner answered the upload with an error status
    UnexpectedAnswer, // an answer that was not what the miner sends (bad JSON, no token, "after" not 3)
    ConnectionLost, // the connection ended during or after the upload: the miner may still be installing
    CouldNotCheck, // its description or update list could not be read: no update could be picked
    DidNotComeBack, // verification: not seen answering again in time
    BackOnOldVersion, // verification: answering again, on another version than the one installed
    NeverRestarted, // verification: it kept answering and was never seen going down for its restart
    Other, // anything else (unreachable for the unlock, download of the file failed, ...)
};

// Where a miner's update stands: the phase of the running one, or how the last one ended.
// The kinds are in the order a miner passes through them:
//     Queued → Unlocking → Downloading → Uploading → Rebooting (with verification) →
//     Updated | Uploaded (without verification) | Failed | NoUpdateInChannel | Unchanged |
//     Unreachable | Cancelled | CouldNotCheck
// `version` is the version being installed (Unlocking to Updated, Failed) or the version last
// seen while the miner was watched (Unchanged; Unreachable, where it is empty when no read
// succeeded); `expected` is always the version the update installs (empty when none was
// offered); `text` the failure's text (Failed, CouldNotCheck), or the verdict's.
struct UpdateOutcome {
    enum class Kind {
        None, // not updated in this run of the application
        Queued, // part of the running bulk update; its turn has not come
        Unlocking,
        Downloading, // the firmware file is fetched (or taken from the cache)
        Uploading,
        Rebooting, // uploaded; verification waits for the miner to come back
        Uploaded, // the miner accepted the file; not verified
        Updated, // verification: the miner came back with the new version
        Failed,
        NoUpdateInChannel,
        Unchanged, // verification: the miner came back with another version
        Unreachable, // verification: the miner did not come back in time
        Cancelled, // the bulk update was cancelled before this miner was done
        CouldNotCheck, // its description or update list could not be read
    };
    Kind kind = Kind::None;
    QString text;
    QString version;
    QDateTime at;
    UpdateFailureCause cause = UpdateFailureCause::None;
    QString expected;
    // The watch (Rebooting and its verdicts): when the miner was last read answering, when it
    // was first seen down since (invalid while it answers or before it was seen down), when
    // the watch gives up (Rebooting only).
    QDateTime lastSeen;
    QDateTime downSince;
    QDateTime deadline;
    // Rebooting: the version it still answers on while its reboot has not been seen.
    QString seenVersion;
    // Its accepted upload was watched (Rebooting and every verdict after it, a cancelled one too).
    bool watched = false;

    // An outcome of `kind` with only these fields set.
    static UpdateOutcome of(Kind kind, QString text = {}, QString version = {})
    {
        UpdateOutcome outcome;
        outcome.kind = kind;
        outcome.text = std::move(text);
        outcome.version = std::move(version);
        return outcome;
    }

    // Failed, Unchanged, Unreachable or CouldNotCheck: worth a retry.
    bool failed() const
    {
        return kind == Kind::Failed || kind == Kind::Unchanged || kind == Kind::Unreachable
            || kind == Kind::CouldNotCheck;
    }
    // Uploaded or Updated.
    bool succeeded() const { return kind == Kind::Uploaded || kind == Kind::Updated; }
    // Queued to Rebooting: part of a bulk update that has not ended for this miner.
    bool inProgress() const { return kind >= Kind::Queued && kind <= Kind::Rebooting; }
};

// The outcomes of the miners of the last bulk update, counted. `updated` counts the miners
// whose upload was accepted (verified or not); `any` is false until a bulk update has ended.
struct UpdateSummary {
    int updated = 0;
    int failed = 0; // failed to update, CouldNotCheck included
    int couldNotCheck = 0; // of `failed`: the miners whose updates could not be read
    int noUpdate = 0;
    int cancelled = 0;
    int notVerified = 0; // cancelled while the accepted upload was watched: installed, not verified
    int unchanged = 0;
    int unreachable = 0;
    bool any = false;
};

// Watching miners come back after an accepted upload: their description is read every
// `interval` until the installed version shows or `timeout` has passed.
struct VerifyOptions {
    bool enabled = false;
    std::chrono::milliseconds timeout { std::chrono::minutes(10) };
    std::chrono::milliseconds interval { std::chrono::seconds(5) };
};

// Plain English one-line forms, for the CSV export, the command-line tool and tooltips'
// fallbacks: "description failed: <why>", "updated to 2024.05", "did not come back", ...
// Empty for Kind::None.
QString outcomeText(const RefreshOutcome &outcome);
QString outcomeText(const UpdateOutcome &outcome);

// The stable name of a kind, as JSON carries it: "none", "queued", "unlocking", "downloading",
// "uploading", "rebooting", "uploaded", "updated", "failed", "noUpdateInChannel", "unchanged",
// "unreachable", "cancelled", "couldNotCheck".
QString outcomeName(UpdateOutcome::Kind kind);

// The cause of a failed outcome (None for any other).
UpdateFailureCause failureCause(const UpdateOutcome &outcome);
// Its fixed English words: "wrong password", "miner refused the file", "unexpected answer",
// "connection lost after upload — may still be installing", "could not check for updates",
// "did not come back", "back on the old version", "failed"; empty for None.
QString causeText(UpdateFailureCause cause);
// The stable names used in JSON: "wrongPassword", "fileRefused", ...; empty for None.
QString causeName(UpdateFailureCause cause);
