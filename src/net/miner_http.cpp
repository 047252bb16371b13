/*
 * Sends GET requests through one shared manager and sorts how each one ended into a Response. A
 * caller builds a request with request() or requestWithoutRedirects(), then awaits get(), which
 * runs a deadline and an optional size check beside the transfer. Both stop it by aborting the
 * reply and leave a flag in the coroutine frame, and the flags are read before the reply's own
 * error. The other functions look up headers or flatten them into a map.
 */
#include "net/miner_http.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>

#include <QCoroNetworkReply>
#include <QCoroSignal>

#include <memory>

namespace MinerHttp
{

// The QPointer turns null when the application deletes the manager, so a later call under a new
// application object builds a fresh one instead of returning a dangling reference. The manager
// belongs to the thread of the first call and must be used from there.
QNetworkAccessManager &network()
{
    // Parented to the application so it goes before the event loop's objects do.
    static QPointer<QNetworkAccessManager> nam;
    if (!nam)
        nam = new QNetworkAccessManager(QCoreApplication::instance());
    return *nam;
}

QNetworkRequest request(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, 0);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setTransferTimeout(0); // our own limit covers the whole exchange, not idle time
    return request;
}

// Starts from request() so both kinds share their settings, and overrides just the redirect
// policy. With the manual policy a 302 finishes the reply and is reported with its own status and
// headers.
QNetworkRequest requestWithoutRedirects(const QUrl &url)
{
    QNetworkRequest sending = request(url);
    sending.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return sending;
}

QByteArray header(const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &name)
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QByteArray Response::header(const QByteArray &name) const
{
    return MinerHttp::header(headers, name);
}

QCoro::Task<Response> get(QNetworkRequest request, std::chrono::milliseconds limit, qint64 maxBody)
{
    // Freed with deleteLater because the coroutine usually resumes inside the reply's own finished
    // signal, where deleting the sender at once would be unsafe.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
        network().get(request), [](QNetworkReply *r) { r->deleteLater(); });
    Response response;
    // abort() finishes the reply with a cancellation error whoever calls it; these flags tell the
    // two causes apart.
    bool timedOut = false;
    bool tooLarge = false;

    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, reply.get(), [&timedOut, r = reply.get()] {
        timedOut = true;
        r->abort();
    });
    deadline.start(limit);
    if (maxBody >= 0) {
        // An answer that announces more than the bound is refused before its body arrives.
        const auto checkSize = [&tooLarge, maxBody, r = reply.get()] {
            // Nothing is read before the end, so bytesAvailable() is the whole body received so
            // far. It covers answers that announce no length, such as chunked ones.
            const QVariant announced = r->header(QNetworkRequest::ContentLengthHeader);
            if (r->bytesAvailable() > maxBody || (announced.isValid() && announced.toLongLong() > maxBody)) {
                tooLarge = true;
                r->abort();
            }
        };
        QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), checkSize);
        QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), checkSize);
    }

    // A reply that has already finished will not emit the signal again, and waiting for it would
    // hang.
    if (!reply->isFinished())
        co_await qCoro(reply.get(), &QNetworkReply::finished);
    deadline.stop();

    response.error = reply->error();
    response.errorText = reply->errorString();
    response.finalUrl = reply->url();
    // An HTTP error status is still an answer: a 404 sets ContentNotFoundError (203), outside the
    // connection range, and ends as Answered with status 404. A connection closed halfway through
    // the body gives RemoteHostClosedError (2) and ends as Failed, even with status 200.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (timedOut) {
        response.outcome = Response::Outcome::TimedOut;
        response.errorText = QStringLiteral("No answer within %1 ms").arg(limit.count());
    } else if (tooLarge) {
        response.outcome = Response::Outcome::TooLarge;
        response.errorText = QStringLiteral("Answer larger than %1 bytes").arg(maxBody);
    } else if (!status.isValid()
        || (reply->error() != QNetworkReply::NoError && reply->error() >= QNetworkReply::ConnectionRefusedError
            && reply->error() < QNetworkReply::ProxyConnectionRefusedError)) {
        // Connection-level errors (1-99) mean the answer did not arrive whole, even when
        // its status line did.
        response.outcome = Response::Outcome::Failed;
    } else {
        response.outcome = Response::Outcome::Answered;
        response.status = status.toInt();
        response.headers = reply->rawHeaderPairs();
        response.body = reply->readAll();
        // Last check on what was really read: with a bound of 1000, a body of 1000 bytes passes
        // and one of 1001 is dropped.
        if (maxBody >= 0 && response.body.size() > maxBody) {
            response.outcome = Response::Outcome::TooLarge;
            response.errorText = QStringLiteral("Answer larger than %1 bytes").arg(maxBody);
            response.body.clear();
        }
    }
    // The reply is deleted later; nothing it emits from now on may reach this frame.
    QObject::disconnect(reply.get(), &QNetworkReply::readyRead, nullptr, nullptr);
    QObject::disconnect(reply.get(), &QNetworkReply::metaDataChanged, nullptr, nullptr);
    co_return response;
}

HeaderMap headerMap(const QList<QPair<QByteArray, QByteArray>> &headers)
{
    HeaderMap map;
    for (const auto &[name, value] : headers) {
        // Latin-1 maps each byte to one character, so no header byte is lost or rejected. Two
        // headers "X-A: 1" and "x-a: 2" become "x-a" with "1, 2".
        const QString key = QString::fromLatin1(name).toLower();
        const QString text = QString::fromLatin1(value);
        auto found = map.find(key);
        if (found == map.end())
            map.insert(key, text);
        else
            *found += QStringLiteral(", ") + text;
    }
    return map;
}

// Holds the headers set on the request itself, not those the manager adds while sending, such as
// Host.
HeaderMap requestHeaderMap(const QNetworkRequest &request)
{
    QList<QPair<QByteArray, QByteArray>> pairs;
    for (const QByteArray &name : request.rawHeaderList())
        pairs.append({ name, request.rawHeader(name) });
    return headerMap(pairs);
}

} // namespace MinerHttp
