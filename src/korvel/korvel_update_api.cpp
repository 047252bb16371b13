#include "korvel/korvel_update_api.h"

#include "base/bexa_exception.h"
#include "net/http_text.h"
#include "net/reply_errors.h"
#include "net/service_url.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QHash>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <exception>
#include <memory>
#include <stdexcept>

namespace
{

constexpr int maxRedirects = 5;

QPointer<QNetworkAccessManager> &injectedNam()
{
    static QPointer<QNetworkAccessManager> nam;
    return nam;
}

using ReplyErrors::isTransportFailure;

std::chrono::milliseconds &configuredTimeLimit()
{
    static std::chrono::milliseconds limit = KorvelUpdateAPI::defaultTimeLimit;
    return limit;
}

QString durationText(std::chrono::milliseconds limit)
{
    if (limit.count() % 1000 == 0)
        return QString::number(limit.count() / 1000) + QStringLiteral(" s");
    return QString::number(limit.count()) + QStringLiteral(" ms");
}

// The list of updates (or the failure) of one catalogue request on the wire.
struct CatalogueAnswer final : public QObject {
    Q_OBJECT

public:
    bool done = false;
    QList<KorvelUpdate> updates;
    std::exception_ptr failure;

Q_SIGNALS:
    void finished();
};

// Requests on the wire by URL; an entry leaves as soon as its answer is in.
QHash<QString, std::shared_ptr<CatalogueAnswer>> &inFlight()
{
    static QHash<QString, std::shared_ptr<CatalogueAnswer>> requests;
    return requests;
}

QCoro::Task<QList<KorvelUpdate>> fetchCatalogue(QUrl url)
{
    QNetworkReply *sent = KorvelUpdateAPI::networkAccessManager().get(KorvelUpdateAPI::request(url));
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(sent, [](QNetworkReply *r) { r->deleteLater(); });
    // One limit for the whole exchange: a service that accepts and never answers, or answers
    // a byte at a time, ends here.
    const std::chrono::milliseconds limit = KorvelUpdateAPI::timeLimit();
    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, sent, [sent, &timedOut] {
        timedOut = true;
        // From the event loop: the abort resumes this coroutine, which must not end (and
        // destroy this timer) inside the timer's own signal.
        QMetaObject::invokeMethod(sent, &QNetworkReply::abort, Qt::QueuedConnection);
    });
    deadline.start(limit);
    if (!reply->isFinished())
        co_await qCoro(sent, &QNetworkReply::finished);
    deadline.stop();
    if (timedOut) {
        throw std::runtime_error(QString(
            u'[' + url.toString(QUrl::FullyEncoded) + QStringLiteral("] no answer within ") + durationText(limit))
                                     .toStdString());
    }

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Past the redirect limit the last answer still counts as the server's status.
    const bool redirectStopped = reply->error() == QNetworkReply::TooManyRedirectsError
        || reply->error() == QNetworkReply::InsecureRedirectError;
    if (!status.isValid() || (isTransportFailure(reply->error()) && !redirectStopped))
        throw std::runtime_error(reply->errorString().toStdString());
    if (status.toInt() != 200) {
        throw BexaException(u'[' + url.toString(QUrl::FullyEncoded) + QStringLiteral("] server returned ")
            + QString::number(status.toInt()));
    }

    co_return KorvelUpdateAPI::parseAnswer(reply->readAll(), reply->rawHeader("Content-Type"));
}

// Runs one request to its end and hands the outcome to everyone waiting for it.
QCoro::Task<> answerCatalogue(QUrl url, QString key, std::shared_ptr<CatalogueAnswer> answer)
{
    try {
        answer->updates = co_await fetchCatalogue(url);
    } catch (...) {
        answer->failure = std::current_exception();
    }
    // Later questions go to the service again: answers are as fresh as a lone request's.
    if (inFlight().value(key) == answer)
        inFlight().remove(key);
    answer->done = true;
    Q_EMIT answer->finished();
}

} // namespace

QByteArray KorvelUpdateAPI::formEncode(const QString &text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        const auto byte = quint8(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '-'
            || byte == '.' || byte == '_' || byte == '~') {
            out.append(c);
        } else if (byte == ' ') {
            out.append('+');
        } else {
            out.append('%');
            out.append(hex[byte >> 4]);
            out.append(hex[byte & 0xf]);
        }
    }
    return out;
}

QUrl KorvelUpdateAPI::requestUrl(const QString &minerName, const QString &platform, const QString &installationType)
{
    QUrl url = ServiceUrl::resolve(QStringLiteral("/updater/btcdev.php"));
    const int defaultPort = url.scheme() == u"https" ? 443 : url.scheme() == u"http" ? 80 : -1;
    if (url.port() == defaultPort)
        url.setPort(-1);

    QByteArray query;
    const auto add = [&query](const char *name, const QString &value) {
        if (!query.isEmpty())
            query.append('&');
        query.append(name);
        if (!value.isEmpty())
            query.append('=').append(formEncode(value));
    };
    add("minerName", minerName);
    add("platform", platform);
    add("installationType", installationType);
    // Already encoded: strict mode keeps every escape ("%2F", "+") exactly as written.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

QNetworkRequest KorvelUpdateAPI::request(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setMaximumRedirectsAllowed(maxRedirects);
    // Many questions to one host: HTTP/2 carries them on one connection instead of six.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    return request;
}

std::chrono::milliseconds KorvelUpdateAPI::timeLimit()
{
    return configuredTimeLimit();
}

void KorvelUpdateAPI::setTimeLimit(std::chrono::milliseconds limit)
{
    configuredTimeLimit() = std::max(std::chrono::milliseconds(1), limit);
}

QCoro::Task<QList<KorvelUpdate>> KorvelUpdateAPI::getAvailableUpdates(
    QString minerName, QString platform, QString installationType)
{
    const QUrl url = requestUrl(minerName, platform, installationType);
    const QString key = url.toString(QUrl::FullyEncoded);
    std::shared_ptr<CatalogueAnswer> answer = inFlight().value(key);
    if (!answer) {
        answer = std::make_shared<CatalogueAnswer>();
        inFlight().insert(key, answer);
        answerCatalogue(url, key, answer);
    }
    if (!answer->done)
        co_await qCoro(answer.get(), &CatalogueAnswer::finished);
    if (answer->failure)
        std::rethrow_exception(answer->failure);
    QList<KorvelUpdate> updates = answer->updates;
    updates.detach(); // this caller's own copy
    co_return updates;
}

QNetworkAccessManager &KorvelUpdateAPI::networkAccessManager()
{
    QPointer<QNetworkAccessManager> &nam = injectedNam();
    if (!nam) {
        // Owned by the application object so that it goes before Qt's network internals do.
        nam = new QNetworkAccessManager(QCoreApplication::instance());
    }
    return *nam;
}

void KorvelUpdateAPI::setNetworkAccessManager(QNetworkAccessManager *nam)
{
    injectedNam() = nam;
}

#include "korvel_update_api.moc"

QList<KorvelUpdate> KorvelUpdateAPI::parseAnswer(const QByteArray &body, const QByteArray &contentType)
{
    const QJsonValue json = HttpText::parseJson(HttpText::decode(body, contentType));
    if (!json.isArray())
        throw BexaException(QStringLiteral("Type error: the update catalogue did not answer with a JSON array"));

    QList<KorvelUpdate> updates;
    const QJsonArray array = json.toArray();
    updates.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue element = array.at(i);
        if (!element.isObject()) {
            throw BexaException(
                QStringLiteral("Type error: entry %1 of the update catalogue is not a JSON object").arg(i));
        }
        updates.append(KorvelUpdate::parse(element.toObject()));
    }
    return updates;
}
