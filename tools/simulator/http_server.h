#pragma once

// A small HTTP/1.1 server on QTcpServer: request line, headers, Content-Length and chunked
// bodies, keep-alive, and answers that are sent whole, late, streamed on demand or never.

#include "miner_simulator.h"

#include <QByteArrayView>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <functional>

class QTcpSocket;
class QTimer;
class HttpConnection;

// What a server asks of whoever answers its requests. Every call runs on the event loop.
class HttpHandler
{
public:
    virtual ~HttpHandler() = default;
    // Request line and headers are read; the body follows. A handler that wants the body
    // streamed (not stored) calls setBodySink here.
    virtual void headersReceived(HttpConnection *connection) { Q_UNUSED(connection) }
    // The whole request is read; answer now, later or never.
    virtual void requestReceived(HttpConnection *connection) = 0;
    // The connection is going away (the peer closed it, or the request was malformed).
    virtual void connectionClosed(HttpConnection *connection) { Q_UNUSED(connection) }
};

class HttpConnection final : public QObject
{
    Q_OBJECT

public:
    HttpConnection(QTcpSocket *socket, HttpHandler *handler, QObject *parent);
    ~HttpConnection() override;

    const SimRequest &request() const { return _request; }
    QHostAddress localAddress() const;

    // The body is handed to `sink` as it arrives instead of being stored in request().body.
    void setBodySink(std::function<void(QByteArrayView)> sink);
    // Whatever the handler wants to keep with the request in flight.
    void setTag(quint64 tag) { _tag = tag; }
    quint64 tag() const { return _tag; }

    // Sends a whole answer (Content-Length added). delayMs > 0 sends it that much later.
    void respond(int status, const QByteArray &contentType, const QByteArray &body, const SimHeaders &headers = {},
        int delayMs = 0);

    // Streams a generated body. announcedLength >= 0 writes Content-Length; sendLength < 0
    // streams until the peer goes away; sendLength < announcedLength cuts the body short and
    // closes. Without an announced length the connection closes at the end of the body.
    // `done` is called with the bytes sent when the body is over or the peer went away.
    using Producer = std::function<QByteArray(qint64 offset, qint64 maxBytes)>;
    void stream(int status, const SimHeaders &headers, qint64 announcedLength, qint64 sendLength, qint64 bytesPerSecond,
        Producer producer, std::function<void(qint64)> done = {});

    bool answered() const { return _answered; }

    static QByteArray reasonPhrase(int status);

private:
    enum class State { Idle, Head, Body, ChunkSize, ChunkData, ChunkDataEnd, Trailer, Waiting, Closing };

    void onReadyRead();
    void onBytesWritten();
    void onDisconnected();
    void process();
    bool parseHead(const QByteArray &head);
    void consumeBody(QByteArrayView data);
    void finishRequest();
    void writeHead(int status, const SimHeaders &headers, qint64 contentLength, bool close);
    void pump();
    void endStream();
    void afterAnswer(bool close);
    void fail(int status);

    QTcpSocket *_socket;
    HttpHandler *_handler;
    State _state = State::Idle;
    QByteArray _in;
    QByteArray _scratch;
    SimRequest _request;
    qint64 _remaining = 0;
    bool _keepAlive = true;
    bool _answered = false;
    bool _closedReported = false;
    quint64 _tag = 0;
    std::function<void(QByteArrayView)> _sink;

    // Streaming answer.
    Producer _producer;
    std::function<void(qint64)> _done;
    qint64 _streamSent = 0;
    qint64 _streamLength = -1;
    qint64 _bytesPerSecond = 0;
    bool _streamCloses = false;
    bool _streaming = false;
    QElapsedTimer _streamClock;
    QTimer *_throttle = nullptr;
};

// Listens on one loopback address and port; one HttpConnection per accepted socket.
class HttpServer final : public QObject
{
    Q_OBJECT

public:
    HttpServer(HttpHandler *handler, QObject *parent);

    // False (errorString set) when `address` is outside 127.0.0.0/8 or cannot be bound.
    bool listen(const QHostAddress &address, quint16 port);
    void close();
    bool isListening() const;
    quint16 port() const;
    QString errorString() const { return _error; }

private:
    void onNewConnection();

    QTcpServer _server;
    HttpHandler *_handler;
    QString _error;
};

bool isLoopbackV4(const QHostAddress &address);
