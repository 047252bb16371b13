#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace StratumPing
{

// Reads an integer the way the port field is read: spaces around it, an optional sign,
// decimal digits, or hexadecimal digits after "0x". Nothing for any other text.
std::optional<qint64> parseInteger(const QString &text);

// The port of an action: `customPortText` when it is not empty, otherwise `selectedPort`.
// Throws DiagnosticFailure: Format when the text is not an integer, Other when the number
// is no TCP port.
quint16 portOf(const QString &customPortText, int selectedPort);

// Opens a TCP connection to host:port (a name is looked up first), closes it, waits until the
// close has completed, and gives the time all that took in whole milliseconds (truncated).
// No limit of its own: it waits for the system to connect or to report a failure.
// Throws DiagnosticFailure (Socket) when the name is not found or the connection fails.
QCoro::Task<qint64> timeTcpConnection(QString host, quint16 port);

} // namespace StratumPing
