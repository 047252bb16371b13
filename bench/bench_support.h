#pragma once
// What the benchmark programs share: their own peak memory, where the simulator program is, and
// reading its status lines.

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QString>

#include <QCoroSignal>
#include <QCoroTask>

#include <sys/resource.h>

namespace BenchSupport
{

// This process's peak resident memory in MB (getrusage gives KiB on Linux).
inline double peakRssMb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// $BEXA_SIMULATOR, else the simulator built beside the benchmark.
inline QString simulatorPath()
{
    const QString fromEnv = qEnvironmentVariable("BEXA_SIMULATOR");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../tools/simulator/bexa-simulator"));
}

// The next line the process writes, trimmed; empty once it has ended without one.
inline QCoro::Task<QByteArray> readLine(QProcess &process)
{
    while (!process.canReadLine()) {
        if (process.state() == QProcess::NotRunning)
            co_return QByteArray();
        co_await qCoro(&process, &QProcess::readyReadStandardOutput);
    }
    co_return process.readLine().trimmed();
}

} // namespace BenchSupport
