#include "sim_service.h"

#include <QJsonDocument>
#include <QLocale>
#include <QTimeZone>

namespace
{

const QByteArray kJson = "application/json";
const QString kHttpDateFormat = QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'");

void respondWith(HttpConnection *connection, const SimResponse &response)
{
    connection->respond(response.status, response.contentType, response.body, response.headers, response.delayMs);
}

} // namespace

QByteArray httpDate(const QDateTime &time)
{
    return QLocale::c().toString(time.toUTC(), kHttpDateFormat).toLatin1();
}

QDateTime parseHttpDate(const QByteArray &text)
{
    QDateTime time = QLocale::c().toDateTime(QString::fromLatin1(text.trimmed()), kHttpDateFormat);
    if (!time.isValid())
        return {};
    time.setTimeZone(QTimeZone::utc());
    return time;
}

SimService::SimService(SimulatorState *state, QObject *parent)
    : QObject(parent)
    , _state(state)
    , _server(this, this)
{
}

bool SimService::start(const QHostAddress &address, quint16 port)
{
    if (!_server.listen(address, port)) {
        _state->error = _server.errorString();
        return false;
    }
    _address = address;
    return true;
}

QUrl SimService::url() const
{
    QUrl url;
    url.setScheme(u"http"_qs);
    url.setHost(_address.toString());
    url.setPort(_server.port());
    return url;
}

void SimService::requestReceived(HttpConnection *connection)
{
    const SimRequest &request = connection->request();
    const QByteArray &path = request.path;
    ++_state->requestCount;

    if (path == "/_sim/stats" && request.method == "GET") {
        connection->respond(200, kJson, QJsonDocument(_state->q->stats()).toJson(QJsonDocument::Compact));
        return;
    }
    if (path == "/_sim/reset" && request.method == "POST") {
        _state->q->resetCounters();
        connection->respond(200, kJson, R"({"ok":true})");
        return;
    }

    _state->recordRequest(_state->serviceRequests, request);
    if (path == "/updater/btcdev.php" && request.method == "GET")
        answerCatalogue(connection);
    else if (path == "/updater/version.php" && request.method == "GET")
        respondWith(connection, _state->versionResponse);
    else if (path.startsWith("/firmware/") && (request.method == "GET" || request.method == "HEAD"))
        answerFirmware(connection);
    else
        connection->respond(404, "text/html", "<html><body>Not Found</body></html>\n");
}

void SimService::answerCatalogue(HttpConnection *connection)
{
    SimCatalogueKey key;
    for (const auto &[name, value] : decodeQuery(connection->request().query)) {
        if (name == u"minerName")
            key.minerName = value;
        else if (name == u"platform")
            key.platform = value;
        else if (name == u"installationType")
            key.installationType = value;
    }
    if (const auto fixed = _state->catalogueResponses.constFind(key); fixed != _state->catalogueResponses.constEnd()) {
        respondWith(connection, *fixed);
        return;
    }
    if (_state->catalogueResponseForAll) {
        respondWith(connection, *_state->catalogueResponseForAll);
        return;
    }
    const QJsonArray updates = _state->catalogues.contains(key)
        ? _state->catalogues.value(key)
        : _state->q->defaultCatalogue(key.minerName, key.platform, key.installationType);
    connection->respond(200, kJson, QJsonDocument(updates).toJson(QJsonDocument::Compact), {}, _state->catalogueDelayMs);
}

void SimService::answerFirmware(HttpConnection *connection)
{
    const SimRequest &request = connection->request();
    const QString path = QString::fromUtf8(request.path);
    ++_state->downloads[path];

    const SimFirmwareFile file = _state->firmwareFiles.value(path, _state->defaultFirmwareFile);

    if (file.status != 200) {
        connection->respond(
            file.status, "text/html", "<html><body>" + HttpConnection::reasonPhrase(file.status) + "</body></html>\n");
        return;
    }

    SimHeaders headers;
    if (!file.cacheControl.isEmpty())
        headers.append({ "Cache-Control", file.cacheControl });
    if (!file.etag.isEmpty())
        headers.append({ "ETag", file.etag });
    if (file.lastModified.isValid())
        headers.append({ "Last-Modified", httpDate(file.lastModified) });

    bool notModified = false;
    const QByteArray ifNoneMatch = request.header("If-None-Match");
    if (!ifNoneMatch.isNull()) {
        notModified = !file.etag.isEmpty() && (ifNoneMatch.trimmed() == "*" || ifNoneMatch.contains(file.etag));
    } else if (file.lastModified.isValid()) {
        const QDateTime since = parseHttpDate(request.header("If-Modified-Since"));
        notModified = since.isValid() && file.lastModified.toSecsSinceEpoch() <= since.toSecsSinceEpoch();
    }
    if (notModified) {
        connection->respond(304, {}, {}, headers);
        return;
    }

    headers.prepend({ "Content-Type", "application/octet-stream" });
    const qint64 sendLength = file.truncateAfter >= 0 ? std::min(file.truncateAfter, file.size) : file.size;
    MinerSimulator *q = _state->q;
    connection->stream(200, headers, file.announceLength ? file.size : -1, sendLength, file.bytesPerSecond,
        &firmwareChunk, [q, path](qint64 sent) { Q_EMIT q->downloadFinished(path, sent); });
}
