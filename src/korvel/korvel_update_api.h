#pragma once

#include "korvel/korvel_update.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>

class QNetworkAccessManager;
class QNetworkRequest;

// Client of the maker's update catalogue (GET <service base>/updater/btcdev.php).
class KorvelUpdateAPI final
{
public:
    KorvelUpdateAPI() = delete;

    // The updates offered for a model, platform and installation type, in the catalogue's
    // order (nothing sorted, filtered or merged). Fails with:
    //  - std::runtime_error (the client's error text) when no HTTP answer came, or
    //    "[<request URL>] no answer within <limit>" when the whole exchange took longer than
    //    timeLimit();
    //  - BexaException "[<request URL>] server returned <status>" for any status but 200
    //    (after at most 5 redirects);
    //  - DecodeException when the body is not valid in its charset or not JSON;
    //  - BexaException when the JSON is not an array of objects or an entry's fields are
    //    not all strings (no partial list).
    // Identical questions asked while one is on the wire share that one request: each caller
    // gets its own copy of the answer (or the same failure). Nothing outlives the request.
    static QCoro::Task<QList<KorvelUpdate>> getAvailableUpdates(
        QString minerName, QString platform, QString installationType);

    // The updates of a 200 answer: the body decoded by the charset of `contentType`, a JSON
    // array of objects, each read by KorvelUpdate::parse. Throws on any other shape.
    static QList<KorvelUpdate> parseAnswer(const QByteArray &body, const QByteArray &contentType);

    // The request URL: the service base with the catalogue path and the three parameters,
    // each form-encoded (space as "+", an empty value as the bare name). A default port
    // (443 for https, 80 for http) is left out.
    static QUrl requestUrl(const QString &minerName, const QString &platform, const QString &installationType);

    // application/x-www-form-urlencoded form of one name or value: letters, digits and
    // "-._~" as they are, space as "+", every other character as %XX of its UTF-8 bytes.
    static QByteArray formEncode(const QString &text);

    // The request as sent: redirects followed (at most 5), HTTP/2 allowed.
    static QNetworkRequest request(const QUrl &url);

    // How long one catalogue exchange may take from the moment it is asked, answer included
    // (30 s unless changed; a stalled service must not hold a refresh for ever).
    static std::chrono::milliseconds timeLimit();
    static void setTimeLimit(std::chrono::milliseconds limit);
    static constexpr std::chrono::milliseconds defaultTimeLimit { 30000 };

    // The one client the catalogue shares (created on first use, owned by the application
    // object). Tests may hand in their own; nullptr goes back to the shared one.
    static QNetworkAccessManager &networkAccessManager();
    static void setNetworkAccessManager(QNetworkAccessManager *nam);
};
