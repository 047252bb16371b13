#pragma once

#include "eventlog/event_log.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>

class QNetworkAccessManager;

// HTTP with the miners' web interfaces: one process-wide QNetworkAccessManager, requests
// that keep no connection cached after their reply (a scan would otherwise hold one socket
// per host probed), at most 5 redirects, a time limit over the whole exchange and a bound
// on the body read.
namespace MinerHttp
{

QNetworkAccessManager &network();

// A request for a miner: no headers of ours, no cached connection afterwards, redirects
// followed (at most 5).
QNetworkRequest request(const QUrl &url);

// The same for a request that carries a secret or a file (the unlock with the farm's password,
// the upload with the token and the firmware): a redirect is never followed, so what it
// carries reaches the miner it was meant for and no other (any answer on a shared LAN may be
// forged), and a POST is never turned into a GET. The 3xx answer comes back as it is.
QNetworkRequest requestWithoutRedirects(const QUrl &url);

struct Response {
    enum class Outcome {
        Answered, // status, headers and the whole body arrived
        TimedOut, // the time limit passed first
        TooLarge, // the body passed the bound; reading stopped
        Failed, // no answer: refused, reset, protocol error...
    };
    Outcome outcome = Outcome::Failed;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText; // the client's description of the failure
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QUrl finalUrl; // after redirects
    bool localShortage = false; // this process ran out of sockets, descriptors or ports

    bool answered() const { return outcome == Outcome::Answered; }
    QByteArray header(const QByteArray &name) const; // case-insensitive, first of that name
    // Out of sockets, descriptors, buffers or ports here, not a fault of the host.
    bool isLocalResourceError() const { return localShortage; }
};

// Sends `request` with GET and waits for the whole answer, at most `limit` (counted from
// this call: callers that queue requests call it when the request's turn has come). A body
// longer than `maxBody` bytes (negative: unbounded) stops the transfer.
QCoro::Task<Response> get(QNetworkRequest request, std::chrono::milliseconds limit, qint64 maxBody = -1);

// The first header of that name (case-insensitive), or a null array.
QByteArray header(const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &name);

// Headers as the event log keeps them: names in lower case, repeated names joined by ", ".
HeaderMap headerMap(const QList<QPair<QByteArray, QByteArray>> &headers);
HeaderMap requestHeaderMap(const QNetworkRequest &request);

} // namespace MinerHttp
