#include "diagnostics/system_command.h"

#include "diagnostics/diagnostic_failure.h"
#include "diagnostics/signal_latch.h"
#include "net/engine_socket.h"

#include <QCoroSignal>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace
{

// Administration programs live in sbin folders that an ordinary user's search path may lack.
QString findProgram(const QString &name)
{
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(name, { u"/usr/sbin"_qs, u"/sbin"_qs });
    return found;
}

} // namespace

namespace SystemCommands
{

SystemCommand nameLookup(const QString &host)
{
    return { u"nslookup"_qs, { host } };
}

SystemCommand interfaceListing()
{
    const QString ifconfig = findProgram(u"ifconfig"_qs);
    if (!ifconfig.isEmpty())
        return { ifconfig, {} };
    const QString ip = findProgram(u"ip"_qs);
    if (!ip.isEmpty())
        return { ip, { u"addr"_qs } };
    return { u"ifconfig"_qs, {} };
}

SystemCommand dnsFlush()
{
#ifdef Q_OS_MACOS
    return { u"dscacheutil"_qs, { u"-flushcache"_qs } };
#else
    const QString resolvectl = findProgram(u"resolvectl"_qs);
    return { resolvectl.isEmpty() ? u"resolvectl"_qs : resolvectl, { u"flush-caches"_qs } };
#endif
}

bool isAcceptableHost(const QString &host)
{
    if (host.isEmpty() || host.startsWith(u'-'))
        return false;
    for (const QChar c : host) {
        if (!c.isLetterOrNumber() && c != u'.' && c != u'-' && c != u'_' && c != u':')
            return false;
    }
    return true;
}

QString Result::statusText(const QString &program) const
{
    const QString name = QFileInfo(program).fileName();
    if (crashed)
        return name + u" crashed"_qs;
    return name + u" exited with status "_qs + QString::number(exitCode);
}

QCoro::Task<Result> run(SystemCommand command)
{
    QProcess process;
    process.setProgram(command.program);
    process.setArguments(command.arguments);
    process.setStandardInputFile(QProcess::nullDevice());

    SignalLatch ended;
    QObject::connect(&process, &QProcess::finished, &ended, &SignalLatch::fire);
    QObject::connect(&process, &QProcess::errorOccurred, &ended, [&ended](QProcess::ProcessError error) {
        // A crash is followed by `finished`; only a failed start ends without it.
        if (error == QProcess::FailedToStart)
            ended.fire();
    });
    {
        const EngineSocket::ChildStart noSocketHalfMade;
        process.start();
    }
    if (!ended.hasFired())
        co_await qCoro(&ended, &SignalLatch::fired);

    if (process.error() == QProcess::FailedToStart) {
        throw DiagnosticFailure(
            DiagnosticFailure::Kind::Other, u"Could not run "_qs + command.program + u": "_qs + process.errorString());
    }
    Result result;
    result.standardOutput = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.standardError = QString::fromLocal8Bit(process.readAllStandardError());
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exitCode = process.exitCode();
    co_return result;
}

} // namespace SystemCommands
