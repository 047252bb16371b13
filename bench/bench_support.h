#pragma once
// What the benchmark programs share: their own peak memory, where the simulator program is, and
// reading its status lines.

#include "net/fd_limit.h"
#include "net/service_url.h"
#include "settings/settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <QCoroSignal>
#include <QCoroTask>

#include <cstdio>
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

// Settings, firmware cache and history in `home`, nothing of the user's touched; a credential
// prompt that nobody answers gives up after 2 s; as many descriptors as the system allows.
inline void useThrowAwayHome(const QTemporaryDir &home)
{
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath(QStringLiteral("cache"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    Settings::useStore(home.filePath(QStringLiteral("settings.ini")));
    Settings::setCredentialTimeout(std::chrono::seconds(2));
    raiseFileLimit();
}

// Waits for the started simulator's "ready port=<miner port> service=<url> miners=<n>" line and
// points the maker's service at its catalogue. The miner port; 0 (said on standard error) when
// the simulator stopped first.
inline QCoro::Task<quint16> simulatorReady(QProcess &simulator)
{
    QByteArray ready;
    while (!ready.startsWith("ready")) {
        ready = co_await readLine(simulator);
        if (ready.isEmpty() && simulator.state() == QProcess::NotRunning) {
            std::fputs("the simulator stopped before it was ready\n", stderr);
            co_return quint16(0);
        }
    }
    quint16 port = 0;
    for (const QByteArray &field : ready.split(' ')) {
        if (field.startsWith("port="))
            port = quint16(field.mid(5).toUInt());
        else if (field.startsWith("service="))
            ServiceUrl::setBase(QUrl(QString::fromLatin1(field.mid(8))));
    }
    co_return port;
}

} // namespace BenchSupport
