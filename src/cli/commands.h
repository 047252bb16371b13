#pragma once

#include <QStringList>

// One command of bexa-cli: its name, a one-line summary for the usage text, and the function
// that runs it with the arguments after the name and returns the exit status (0 done, 1
// failed, 2 bad arguments). A command runs its own event loop when it needs one.
struct CliCommand {
    const char *name;
    const char *summary;
    int (*run)(const QStringList &args);
};

int runScanCommand(const QStringList &args);
int runUpdateCommand(const QStringList &args);
int runCacheCommand(const QStringList &args);
int runHistoryCommand(const QStringList &args);
