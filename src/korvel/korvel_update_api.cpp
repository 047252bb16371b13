#include "korvel/korvel_update_api.h"

#include "base/bexa_exception.h"
#include "net/http_text.h"
#include "net/service_url.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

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

// Errors below this code mean no usable HTTP answer (connection, TLS, proxy); codes from it
// on are statuses the server did send.
bool isTransportFailure(QNetworkReply::NetworkError error)
{
    using E = QNetworkReply::NetworkError;
    if (error == E::NoError)
        return false;
    const int code = int(error);
    const bool httpStatus = (code >= int(E::ContentAccessDenied) && code <= int(E::UnknownContentError))
        || (code >= int(E::InternalServerError) && code <= int(E::UnknownServerError));
    return !httpStatus;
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

QCoro::Task<QList<KorvelUpdate>> KorvelUpdateAPI::getAvailableUpdates(
    QString minerName, QString platform, QString installationType)
{
    const QUrl url = requestUrl(minerName, platform, installationType);
    QNetworkRequest request(url);
    request.setMaximumRedirectsAllowed(maxRedirects);

    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
        co_await networkAccessManager().get(request), [](QNetworkReply *r) { r->deleteLater(); });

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

    const QString body = HttpText::decode(reply->readAll(), reply->rawHeader("Content-Type"));
    const QJsonValue json = HttpText::parseJson(body);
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
