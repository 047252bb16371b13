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
