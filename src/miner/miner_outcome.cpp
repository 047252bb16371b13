/*
 * Turns the outcome and cause values of a miner's refresh or update into strings, and derives the
 * cause of a failed update from its outcome. The functions keep no state and change nothing, so
 * they can be called in any order. A failed update usually takes two steps: failureCause() reduces
 * the outcome to a cause, then causeText() words it for people or causeName() gives its JSON name.
 * The sentences carry details such as a version or an error text, while the names are fixed and
 * depend on the enum value alone.
 */
#include "miner/miner_outcome.h"

QString outcomeText(const RefreshOutcome &outcome)
{
    // There is no default label, so a compiler that checks enum switches can point out a kind
    // added later without a case here. The same holds for the other switches, except the one in
    // failureCause().
    switch (outcome.kind) {
    case RefreshOutcome::Kind::None:
        return {};
    case RefreshOutcome::Kind::Ok:
        return QStringLiteral("ok");
    case RefreshOutcome::Kind::DescriptionFailed:
        return QStringLiteral("description failed: ") + outcome.text;
    case RefreshOutcome::Kind::CatalogueFailed:
        return QStringLiteral("catalogue failed: ") + outcome.text;
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer; it
    // gives an empty string, as None does.
    return {};
}

QString outcomeText(const UpdateOutcome &outcome)
{
    switch (outcome.kind) {
    case UpdateOutcome::Kind::None:
        return {};
    case UpdateOutcome::Kind::Queued:
        return QStringLiteral("queued");
    case UpdateOutcome::Kind::Unlocking:
        return QStringLiteral("unlocking for ") + outcome.version;
    case UpdateOutcome::Kind::Downloading:
        return QStringLiteral("downloading ") + outcome.version;
    case UpdateOutcome::Kind::Uploading:
        return QStringLiteral("uploading ") + outcome.version;
    case UpdateOutcome::Kind::Rebooting:
        // Shares its opening with Uploaded, and only the ending tells them apart: "uploaded
        // 2024.05, waiting for the machine" while the watch runs, "uploaded 2024.05" when the
        // outcome is final.
        return QStringLiteral("uploaded ") + outcome.version + QStringLiteral(", waiting for the machine");
    case UpdateOutcome::Kind::Uploaded:
        return QStringLiteral("uploaded ") + outcome.version;
    case UpdateOutcome::Kind::Updated:
        return QStringLiteral("updated to ") + outcome.version;
    case UpdateOutcome::Kind::Failed:
        return QStringLiteral("failed: ") + outcome.text;
    case UpdateOutcome::Kind::NoUpdateInChannel:
        return QStringLiteral("no update in channel");
    case UpdateOutcome::Kind::Unchanged:
        // Here `version` is the one last seen on the miner, not the one that was to be installed.
        // With 2024.04 seen, a valid downSince gives "still on 2024.04", an invalid one "never
        // seen restarting, on 2024.04".
        return outcome.downSince.isValid() ? QStringLiteral("still on ") + outcome.version
                                           : QStringLiteral("never seen restarting, on ") + outcome.version;
    case UpdateOutcome::Kind::Unreachable:
        return QStringLiteral("did not come back");
    case UpdateOutcome::Kind::Cancelled:
        // A text set on the outcome replaces the plain word entirely, without a prefix, so it must
        // read as a full sentence by itself.
        return outcome.text.isEmpty() ? QStringLiteral("cancelled") : outcome.text;
    case UpdateOutcome::Kind::CouldNotCheck:
        return QStringLiteral("Could not check for updates: ") + outcome.text;
    }
    return {};
}

// None has a name of its own here, "none", whereas outcomeText() returns an empty string for it.
QString outcomeName(UpdateOutcome::Kind kind)
{
    switch (kind) {
    case UpdateOutcome::Kind::None:
        return QStringLiteral("none");
    case UpdateOutcome::Kind::Queued:
        return QStringLiteral("queued");
    case UpdateOutcome::Kind::Unlocking:
        return QStringLiteral("unlocking");
    case UpdateOutcome::Kind::Downloading:
        return QStringLiteral("downloading");
    case UpdateOutcome::Kind::Uploading:
        return QStringLiteral("uploading");
    case UpdateOutcome::Kind::Rebooting:
        return QStringLiteral("rebooting");
    case UpdateOutcome::Kind::Uploaded:
        return QStringLiteral("uploaded");
    case UpdateOutcome::Kind::Updated:
        return QStringLiteral("updated");
    case UpdateOutcome::Kind::Failed:
        return QStringLiteral("failed");
    case UpdateOutcome::Kind::NoUpdateInChannel:
        return QStringLiteral("noUpdateInChannel");
    case UpdateOutcome::Kind::Unchanged:
        return QStringLiteral("unchanged");
    case UpdateOutcome::Kind::Unreachable:
        return QStringLiteral("unreachable");
    case UpdateOutcome::Kind::Cancelled:
        return QStringLiteral("cancelled");
    case UpdateOutcome::Kind::CouldNotCheck:
        return QStringLiteral("couldNotCheck");
    }
    return {};
}

UpdateFailureCause failureCause(const UpdateOutcome &outcome)
{
    switch (outcome.kind) {
    case UpdateOutcome::Kind::Failed:
        // Only this kind reads the stored cause. A Failed outcome whose cause was left at None
        // becomes Other, so a failure never reports "not a failure"; the kinds below derive their
        // cause and ignore the field.
        return outcome.cause == UpdateFailureCause::None ? UpdateFailureCause::Other : outcome.cause;
    case UpdateOutcome::Kind::CouldNotCheck:
        return UpdateFailureCause::CouldNotCheck;
    case UpdateOutcome::Kind::Unchanged:
        // Seen down and back on another version, or answering all along: the file did not take,
        // or it was never applied; the operator looks at the two differently.
        return outcome.downSince.isValid() ? UpdateFailureCause::BackOnOldVersion
                                           : UpdateFailureCause::NeverRestarted;
    case UpdateOutcome::Kind::Unreachable:
        return UpdateFailureCause::DidNotComeBack;
    // Covers running, successful and cancelled outcomes alike. A new kind that failed() counts as
    // a failure needs its own case above, or it lands here silently and gets no cause.
    default:
        return UpdateFailureCause::None;
    }
}

QString causeText(UpdateFailureCause cause)
{
    switch (cause) {
    case UpdateFailureCause::None:
        return {};
    case UpdateFailureCause::WrongPassword:
        return QStringLiteral("wrong password");
    case UpdateFailureCause::FileRefused:
        return QStringLiteral("miner refused the file");
    case UpdateFailureCause::UnexpectedAnswer:
        return QStringLiteral("unexpected answer");
    case UpdateFailureCause::ConnectionLost:
        // The escape is an em dash, spelled this way so that the literal does not depend on the
        // encoding of the source file.
        return QStringLiteral("connection lost after upload \u2014 may still be installing");
    case UpdateFailureCause::CouldNotCheck:
        return QStringLiteral("could not check for updates");
    case UpdateFailureCause::DidNotComeBack:
        return QStringLiteral("did not come back");
    case UpdateFailureCause::BackOnOldVersion:
        return QStringLiteral("back on the old version");
    case UpdateFailureCause::NeverRestarted:
        return QStringLiteral("never seen restarting");
    case UpdateFailureCause::Other:
        return QStringLiteral("failed");
    }
    return {};
}

QString causeName(UpdateFailureCause cause)
{
    switch (cause) {
    case UpdateFailureCause::None:
        // Empty, unlike outcomeName(), which returns "none" for its None.
        return {};
    case UpdateFailureCause::WrongPassword:
        return QStringLiteral("wrongPassword");
    case UpdateFailureCause::FileRefused:
        return QStringLiteral("fileRefused");
    case UpdateFailureCause::UnexpectedAnswer:
        return QStringLiteral("unexpectedAnswer");
    case UpdateFailureCause::ConnectionLost:
        return QStringLiteral("connectionLost");
    case UpdateFailureCause::CouldNotCheck:
        return QStringLiteral("couldNotCheck");
    case UpdateFailureCause::DidNotComeBack:
        return QStringLiteral("didNotComeBack");
    case UpdateFailureCause::BackOnOldVersion:
        return QStringLiteral("backOnOldVersion");
    case UpdateFailureCause::NeverRestarted:
        return QStringLiteral("neverRestarted");
    case UpdateFailureCause::Other:
        return QStringLiteral("other");
    }
    return {};
}
