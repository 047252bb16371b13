#pragma once

#if defined(__linux__)
#include <sys/prctl.h>
#else
#include <sys/resource.h>
#endif

// From the moment a process holds the miner password, nothing may copy its memory out: no
// core file, no other process of the user reading it through ptrace or /proc/<pid>/mem.
// Linux: the process is marked not dumpable (also denies ptrace attach by the same user).
// macOS has no such mark; the core file size limit is set to 0 instead, which keeps the
// password out of core files (attaching a debugger stays possible there for the same user).
// It is never undone: a secret may linger in freed memory after its last use.
inline void keepOutOfCoreDumps()
{
#if defined(__linux__)
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#else
    const rlimit none { 0, 0 };
    setrlimit(RLIMIT_CORE, &none);
#endif
}

// Whether keepOutOfCoreDumps has taken effect (Linux: the mark; elsewhere: the limit).
inline bool isKeptOutOfCoreDumps()
{
#if defined(__linux__)
    return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
#else
    rlimit limit {};
    return getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0;
#endif
}
