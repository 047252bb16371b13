/*
 * Tries one direct TCP connection within a time limit and sorts the result into connected, no
 * answer or local shortage. The socket is aborted on every way out by its deleter.
 */
#include "net/tcp_connect.h"

#include <QNetworkProxy>
#include <QTcpSocket>

#include <QCoroAbstractSocket>

#include <memory>

namespace TcpConnect {

QCoro::Task<Outcome> attempt(QHostAddress address, quint16 port, std::chrono::milliseconds limit)
{
    std::unique_ptr<QTcpSocket, void (*)(QTcpSocket *)> socket(new QTcpSocket, [](QTcpSocket *s) {
        s->abort();
        s->deleteLater();
    });
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->connectToHost(address, port);
    // The state may be settled already: a connected socket needs no wait, and an unconnected one
    // has failed.
    const bool connected = socket->state() == QAbstractSocket::ConnectedState
        || (socket->state() != QAbstractSocket::UnconnectedState && co_await qCoro(socket.get()).waitForConnected(limit));
    if (connected)
        co_return Outcome{Result::Connected, {}};
    switch (socket->error()) {
    case QAbstractSocket::SocketResourceError:
    case QAbstractSocket::AddressInUseError:
    case QAbstractSocket::SocketAddressNotAvailableError:
        co_return Outcome{Result::ResourceError, socket->errorString()};
    // Running out of time ends here too, as no answer.
    default:
        co_return Outcome{Result::NoAnswer, socket->errorString()};
    }
}

} // namespace TcpConnect
