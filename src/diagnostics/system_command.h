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

// Runs the command to its end and gives its standard output, decoded by the system's text
// encoding. The standard error and the exit status are read but not judged: a program that
// ends with an error still gives its output. Throws DiagnosticFailure (Other) when the
// program cannot be started.
QCoro::Task<QString> run(SystemCommand command);

} // namespace SystemCommands
