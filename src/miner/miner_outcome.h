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

// Where a miner's last firmware update stands. `version` is the version being installed
// (Running, Uploaded, Rebooting, Updated, Failed) or the version last seen while the miner
// was watched (Unchanged; Unreachable, where it is empty when no read succeeded); `text` the
// failure's text (Failed).
struct UpdateOutcome {
    enum class Kind {
        None, // not updated in this run of the application
        Running,
        Failed,
        NoUpdateInChannel,
        Cancelled, // the bulk update was cancelled before this miner's turn
        Uploaded, // the miner accepted the file; not (yet) verified
        Rebooting, // verification: waiting for the miner to come back
        Updated, // verification: the miner came back with the new version
        Unchanged, // verification: the miner came back with another version
        Unreachable, // verification: the miner did not come back in time
    };
    Kind kind = Kind::None;
    QString text;
    QString version;
    QDateTime at;

    // Failed, Unchanged or Unreachable: worth a retry.
    bool failed() const { return kind == Kind::Failed || kind == Kind::Unchanged || kind == Kind::Unreachable; }
    // Uploaded or Updated.
    bool succeeded() const { return kind == Kind::Uploaded || kind == Kind::Updated; }
};

// The outcomes of the miners of the last bulk update, counted. `updated` counts the miners
// whose upload was accepted (verified or not); `any` is false until a bulk update has ended.
struct UpdateSummary {
    int updated = 0;
    int failed = 0;
    int noUpdate = 0;
    int cancelled = 0;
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
