#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

// A one-file HTTP server on 127.0.0.1 that answers every request with the same canned
// response, so tests can serve exactly the bytes (status, charset, broken bodies) they need.
class CannedHttpServer final : public QObject
{
public:
    explicit CannedHttpServer(QObject *parent = nullptr)
        : QObject(parent)
    {
        _server.listen(QHostAddress(QHostAddress::LocalHost), 0);
        QObject::connect(&_server, &QTcpServer::newConnection, this, &CannedHttpServer::accept);
    }

    QUrl baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort())); }
    quint16 port() const { return _server.serverPort(); }

    // The response to send: status line, Content-Type (omitted when empty) and body.
    void respond(int status, const QByteArray &body, const QByteArray &contentType = "application/json")
    {
        QByteArray raw = "HTTP/1.1 " + QByteArray::number(status) + " Canned\r\n";
        if (!contentType.isEmpty())
            raw += "Content-Type: " + contentType + "\r\n";
        raw += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        _response = raw;
    }
    // Sends these bytes as they are (for answers that are not HTTP at all).
    void respondRaw(const QByteArray &raw) { _response = raw; }

    int requestCount() const { return _requests.size(); }
    // The request line of each request received, as "GET /path HTTP/1.1".
    const QList<QByteArray> &requests() const { return _requests; }

private:
    void accept()
    {
        while (QTcpSocket *socket = _server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                QByteArray &buffer = _buffers[socket];
                buffer += socket->readAll();
                if (!buffer.contains("\r\n\r\n"))
                    return;
                _requests.append(buffer.left(buffer.indexOf("\r\n")));
                _buffers.remove(socket);
                socket->write(_response);
                socket->disconnectFromHost();
            });
        }
    }

    QTcpServer _server;
    QByteArray _response;
    QHash<QTcpSocket *, QByteArray> _buffers;
    QList<QByteArray> _requests;
};
