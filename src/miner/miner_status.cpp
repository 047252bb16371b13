/*
 * Copies the given parts of a change into a miner's status; a false or zero counts as given.
 */
#include "miner/miner_status.h"

void MinerStatus::set(bool newDeterminate, const Change &change)
{
    if (change.progress)
        progress = *change.progress;
    determinate = newDeterminate;
    if (change.hasSuccess)
        hasSuccess = *change.hasSuccess;
    if (change.hasError)
        hasError = *change.hasError;
}
