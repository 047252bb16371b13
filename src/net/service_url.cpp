/*
 * Picks the service's base URL afresh on each call, from the setBase override, then the
 * environment, then the built-in default, and joins paths to it.
 */
#include "net/service_url.h"

#include <QString>

namespace {

QUrl &overridden()
{
    static QUrl url;
    return url;
}

} // namespace

namespace ServiceUrl {

QUrl base()
{
    if (!overridden().isEmpty())
        return overridden();
    const QByteArray fromEnv = qgetenv("BEXA_SERVICE_URL");
    if (!fromEnv.isEmpty())
        return QUrl(QString::fromUtf8(fromEnv));
    return QUrl(QStringLiteral(BEXA_DEFAULT_SERVICE_URL));
}

void setBase(const QUrl &url)
{
    overridden() = url;
}

QUrl resolve(const QString &path)
{
    QUrl url = base();
    QString basePath = url.path();
    // Avoids a doubled slash: /api/ with /v1 gives /api/v1.
    while (basePath.endsWith(u'/'))
        basePath.chop(1);
    url.setPath(basePath + path);
    return url;
}

} // namespace ServiceUrl
