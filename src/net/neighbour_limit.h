#pragma once

#include <QHostAddress>

// Connection attempts to addresses on a directly attached network make the kernel resolve
// each address (ARP, neighbour discovery) and keep an entry for it while it does. The table
// is small (Linux keeps 1,024 entries by default): when thousands of attempts to empty
// addresses fill it, the kernel drops the rest, real hosts among them. A scan therefore
// keeps its attempts to such addresses below what the table holds.
namespace NeighbourLimit
{

// How many attempts to addresses on an attached network may be in flight at once: three
// quarters of the table's hard limit where the system tells it (Linux gc_thresh3), leaving
// room for the machine's other neighbours; a safe default elsewhere.
int attemptsInFlight();

// True when reaching `address` makes this machine resolve it on an attached network (the
// route goes out through an interface that is not loopback). Sends nothing.
bool needsResolution(const QHostAddress &address);

} // namespace NeighbourLimit
