#include "http_server.h"

#include <QTcpSocket>
#include <QTimer>

namespace
{

constexpr qsizetype kMaxHead = 64 * 1024;
constexpr qsizetype kStoredBody = 1024 * 1024;
constexpr qint64 kWriteHighWater = 512 * 1024;
constexpr qint64 kStreamChunk = 256 * 1024;
constexpr int kThrottleTickMs = 20;
constexpr qsizetype kScratch = 256 * 1024;

} // namespace

bool isLoopbackV4(const QHostAddress &address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok && address.protocol() == QAbstractSocket::IPv4Protocol && (v4 >> 24) == 127;
}

QByteArray SimRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// --- HttpConnection ------------------------------------------------------------------------

HttpConnection::HttpConnection(QTcpSocket *socket, HttpHandler *handler, QObject *parent)
    : QObject(parent)
    , _socket(socket)
    , _handler(handler)
{
    _socket->setParent(this);
    // Leave what we cannot take yet in the kernel, so a fast sender is held back by TCP.
    _socket->setReadBufferSize(1024 * 1024);
    connect(_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::onBytesWritten);
    connect(_socket, &QTcpSocket::disconnected, this, &HttpConnection::onDisconnected);
    if (_socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, &HttpConnection::onReadyRead);
}

HttpConnection::~HttpConnection() = default;

QHostAddress HttpConnection::localAddress() const
{
    return _socket->localAddress();
}

void HttpConnection::setBodySink(std::function<void(QByteArrayView)> sink)
{
    _sink = std::move(sink);
}

void HttpConnection::onReadyRead()
{
    // Bodies are read through one reused buffer and handed on without being gathered: a
    // large upload costs neither memory nor fresh pages.
    while (_state != State::Closing && _socket->bytesAvailable() > 0) {
        if ((_state == State::Body || _state == State::ChunkData) && _in.isEmpty() && _remaining > 0) {
            if (_scratch.isEmpty())
                _scratch.resize(kScratch);
            const qint64 got = _socket->read(_scratch.data(), std::min<qint64>(_remaining, _scratch.size()));
            if (got <= 0)
                return;
            _in = QByteArray::fromRawData(_scratch.constData(), got);
            process();
            if (_in.isDetached() || _in.isEmpty())
                continue;
            // Whatever follows the body stays for the next request: give it a buffer of its own.
            _in = QByteArray(_in.constData(), _in.size());
            continue;
        }
        _in.append(_socket->readAll());
        process();
    }
}

void HttpConnection::process()
{
    while (true) {
        switch (_state) {
        case State::Idle:
            // Stray line ends between requests are allowed.
            while (_in.startsWith("\r\n"))
                _in.remove(0, 2);
            if (_in.isEmpty())
                return;
            _request = SimRequest();
            _request.receivedAt = QDateTime::currentDateTimeUtc();
            _answered = false;
            _sink = {};
            _tag = 0;
            _state = State::Head;
            break;
        case State::Head: {
            const qsizetype end = _in.indexOf("\r\n\r\n");
            if (end < 0) {
                if (_in.size() > kMaxHead)
                    fail(431);
                return;
            }
            const QByteArray head = _in.left(end);
            _in.remove(0, end + 4);
            if (!parseHead(head)) {
                fail(400);
                return;
            }
            const QByteArray encoding = _request.header("Transfer-Encoding");
            const QByteArray length = _request.header("Content-Length");
            if (encoding.toLower().contains("chunked")) {
                _state = State::ChunkSize;
            } else if (!length.isNull()) {
                bool ok = false;
                _remaining = length.trimmed().toLongLong(&ok);
                if (!ok || _remaining < 0) {
                    fail(400);
                    return;
                }
                _state = State::Body;
            } else {
                _remaining = 0;
                _state = State::Body;
            }
            if (_request.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0)
                _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            _handler->headersReceived(this);
            if (_state == State::Body && _remaining == 0)
                finishRequest();
            break;
        }
        case State::Body:
        case State::ChunkData: {
            const qint64 n = std::min<qint64>(_remaining, _in.size());
            if (n > 0) {
                consumeBody(QByteArrayView(_in.constData(), n));
                if (n == _in.size())
                    _in.clear();
                else
                    _in.remove(0, n);
                _remaining -= n;
            }
            if (_remaining > 0)
                return;
            if (_state == State::Body)
                finishRequest();
            else
                _state = State::ChunkDataEnd;
            break;
        }
        case State::ChunkSize: {
            const qsizetype end = _in.indexOf("\r\n");
            if (end < 0) {
                if (_in.size() > 1024)
                    fail(400);
                return;
            }
            QByteArray line = _in.left(end);
            _in.remove(0, end + 2);
            const qsizetype semicolon = line.indexOf(';');
            if (semicolon >= 0)
                line.truncate(semicolon);
            bool ok = false;
            _remaining = line.trimmed().toLongLong(&ok, 16);
            if (!ok || _remaining < 0) {
                fail(400);
                return;
            }
            _state = _remaining == 0 ? State::Trailer : State::ChunkData;
            break;
        }
        case State::ChunkDataEnd:
            if (_in.size() < 2)
                return;
            if (!_in.startsWith("\r\n")) {
                fail(400);
                return;
            }
            _in.remove(0, 2);
            _state = State::ChunkSize;
            break;
        case State::Trailer: {
            const qsizetype end = _in.indexOf("\r\n");
            if (end < 0)
                return;
            _in.remove(0, end + 2);
            if (end == 0)
                finishRequest();
            break;
        }
        case State::Waiting:
        case State::Closing:
            return;
        }
    }
}

bool HttpConnection::parseHead(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1."))
        return false;
    _request.method = requestLine[0];
    _request.target = requestLine[1];
    const qsizetype question = _request.target.indexOf('?');
    const QByteArray rawPath = question < 0 ? _request.target : _request.target.left(question);
    _request.path = QByteArray::fromPercentEncoding(rawPath);
    _request.query = question < 0 ? QByteArray() : _request.target.mid(question + 1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        _request.headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
    }
    const QByteArray connection = _request.header("Connection").toLower();
    if (requestLine[2] == "HTTP/1.0")
        _keepAlive = connection.contains("keep-alive");
    else
        _keepAlive = !connection.contains("close");
    return true;
}

void HttpConnection::consumeBody(QByteArrayView data)
{
    _request.bodySize += data.size();
    if (_sink) {
        _sink(data);
    } else if (_request.body.size() < kStoredBody) {
        _request.body.append(data.first(std::min<qsizetype>(data.size(), kStoredBody - _request.body.size())));
    }
}

void HttpConnection::finishRequest()
{
    _state = State::Waiting;
    _handler->requestReceived(this);
}

QByteArray HttpConnection::reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

void HttpConnection::writeHead(int status, const SimHeaders &headers, qint64 contentLength, bool close)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto &[name, value] : headers)
        head += name + ": " + value + "\r\n";
    if (contentLength >= 0)
        head += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    _socket->write(head);
}

void HttpConnection::respond(
    int status, const QByteArray &contentType, const QByteArray &body, const SimHeaders &headers, int delayMs)
{
    if (_answered || _state == State::Closing)
        return;
    _answered = true;
    auto send = [this, status, contentType, body, headers] {
        SimHeaders all;
        if (!contentType.isEmpty())
            all.append({ "Content-Type", contentType });
        all += headers;
        const bool close = !_keepAlive;
        writeHead(status, all, body.size(), close);
        if (_request.method != "HEAD")
            _socket->write(body);
        afterAnswer(close);
    };
    if (delayMs > 0)
        QTimer::singleShot(delayMs, this, send);
    else
        send();
}

void HttpConnection::stream(int status, const SimHeaders &headers, qint64 announcedLength, qint64 sendLength,
    qint64 bytesPerSecond, Producer producer, std::function<void(qint64)> done)
{
    if (_answered || _state == State::Closing)
        return;
    _answered = true;
    _streamCloses = !_keepAlive || announcedLength < 0 || sendLength < 0 || sendLength < announcedLength;
    writeHead(status, headers, announcedLength, _streamCloses);
    _producer = std::move(producer);
    _done = std::move(done);
    _streamSent = 0;
    _streamLength = sendLength;
    _bytesPerSecond = bytesPerSecond;
    _streaming = true;
    _streamClock.start();
    if (_request.method == "HEAD")
        _streamLength = 0;
    pump();
}

void HttpConnection::onBytesWritten()
{
    if (_streaming)
        pump();
}

void HttpConnection::pump()
{
    while (_streaming && _socket->bytesToWrite() < kWriteHighWater) {
        qint64 chunk = kStreamChunk;
        if (_streamLength >= 0)
            chunk = std::min(chunk, _streamLength - _streamSent);
        if (_bytesPerSecond > 0) {
            const qint64 allowed = _bytesPerSecond * _streamClock.elapsed() / 1000 - _streamSent;
            chunk = std::min(chunk, std::max<qint64>(allowed, 0));
            if (chunk == 0 && (_streamLength < 0 || _streamSent < _streamLength)) {
                if (!_throttle) {
                    _throttle = new QTimer(this);
                    _throttle->setSingleShot(true);
                    connect(_throttle, &QTimer::timeout, this, &HttpConnection::pump);
                }
                if (!_throttle->isActive())
                    _throttle->start(kThrottleTickMs);
                return;
            }
        }
        if (chunk <= 0) {
            endStream();
            return;
        }
        const QByteArray data = _producer(_streamSent, chunk);
        _socket->write(data);
        _streamSent += data.size();
    }
}

void HttpConnection::endStream()
{
    _streaming = false;
    if (_done)
        _done(_streamSent);
    _done = {};
    _producer = {};
    afterAnswer(_streamCloses);
}

void HttpConnection::afterAnswer(bool close)
{
    if (close) {
        _state = State::Closing;
        _socket->disconnectFromHost();
        return;
    }
    if (_state != State::Waiting)
        return;
    _state = State::Idle;
    if (!_in.isEmpty())
        QTimer::singleShot(0, this, &HttpConnection::process);
}

void HttpConnection::fail(int status)
{
    _answered = false;
    _keepAlive = false;
    _state = State::Waiting;
    respond(status, "text/plain", reasonPhrase(status) + '\n');
}

void HttpConnection::onDisconnected()
{
    if (_streaming) {
        _streaming = false;
        if (_done)
            _done(_streamSent);
        _done = {};
    }
    if (!_closedReported) {
        _closedReported = true;
        _handler->connectionClosed(this);
    }
    _state = State::Closing;
    deleteLater();
}

// --- HttpServer ----------------------------------------------------------------------------

HttpServer::HttpServer(HttpHandler *handler, QObject *parent)
    : QObject(parent)
    , _handler(handler)
{
    connect(&_server, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    if (!isLoopbackV4(address)) {
        _error = QStringLiteral("refusing to listen on %1: only 127.0.0.0/8 is allowed").arg(address.toString());
        return false;
    }
    _server.setListenBacklogSize(1024);
    if (!_server.listen(address, port)) {
        _error
            = QStringLiteral("cannot listen on %1:%2: %3").arg(address.toString()).arg(port).arg(_server.errorString());
        return false;
    }
    return true;
}

void HttpServer::close()
{
    _server.close();
}

bool HttpServer::isListening() const
{
    return _server.isListening();
}

quint16 HttpServer::port() const
{
    return _server.serverPort();
}

void HttpServer::onNewConnection()
{
    while (QTcpSocket *socket = _server.nextPendingConnection())
        new HttpConnection(socket, _handler, this);
}
