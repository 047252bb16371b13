/*
 * Asks the service for the latest version of the application and decides which prompt that calls
 * for. run() awaits fetchLatestVersion(), which passes the body of a 200 answer to
 * versionFromAnswer(), and gives the result to promptFor(). Failures travel as exceptions up to
 * run(), which logs them and returns the result without a version.
 */
#include "net/app_version_check.h"

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "net/http_text.h"
#include "net/reply_errors.h"
#include "net/service_url.h"

#include <QCoroNetworkReply>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>
#include <stdexcept>

namespace AppVersionCheck
{

using ReplyErrors::isTransportFailure;

QUrl versionUrl()
{
    return ServiceUrl::resolve(QStringLiteral("/updater/version.php"));
}

QUrl downloadUrl()
{
    return ServiceUrl::resolve(QStringLiteral("/files/tools/bexa_mac.zip"));
}

QCoro::Task<std::optional<QString>> fetchLatestVersion(QNetworkAccessManager &nam, QUrl url, EventLog &log)
{
    // The deleter uses deleteLater(), as Qt asks for replies, and runs on every way out,
    // exceptions included.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
        co_await nam.get(QNetworkRequest(url)), [](QNetworkReply *r) { r->deleteLater(); });
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // reply->error() alone would not do, since Qt also sets it for HTTP answers such as 404. Those
    // have a status and are meant for the check below.
    if (!status.isValid() || isTransportFailure(reply->error()))
        throw std::runtime_error(reply->errorString().toStdString());

    const int statusCode = status.toInt();
    log.info(QStringLiteral("Response code: ") + QString::number(statusCode));
    const QString body = HttpText::decode(reply->readAll(), reply->rawHeader("Content-Type"));
    log.info(QStringLiteral("Response body: ") + body);
    // No version rather than an exception: promptFor() then stays silent even when
    // showNoUpdateNotification is set.
    if (statusCode != 200)
        co_return std::nullopt;

    co_return versionFromAnswer(body);
}

QString versionFromAnswer(const QString &body)
{
    const QJsonValue json = HttpText::parseJson(body);
    if (!json.isObject())
        throw BexaException(QStringLiteral("the version answer is not a JSON object"));
    const QJsonValue version = json.toObject().value(QStringLiteral("version"));
    if (!version.isString())
        throw BexaException(QStringLiteral("the version answer has no text member \"version\""));
    return version.toString();
}

Prompt promptFor(const std::optional<QString> &latestVersion, const QString &appVersion, bool showNoUpdateNotification)
{
    if (!latestVersion)
        return Prompt::None;
    // Any difference counts, not just a higher number: 2.1 offered to 2.0 and 2.0 offered to 2.1
    // both give UpdateAvailable.
    if (*latestVersion != appVersion)
        return Prompt::UpdateAvailable;
    return showNoUpdateNotification ? Prompt::NoUpdate : Prompt::None;
}

// nam and log are references used across the co_await, so both must outlive the task; appVersion
// is the coroutine's own copy.
QCoro::Task<Result> run(QNetworkAccessManager &nam, QString appVersion, bool showNoUpdateNotification, EventLog &log)
{
    Result result;
    try {
        result.latestVersion = co_await fetchLatestVersion(nam, versionUrl(), log);
    } catch (const std::exception &failure) {
        log.error(QStringLiteral("Error checking for updates: ") + QString::fromUtf8(failure.what()));
        co_return result;
    }
    result.prompt = promptFor(result.latestVersion, appVersion, showNoUpdateNotification);
    co_return result;
}

} // namespace AppVersionCheck
