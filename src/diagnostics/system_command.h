#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

// One operating-system program with its arguments, started directly (never through a shell).
struct SystemCommand {
    QString program;
    QStringList arguments;
};

namespace SystemCommands
{

// The name lookup of `host`: "nslookup host".
SystemCommand nameLookup(const QString &host);
// The listing of the network interfaces: ifconfig where there is one, otherwise "ip addr".
SystemCommand interfaceListing();
// The flush of the system's DNS cache: dscacheutil on macOS, resolvectl elsewhere.
SystemCommand dnsFlush();

// Whether `host` may be handed to a program as a host name: it must not read as an option
// (a leading "-") and may hold only letters, digits and ".-_:" (names, IPv4, IPv6).
bool isAcceptableHost(const QString &host);

// How a program ended, its outputs decoded by the system's text encoding.
struct Result {
    QString standardOutput;
    QString standardError;
    int exitCode = 0;
    bool crashed = false;

    bool succeeded() const { return !crashed && exitCode == 0; }
    // "<program> exited with status N" or "<program> crashed", the program by its file name.
    QString statusText(const QString &program) const;
};

// Runs the command to its end. Throws DiagnosticFailure (Other) when the program cannot be
// started; a program that runs and fails is a result, not a throw.
QCoro::Task<Result> run(SystemCommand command);

} // namespace SystemCommands
