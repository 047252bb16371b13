#pragma once

#include <QtGlobal>

// Raises this process's soft limit on open file descriptors toward its hard limit (macOS
// caps it at OPEN_MAX) and returns the soft limit in force afterwards. Desktop sessions
// start applications with 256 (macOS) or 1024 (Linux) descriptors, far too few for a scan
// with hundreds of connections in flight; callers size their bounds from the result.
// Never lowers the limit; when it cannot be raised the current soft limit is returned.
qint64 raiseFileLimit();

// The soft limit in force now, without changing it; -1 when it cannot be read.
qint64 currentFileLimit();

// Descriptors this process has open now; -1 when the system does not tell.
qint64 openDescriptors();

// How many holders a pool of sockets may have when the process can still open `spare`
// descriptors: `wanted`, kept within `most`, and at least a floor of 16 that never takes
// more than a quarter of what is spare (one holder at the very least), so that two pools and
// the rest of the application still fit under a low limit.
int socketPoolSize(qint64 spare, qint64 wanted, qint64 most);

// The soft limit, raised as far as it goes, less the descriptors open now.
qint64 spareDescriptors();
