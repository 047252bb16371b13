#include "net/fd_limit.h"

#include <QDir>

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

qint64 openDescriptors()
{
#ifdef Q_OS_MACOS
    const QString folder = QStringLiteral("/dev/fd");
#else
    const QString folder = QStringLiteral("/proc/self/fd");
#endif
    const QDir dir(folder);
    if (!dir.exists())
        return -1;
    // The listing's own descriptor is counted too: one too many is the safe side.
    return qint64(dir.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

int socketPoolSize(qint64 spare, qint64 wanted, qint64 most)
{
    const qint64 floor = std::min<qint64>(16, std::max<qint64>(1, spare / 4));
    return int(std::clamp<qint64>(wanted, floor, std::max(floor, most)));
}

qint64 spareDescriptors()
{
    const qint64 limit = raiseFileLimit();
    const qint64 open = openDescriptors();
    if (limit < 0)
        return 1024 - 64; // cannot tell: what a desktop session usually gives, less a margin
    return std::max<qint64>(0, limit - std::max<qint64>(open, 0));
}
