#pragma once

#include <QUrl>

// Base URL of the maker's web service: the build-time value, overridden by the environment
// variable BEXA_SERVICE_URL or, for the CLI, by --service-url (setServiceBaseUrl).
namespace ServiceUrl {

QUrl base();
void setBase(const QUrl &url);
// base() with `path` (starting with "/") appended.
QUrl resolve(const QString &path);

} // namespace ServiceUrl
