#include "miner/miner_outcome.h"

QString outcomeText(const RefreshOutcome &outcome)
{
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
    return {};
}

QString outcomeText(const UpdateOutcome &outcome)
{
    switch (outcome.kind) {
    case UpdateOutcome::Kind::None:
        return {};
    case UpdateOutcome::Kind::Running:
        return QStringLiteral("updating to ") + outcome.version;
    case UpdateOutcome::Kind::Failed:
        return QStringLiteral("failed: ") + outcome.text;
    case UpdateOutcome::Kind::NoUpdateInChannel:
        return QStringLiteral("no update in channel");
    case UpdateOutcome::Kind::Cancelled:
        return QStringLiteral("cancelled");
    case UpdateOutcome::Kind::Uploaded:
        return QStringLiteral("uploaded ") + outcome.version;
    case UpdateOutcome::Kind::Rebooting:
        return QStringLiteral("rebooting");
    case UpdateOutcome::Kind::Updated:
        return QStringLiteral("updated to ") + outcome.version;
    case UpdateOutcome::Kind::Unchanged:
        return QStringLiteral("still on ") + outcome.version;
    case UpdateOutcome::Kind::Unreachable:
        return QStringLiteral("did not come back");
    }
    return {};
}
