#pragma once

#include <optional>

// The values MinerStatus::set may change besides `determinate`; an empty one keeps its field.
// (Outside MinerStatus so that its initializers are usable in set's default argument.)
struct MinerStatusChange {
    std::optional<double> progress = std::nullopt;
    std::optional<bool> hasSuccess = std::nullopt;
    std::optional<bool> hasError = std::nullopt;
};

// How far one miner's firmware update has come and how the last one ended. Owned by its
// miner for the miner's whole life; the miner table reads the fields directly.
struct MinerStatus {
    using Change = MinerStatusChange;

    double progress = 0; // 0 to 1
    bool determinate = true; // false: the running step reports no progress
    bool hasSuccess = false; // the last update ended in success
    bool hasError = false; // the last update ended in failure

    // Writes `determinate` always and each given value of `change`, in the order progress,
    // determinate, hasSuccess, hasError:
    //     status.set(true, {.progress = 0.5});
    //     status.set(true, {.hasError = true});
    // Notifies nobody: the owner tells its listeners when the change is to be shown.
    void set(bool determinate, const Change &change = {});
};
