#pragma once

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <optional>

class EventLog;
class QNetworkAccessManager;

// The check for a newer build of this application: asks the maker's web service for the
// current version and decides which dialog, if any, the window should open.
namespace AppVersionCheck
{

// The dialog a finished check asks for.
enum class Prompt { None, UpdateAvailable, NoUpdate };

struct Result {
    std::optional<QString> latestVersion; // set when the service answered 200 with a version text
    Prompt prompt = Prompt::None;
};

// <service base>/updater/version.php and <service base>/files/tools/bexa_mac.zip.
QUrl versionUrl();
QUrl downloadUrl();

// GETs `url` and records "Response code: …" and "Response body: …" in `log`. Returns the
// "version" text of a 200 answer, nothing for any other status. Throws when there is no
// answer, when the body does not decode in its charset, or when a 200 body is not a JSON
// object with a text member "version"; what() describes the failure.
QCoro::Task<std::optional<QString>> fetchLatestVersion(QNetworkAccessManager &nam, QUrl url, EventLog &log);

// The "version" text of a decoded 200 answer; throws when the body is not JSON, not an
// object, or has no text member "version".
QString versionFromAnswer(const QString &body);

// Any difference from this build's version (plain text comparison) offers the update; an
// equal version is only confirmed when the user asked for the check.
Prompt promptFor(const std::optional<QString> &latestVersion, const QString &appVersion, bool showNoUpdateNotification);

// The whole check; never throws. A failure becomes the error record
// "Error checking for updates: " + its description, and no prompt.
QCoro::Task<Result> run(QNetworkAccessManager &nam, QString appVersion, bool showNoUpdateNotification, EventLog &log);

} // namespace AppVersionCheck
