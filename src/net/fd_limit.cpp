#include "net/fd_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

qint64 currentFileLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    return limit.rlim_cur == RLIM_INFINITY ? qint64(INT_MAX) : qint64(limit.rlim_cur);
}

qint64 raiseFileLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    rlim_t wanted = limit.rlim_max;
#ifdef Q_OS_MACOS
    // The kernel refuses soft limits above OPEN_MAX, even with an unlimited hard limit.
    wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
    if (wanted == RLIM_INFINITY)
        wanted = 65536; // plenty for any scan, and accepted where the hard limit is unlimited
    if (limit.rlim_cur != RLIM_INFINITY && wanted > limit.rlim_cur) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &raised); // on failure the old limit stays and is reported
    }
    return currentFileLimit();
}
