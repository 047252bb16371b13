#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

using FixtureHeaders = QList<QPair<QByteArray, QByteArray>>;

struct FixtureRequest {
    QByteArray method;
    QByteArray target; // path and query exactly as sent
    FixtureHeaders headers;
    int port = 0;

    QByteArray path() const { return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')); }
};

// One answer, possibly misbehaving on purpose.
struct FixtureResponse {
    int status = 200;
    FixtureHeaders headers;
    QByteArray body;
    bool announceLength = true; // false: no Content-Length, the body ends with the connection
    qint64 cutAfter = -1; // >= 0: close the connection after that many body bytes
    bool chunked = false; // chunked framing (no Content-Length); cut short, no last chunk
    int chunkSize = 0; // > 0: send the body in pieces of this size...
    int chunkDelayMs = 0; // ...this far apart
    bool hold = false; // wait for release() before answering
};

// A tiny HTTP/1.1 server on 127.0.0.1 (one or more ports): every request is answered by
// `handler` and the connection closed. Records what it saw and how many answers were in
// flight at once.
class HttpFixture final : public QObject
{
    Q_OBJECT

public:
    explicit HttpFixture(int ports = 1);

    QUrl url(const QString &pathAndQuery, int portIndex = 0) const;
    int port(int portIndex = 0) const;

    std::function<FixtureResponse(const FixtureRequest &)> handler;
    QList<FixtureRequest> requests;
    int inFlight = 0;
    int peakInFlight = 0;

    int heldCount() const { return int(_held.size()); }
    // Answers up to `count` held requests (all when negative), oldest first.
    void release(int count = -1);
    // Targets of the requests received so far, in arrival order.
    QList<QByteArray> targets() const;

private:
    void onConnection(QTcpServer *server);
    void onData(QTcpSocket *socket, int port);
    void answer(QPointer<QTcpSocket> socket, const FixtureResponse &response);
    void finish(QTcpSocket *socket);

    std::vector<std::unique_ptr<QTcpServer>> _servers;
    std::deque<std::pair<QPointer<QTcpSocket>, FixtureResponse>> _held;
};
