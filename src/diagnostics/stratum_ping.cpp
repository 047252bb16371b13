#include "diagnostics/stratum_ping.h"

#include "diagnostics/diagnostic_failure.h"
#include "diagnostics/signal_latch.h"
#include "base/bexa_exception.h"

#include <QCoroSignal>
#include <QElapsedTimer>
#include <QTcpSocket>

namespace StratumPing
{

std::optional<qint64> parseInteger(const QString &text)
{
    QStringView rest = QStringView(text).trimmed();
    bool negative = false;
    if (!rest.isEmpty() && (rest.front() == u'+' || rest.front() == u'-')) {
        negative = rest.front() == u'-';
        rest = rest.mid(1);
    }
    int base = 10;
    if (rest.size() > 2 && rest.front() == u'0' && (rest[1] == u'x' || rest[1] == u'X')) {
        base = 16;
        rest = rest.mid(2);
    }
    if (rest.isEmpty())
        return std::nullopt;
    // toLongLong alone would accept a second sign or spaces inside; only plain digits pass.
    for (const QChar c : rest) {
        const bool digit = c >= u'0' && c <= u'9';
        const bool hexLetter = (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!digit && !(base == 16 && hexLetter))
            return std::nullopt;
    }
    bool ok = false;
    const qulonglong magnitude = rest.toULongLong(&ok, base);
    constexpr qulonglong maxPositive = qulonglong(std::numeric_limits<qint64>::max());
    if (!ok || magnitude > maxPositive + (negative ? 1 : 0))
        return std::nullopt;
    if (negative)
        return magnitude == maxPositive + 1 ? std::numeric_limits<qint64>::min() : -qint64(magnitude);
    return qint64(magnitude);
}

quint16 portOf(const QString &customPortText, int selectedPort)
{
    qint64 port = selectedPort;
    if (!customPortText.isEmpty()) {
        const auto parsed = parseInteger(customPortText);
        if (!parsed)
            throw DiagnosticFailure(
                DiagnosticFailure::Kind::Format, u'"' + customPortText + u"\" is not a whole number"_qs);
        port = *parsed;
    }
    if (port < 0 || port > 65535) {
        throw DiagnosticFailure(DiagnosticFailure::Kind::Other,
            BexaException(u"Port out of range (0 to 65535): "_qs + QString::number(port)).toString());
    }
    return quint16(port);
}

QCoro::Task<qint64> timeTcpConnection(QString host, quint16 port)
{
    QElapsedTimer clock;
    clock.start();

    QTcpSocket socket;
    SignalLatch connected;
    QObject::connect(&socket, &QAbstractSocket::connected, &connected, &SignalLatch::fire);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &connected, &SignalLatch::fire);
    socket.connectToHost(host, port);
    if (!connected.hasFired())
        co_await qCoro(&connected, &SignalLatch::fired);
    if (socket.state() != QAbstractSocket::ConnectedState) {
        throw DiagnosticFailure(DiagnosticFailure::Kind::Socket,
            socket.errorString() + u", address = "_qs + host + u", port = "_qs + QString::number(port));
    }

    SignalLatch closed;
    QObject::connect(&socket, &QAbstractSocket::disconnected, &closed, &SignalLatch::fire);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &closed, &SignalLatch::fire);
    socket.disconnectFromHost();
    if (socket.state() != QAbstractSocket::UnconnectedState && !closed.hasFired())
        co_await qCoro(&closed, &SignalLatch::fired);

    co_return clock.nsecsElapsed() / 1000 / 1000;
}

} // namespace StratumPing
