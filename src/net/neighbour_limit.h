#pragma once

#include <QHostAddress>

class SlotQueue;

// A connection attempt to an address that leaves this machine through a network interface
// (anything but loopback) makes a neighbour table hold an entry while the address is resolved
// (ARP, neighbour discovery): this machine's table for an address on an attached network, the
// gateway's table for an address behind a router. Both tables are small (Linux keeps 1,024
// entries by default): when thousands of attempts to empty addresses fill one, the kernel that
// owns it drops the rest, real hosts among them. Every request of the scan path to such an
// address (probes, description reads, the reads that watch a miner after an update) therefore
// holds a slot of one process-wide gate whose size stays below what the tables hold.
namespace NeighbourLimit
{

// The default size of the gate: three quarters of this machine's table where the system
// tells its size (Linux gc_thresh3); otherwise 512, half the 1,024 entries that Linux-based
// routers and macOS hosts keep by default, leaving room for the machines' other neighbours.
// This machine's table is the only one the application can read: a router that holds far
// more can be given a larger gate (setAttemptsInFlight).
int defaultAttemptsInFlight();

// The gate: probes and description reads to addresses that need resolution take a slot.
SlotQueue &gate();

// The operator's size of the gate; 0 or less goes back to the default. Raising it speeds up
// scans of large ranges with many empty addresses, at the risk of overflowing a neighbour
// table that is smaller than the number given: real miners then go unanswered.
void setAttemptsInFlight(int bound);

// True when a packet to `address` leaves this machine through an interface that is not
// loopback (attached or routed alike). Sends nothing. The answer is taken from the kernel's
// routing table (Linux) or from the interfaces' addresses (elsewhere), once per /24 block
// (IPv6: /64) for a few seconds: a scan asks it for every address.
bool needsResolution(const QHostAddress &address);

} // namespace NeighbourLimit
