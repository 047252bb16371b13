#include "http_fixture.h"

#include <QTimer>

namespace
{

QByteArray reasonFor(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 202:
        return "Accepted";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

HttpFixture::HttpFixture(int ports)
{
    for (int i = 0; i < ports; ++i) {
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(QHostAddress::LocalHost, 0))
            qFatal("fixture cannot listen on 127.0.0.1");
        QTcpServer *raw = server.get();
        connect(raw, &QTcpServer::newConnection, this, [this, raw] { onConnection(raw); });
        _servers.push_back(std::move(server));
    }
}

QUrl HttpFixture::url(const QString &pathAndQuery, int portIndex) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port(portIndex)).arg(pathAndQuery));
}

int HttpFixture::port(int portIndex) const
{
    return _servers[size_t(portIndex)]->serverPort();
}

QList<QByteArray> HttpFixture::targets() const
{
    QList<QByteArray> out;
    for (const FixtureRequest &request : requests)
        out.append(request.target);
    return out;
}

void HttpFixture::onConnection(QTcpServer *server)
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        const int port = server->serverPort();
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, port] { onData(socket, port); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void HttpFixture::onData(QTcpSocket *socket, int port)
{
    if (socket->property("answered").toBool()) {
        socket->readAll();
        return;
    }
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        socket->setProperty("buffer", buffer);
        return;
    }
    socket->setProperty("answered", true);

    FixtureRequest request;
    request.port = port;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
    }
    requests.append(request);
    ++inFlight;
    peakInFlight = std::max(peakInFlight, inFlight);

    FixtureResponse response;
    if (handler)
        response = handler(request);
    else
        response.status = 404;
    if (response.hold)
        _held.emplace_back(socket, response);
    else
        answer(socket, response);
}

void HttpFixture::release(int count)
{
    while (!_held.empty() && count-- != 0) {
        auto [socket, response] = _held.front();
        _held.pop_front();
        answer(socket, response);
    }
}

void HttpFixture::answer(QPointer<QTcpSocket> socket, const FixtureResponse &response)
{
    if (!socket) {
        --inFlight;
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonFor(response.status) + "\r\n";
    for (const auto &[name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    if (response.chunked)
        head += "Transfer-Encoding: chunked\r\n";
    else if (response.announceLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);

    QByteArray body = response.body;
    if (response.cutAfter >= 0)
        body = body.left(response.cutAfter);
    if (response.chunked) {
        QByteArray framed;
        for (qsizetype at = 0; at < body.size(); at += 1000) {
            const QByteArray piece = body.mid(at, 1000);
            framed += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        }
        if (response.cutAfter < 0)
            framed += "0\r\n\r\n";
        body = framed;
    }
    if (response.chunkSize <= 0) {
        socket->write(body);
        finish(socket);
        return;
    }
    // Send piece by piece; each piece reaches the client as its own read.
    auto offset = std::make_shared<qsizetype>(0);
    auto timer = new QTimer(socket);
    timer->setInterval(response.chunkDelayMs);
    connect(timer, &QTimer::timeout, socket, [this, socket, body, offset, timer, size = response.chunkSize] {
        socket->write(body.mid(*offset, size));
        socket->flush();
        *offset += size;
        if (*offset >= body.size()) {
            timer->stop();
            finish(socket);
        }
    });
    timer->start();
}

void HttpFixture::finish(QTcpSocket *socket)
{
    --inFlight;
    socket->disconnectFromHost();
}
