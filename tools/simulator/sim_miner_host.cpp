/*
 * Plays one machine: it takes requests from its own HTTP server and answers them as the configured
 * behaviour says. headersReceived() opens an entry for an upload and routes its body into a
 * multipart parser; requestReceived() then checks reboot, silence and overrides before it picks an
 * answer method. Counters and records live in the SimulatorState behind _state, which must outlive
 * the host. An upload raises the in-progress count once and must lower it once, whether it is
 * answered, cut off or dropped with the server. Reboots are timers tied to a generation number
 * that a new setup raises.
 */
#include "sim_miner_host.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTimer>

namespace
{

const QByteArray kJson = "application/json";
const QByteArray kJsonUtf8 = "application/json; charset=utf-8";
const QByteArray kHtmlUtf8 = "text/html; charset=utf-8";
// An upload's raw body is kept up to and including this size; one byte more and none of it is
// kept.
constexpr qsizetype kStoredUpload = 1024 * 1024;

QByteArray rootPage(const SimMiner &config)
{
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>QuillonOS</title></head>"
           "<body><h1>QuillonOS</h1><p>"
        + config.model.toHtmlEscaped().toUtf8() + "</p><div id=\"app\"></div></body></html>\n";
}

// 24 random bytes, filled as 6 words of 32 bits, become 48 hex digits. Keep the size a multiple of
// 4, or the last bytes stay uninitialised.
QByteArray newToken()
{
    QByteArray raw(24, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(raw.data()), raw.size() / 4);
    return raw.toHex();
}

} // namespace

QByteArray jsonBytes(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

SimMinerHost::SimMinerHost(const SimMiner &config, SimulatorState *state, QObject *parent)
    : QObject(parent)
    , _config(config)
    , _state(state)
{
}

// Uploads still open are taken off the shared in-progress count, which lives on after this host.
SimMinerHost::~SimMinerHost()
{
    for (auto &[connection, upload] : _uploads) {
        if (!upload.ended)
            _state->uploadEnded(record());
    }
}

bool SimMinerHost::start(quint16 port)
{
    // Kept for a Refused machine too, so that reconfigure() can listen on the same port later.
    _port = port;
    if (_config.behaviour == SimBehaviour::Refused)
        return true;
    _server = new HttpServer(this, this);
    if (!_server->listen(_config.address, port)) {
        _state->error = _server->errorString();
        delete _server;
        _server = nullptr;
        return false;
    }
    // For port 0 this is the port the system picked.
    _port = _server->port();
    return true;
}

// Swaps the setup while the host runs. Open connections stay unless the machine turns to Refused,
// and their pending requests are answered by the new setup.
bool SimMinerHost::reconfigure(const SimMiner &config)
{
    const bool wasRefused = _config.behaviour == SimBehaviour::Refused;
    _config = config;
    _rebooting = false;
    // Reboot timers already running compare this number with the one they captured and then do
    // nothing.
    ++_rebootGeneration; // a reboot in progress ends with the new setup
    const bool refused = config.behaviour == SimBehaviour::Refused;
    if (refused && !wasRefused && _server) {
        // Running connections die with the server: nothing answers on this address any more.
        for (auto &[connection, upload] : _uploads) {
            if (!upload.ended)
                _state->uploadEnded(record());
        }
        // Emptied before the server goes, so that a connectionClosed() call during the deletion
        // finds no entry and cannot lower the count a second time.
        _uploads.clear();
        delete _server;
        _server = nullptr;
    } else if (!refused && wasRefused) {
        return start(_port);
    }
    return true;
}

quint32 SimMinerHost::key() const
{
    return _config.address.toIPv4Address();
}

SimHostRecord &SimMinerHost::record()
{
    return _state->records[key()];
}

// Nonzero under Slow alone; SimMiner::delayMs has no effect with another behaviour.
int SimMinerHost::answerDelay() const
{
    return _config.behaviour == SimBehaviour::Slow ? _config.delayMs : 0;
}

QJsonObject SimMinerHost::infoObject(const SimMiner &config)
{
    QJsonObject info;
    auto put = [&info](const char *key, const QString &value) {
        // Null leaves the field out, while an empty but non-null text is sent as "".
        if (!value.isNull())
            info.insert(QLatin1String(key), value);
    };
    put("model", config.model);
    put("platform", config.platform);
    put("install_type", config.installType);
    put("build_name", config.buildName);
    put("fw_version", config.fwVersion);
    QString hostname = config.hostname;
    if (hostname.isEmpty())
        hostname = u"rig-"_qs + config.address.toString().replace(u'.', u'-');
    info.insert(u"system"_qs,
        QJsonObject {
            { u"network_status"_qs, QJsonObject { { u"hostname"_qs, hostname } } }, { u"uptime"_qs, 86400 } });
    return info;
}

// Runs before the body is read. The request count rises here, so a request whose body breaks off
// is counted although requestReceived() never records it.
void SimMinerHost::headersReceived(HttpConnection *connection)
{
    ++_state->requestCount;
    const SimRequest &request = connection->request();
    if (request.method != "POST" || request.path != "/api/v1/firmware/update")
        return;

    // Uploads are counted from their first byte to their answer, and never held whole.
    SimHostRecord &rec = record();
    _state->uploadStarted(rec);
    ++rec.uploads;
    Upload &upload = _uploads[connection];
    // Starts from a blank entry in case an earlier upload on this connection left one behind.
    upload = Upload();
    upload.upload.headers = request.headers;
    upload.upload.authorization = request.header("Authorization");
    upload.upload.boundary = MultipartParser::boundaryOf(request.header("Content-Type"));
    bool ok = false;
    const qint64 length = request.header("Content-Length").trimmed().toLongLong(&ok);
    // A missing or non-numeric length is recorded as -1.
    upload.upload.contentLength = ok ? length : -1;
    upload.parser = std::make_unique<MultipartParser>(upload.upload.boundary);
    // Lets lastUpload show the headers while the body is still on its way. If the body breaks off,
    // this early copy is what remains.
    rec.lastUpload = upload.upload;
    // The entry is looked up for each piece and must exist until the body ends, because [] would
    // otherwise create one without a parser.
    connection->setBodySink([this, connection](QByteArrayView data) {
        Upload &current = _uploads[connection];
        current.upload.bodySize += data.size();
        _state->uploadBytes += data.size();
        // With pieces of 600 KiB the first is stored; the second brings the total to 1200 KiB,
        // above the limit, and empties the copy. Later pieces keep it empty.
        if (current.upload.bodySize <= kStoredUpload)
            current.upload.body.append(data);
        else
            current.upload.body.clear();
        current.parser->feed(data);
    });
}

void SimMinerHost::requestReceived(HttpConnection *connection)
{
    const SimRequest &request = connection->request();
    _state->recordRequest(record().requests, request);
    Q_EMIT _state->q->requestReceived(_config.address, request);

    const bool upload = _uploads.count(connection) > 0;
    // Comes before silence and overrides: a machine that is down answers 503 on every path. An
    // upload caught here ends as unanswered, so it neither counts as completed nor emits
    // uploadFinished.
    if (_rebooting) {
        if (upload)
            endUpload(connection, false);
        connection->respond(503, kJson, R"({"error":"rebooting"})");
        return;
    }
    if (_config.behaviour == SimBehaviour::Silent) {
        // The upload is recorded in full but its entry stays, so it counts as in progress until
        // the connection closes.
        if (upload) {
            Upload &u = _uploads[connection];
            u.parser->finish();
            u.upload.parts = u.parser->parts();
            u.upload.error = u.parser->error();
            record().lastUpload = u.upload;
        }
        return;
    }

    const auto override = _config.overrides.constFind(request.path);
    if (override != _config.overrides.constEnd()) {
        // An overridden upload still goes through answerUpload(), which keeps the counters, the
        // record and a reboot working.
        if (upload) {
            answerUpload(connection);
            return;
        }
        // The delays add up: Slow with 6000 ms and an override with 500 ms answer after 6500 ms.
        answerWith(connection, *override, answerDelay() + override->delayMs);
        return;
    }

    const QByteArray &path = request.path;
    const QByteArray &method = request.method;
    const bool get = method == "GET" || method == "HEAD";
    if (path == "/" && get)
        answerRoot(connection);
    else if (path == "/api/v1/info" && get)
        answerInfo(connection);
    else if (path == "/api/v1/unlock" && method == "POST")
        answerUnlock(connection);
    else if (upload)
        answerUpload(connection);
    else if (path == "/" || path == "/api/v1/info" || path == "/api/v1/unlock" || path == "/api/v1/firmware/update")
        connection->respond(405, kJson, R"({"error":"method not allowed"})", {}, answerDelay());
    else
        connection->respond(404, kJson, R"({"error":"not found"})", {}, answerDelay());
}

void SimMinerHost::answerRoot(HttpConnection *connection)
{
    // Zero in every named case below, since Slow takes the default branch.
    const int delay = answerDelay();
    switch (_config.behaviour) {
    case SimBehaviour::OtherPage:
        connection->respond(200, kHtmlUtf8,
            "<!DOCTYPE html>\n<html><head><title>Device login</title></head>"
            "<body><p>powered by quillonos-compatible tools</p></body></html>\n",
            {}, delay);
        return;
    case SimBehaviour::NotFoundNamed:
        connection->respond(
            404, kHtmlUtf8, "<html><body><h1>404 Not Found</h1><p>QuillonOS</p></body></html>\n", {}, delay);
        return;
    case SimBehaviour::RootLatin1:
        // A \x escape swallows all hex digits after it, so the letter that follows each one here
        // must not be a to f or a digit.
        connection->respond(200, "text/html",
            "<html><body><h1>QuillonOS</h1><p>Syst\xE8me pr\xEAt \xE0 l'emploi</p></body></html>\n", {}, delay);
        return;
    case SimBehaviour::RootBadUtf8:
        // FF and FE never occur in UTF-8, and C3 opens a two-byte sequence that the "<" after it
        // breaks.
        connection->respond(
            200, kHtmlUtf8, "<html><body><h1>QuillonOS</h1><p>\xFF\xFE\xC3</p></body></html>\n", {}, delay);
        return;
    case SimBehaviour::EndlessBody: {
        const QByteArray page = rootPage(_config);
        const QByteArray filler = QByteArray(1023, 'x') + '\n';
        // The two -1 values leave the length unannounced and the body without an end. The callback
        // builds each chunk from its offset alone and keeps no state between calls.
        connection->stream(
            200, { { "Content-Type", kHtmlUtf8 } }, -1, -1, 0, [page, filler](qint64 offset, qint64 maxBytes) {
                QByteArray out;
                out.reserve(maxBytes);
                while (out.size() < maxBytes) {
                    // After a page of 200 bytes, offset 1300 lies 1100 bytes into the filler, and
                    // 1100 % 1024 = 76 is where the copy resumes.
                    const qint64 at = offset + out.size();
                    if (at < page.size())
                        out.append(page.mid(at));
                    else
                        out.append(filler.mid((at - page.size()) % filler.size()));
                }
                // The last append may overshoot, and the chunk must not exceed maxBytes.
                out.truncate(maxBytes);
                return out;
            });
        return;
    }
    default:
        connection->respond(200, kHtmlUtf8, rootPage(_config), {}, delay);
        return;
    }
}

void SimMinerHost::answerInfo(HttpConnection *connection)
{
    const int delay = answerDelay();
    QJsonObject info = infoObject(_config);
    switch (_config.behaviour) {
    case SimBehaviour::Info500:
        connection->respond(500, kJson, R"({"error":"internal error"})", {}, delay);
        return;
    case SimBehaviour::InfoNoSystem:
        connection->respond(200, kJson, jsonBytes({ { u"model"_qs, _config.model } }), {}, delay);
        return;
    case SimBehaviour::InfoWrongTypes:
        info.insert(u"model"_qs, 19);
        connection->respond(200, kJson, jsonBytes(info), {}, delay);
        return;
    case SimBehaviour::InfoUtf8:
        // Replaces the whole system object, so uptime is gone from this answer too.
        info.insert(
            u"system"_qs, QJsonObject { { u"network_status"_qs, QJsonObject { { u"hostname"_qs, u"rig-Ä-ж"_qs } } } });
        connection->respond(200, kJsonUtf8, jsonBytes(info), {}, delay);
        return;
    case SimBehaviour::InfoLatin1:
        info.insert(
            u"system"_qs, QJsonObject { { u"network_status"_qs, QJsonObject { { u"hostname"_qs, u"rig-Ä"_qs } } } });
        // The JSON writer emits UTF-8, so the text is decoded and encoded again: Ä turns from C3
        // 84 into the single byte C4. Configured texts outside Latin-1 do not survive this.
        connection->respond(200, kJson, QString::fromUtf8(jsonBytes(info)).toLatin1(), {}, delay);
        return;
    case SimBehaviour::InfoBadUtf8: {
        info.insert(
            u"system"_qs, QJsonObject { { u"network_status"_qs, QJsonObject { { u"hostname"_qs, u"rig-@@"_qs } } } });
        QByteArray body = jsonBytes(info);
        // The bad bytes go in after serialisation because a QString cannot carry them into the
        // JSON. Every "@@" in the body is replaced, also one in a configured field.
        body.replace("@@", "\xFF\xFE");
        connection->respond(200, kJsonUtf8, body, {}, delay);
        return;
    }
    case SimBehaviour::InfoHuge: {
        const qint64 size = qint64(50) * 1024 * 1024;
        // The size ends the stream but is not announced. The body is one "[" followed by spaces,
        // so the JSON never becomes complete.
        connection->stream(200, { { "Content-Type", kJsonUtf8 } }, -1, size, 0, [](qint64 offset, qint64 maxBytes) {
            QByteArray out(maxBytes, ' ');
            if (offset == 0 && maxBytes > 0)
                out[0] = '[';
            return out;
        });
        return;
    }
    default:
        connection->respond(200, kJsonUtf8, jsonBytes(info), {}, delay);
        return;
    }
}

void SimMinerHost::answerUnlock(HttpConnection *connection)
{
    SimHostRecord &rec = record();
    // Counted before any check, so refused and malformed requests are included.
    ++rec.unlocks;
    const int delay = answerDelay();
    // Decided before the body is parsed, so even malformed JSON gets 403 here.
    if (_config.behaviour == SimBehaviour::WrongPassword) {
        connection->respond(403, kJson, R"({"error":"wrong password"})", {}, delay);
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(connection->request().body);
    const QJsonValue pw = document.object().value(u"pw"_qs);
    if (!document.isObject() || !pw.isString()) {
        connection->respond(400, kJson, R"({"error":"bad request"})", {}, delay);
        return;
    }
    if (pw.toString() != _config.password) {
        connection->respond(403, kJson, R"({"error":"wrong password"})", {}, delay);
        return;
    }
    if (_config.behaviour == SimBehaviour::UnlockNoToken) {
        connection->respond(200, kJson, R"({"ok":true})", {}, delay);
        return;
    }
    const QByteArray token = newToken();
    // Only an unlock that gets as far as a token uses up the first turn; a wrong password before
    // it does not.
    const bool firstUnlock = !_unlockedOnce;
    _unlockedOnce = true;
    // The machine restarts once this answer is out: every token issued so far is gone.
    if (_config.behaviour == SimBehaviour::RebootAfterUnlock && firstUnlock)
        rec.tokens.clear();
    // A refused token is handed out but never known to the upload, which then answers 401.
    const bool unknown = _config.behaviour == SimBehaviour::RefuseTokens
        || ((_config.behaviour == SimBehaviour::FirstToken401 || _config.behaviour == SimBehaviour::RebootAfterUnlock)
            && firstUnlock);
    // Under FirstToken401 and RebootAfterUnlock the first token leads to 401 at the upload, and
    // the one from a second unlock is accepted.
    if (!unknown)
        rec.tokens.insert(token);
    connection->respond(200, kJson, R"({"token":")" + token + R"("})", {}, delay);
}

// Closes the parser, settles the answer and sends it, at once or after the delay. The checks run
// in order: an override wins without any token, then comes the token, then the form with its
// "file" part, and only a sound upload reaches the behaviour's own answer.
void SimMinerHost::answerUpload(HttpConnection *connection)
{
    Upload &u = _uploads[connection];
    u.parser->finish();
    u.upload.parts = u.parser->parts();
    u.upload.error = u.parser->error();
    if (u.upload.bodySize > kStoredUpload)
        u.upload.body.clear();

    SimHostRecord &rec = record();
    int status = 200;
    QByteArray body = R"({"after":3})";
    const QByteArray authorization = u.upload.authorization;
    const bool fileSent = std::any_of(
        u.upload.parts.cbegin(), u.upload.parts.cend(), [](const SimPart &part) { return part.name == "file"; });
    const auto override = _config.overrides.constFind(connection->request().path);
    if (override != _config.overrides.constEnd()) {
        status = override->status;
        body = override->body;
    } else if (!authorization.startsWith("Bearer ") || !rec.tokens.contains(authorization.mid(7))) {
        status = 401;
        body = R"({"error":"unauthorized"})";
    } else if (u.upload.boundary.isEmpty() || !u.upload.error.isEmpty() || !fileSent) {
        status = 400;
        body = R"({"error":"bad upload"})";
    } else if (_config.behaviour == SimBehaviour::Upload500) {
        status = 500;
        body = R"({"error":"flash failed"})";
    } else if (_config.behaviour == SimBehaviour::UploadAfter2) {
        body = R"({"after":2})";
    } else if (_config.behaviour == SimBehaviour::UploadAfterFloat) {
        body = R"({"after":3.0})";
    } else if (_config.behaviour == SimBehaviour::UploadAfterString) {
        body = R"({"after":"3"})";
    }
    u.upload.status = status;
    // Stored before the answer goes out, so lastUpload may already show a status that is still
    // waiting for its delay.
    rec.lastUpload = u.upload;

    const int delay
        = answerDelay() + _config.uploadDelayMs + (override != _config.overrides.constEnd() ? override->delayMs : 0);
    SimResponse answer;
    // Keeps the override's content type, extra headers and rate.
    if (override != _config.overrides.constEnd())
        answer = *override;
    answer.status = status;
    answer.body = body;
    // Passes 0 because the delay, the override's included, has been waited out by then. The upload
    // is ended before the reboot starts, so going down affects later requests only.
    auto send = [this, connection, status, answer] {
        answerWith(connection, answer, 0);
        endUpload(connection, true);
        if (status == 200)
            startReboot();
    };
    if (delay > 0)
        QTimer::singleShot(delay, connection, send);
    else
        send();
}

// Waits for delayMs, not response.delayMs; callers have already added that one where it applies. A
// rate above 0 streams the body with its length announced.
void SimMinerHost::answerWith(HttpConnection *connection, const SimResponse &response, int delayMs)
{
    if (response.bytesPerSecond <= 0) {
        connection->respond(response.status, response.contentType, response.body, response.headers, delayMs);
        return;
    }
    const auto trickle = [connection, response] {
        SimHeaders headers;
        if (!response.contentType.isEmpty())
            headers.append({ "Content-Type", response.contentType });
        headers += response.headers;
        const QByteArray body = response.body;
        connection->stream(response.status, headers, body.size(), body.size(), response.bytesPerSecond,
            [body](qint64 offset, qint64 maxBytes) { return body.mid(offset, maxBytes); });
    };
    if (delayMs > 0)
        QTimer::singleShot(delayMs, connection, trickle);
    else
        trickle();
}

// With a rebootDelayMs of 300 and a rebootMs of 1000, the machine answers normally for 300 ms
// after the upload's answer, sends 503 until 1300 ms, and then reports its version again.
void SimMinerHost::startReboot()
{
    const SimBehaviour behaviour = _config.behaviour;
    if (behaviour != SimBehaviour::RebootNewVersion && behaviour != SimBehaviour::RebootOldVersion
        && behaviour != SimBehaviour::NeverBack)
        return;
    const auto goDown = [this, behaviour] {
        _rebooting = true;
        // No timer is set, so only reconfigure() brings the machine back.
        if (behaviour == SimBehaviour::NeverBack)
            return;
        // The generation is captured when the machine goes down; a setup applied meanwhile must
        // not have its version overwritten by this timer.
        QTimer::singleShot(std::max(0, _config.rebootMs), this, [this, behaviour, generation = _rebootGeneration] {
            if (generation != _rebootGeneration)
                return;
            _rebooting = false;
            if (behaviour == SimBehaviour::RebootNewVersion)
                _config.fwVersion = _config.versionAfterUpdate;
        });
    };
    if (_config.rebootDelayMs <= 0) {
        goDown();
        return;
    }
    // Still answering on the version it runs for a while after it took the file.
    QTimer::singleShot(_config.rebootDelayMs, this, [goDown, generation = _rebootGeneration, this] {
        if (generation == _rebootGeneration)
            goDown();
    });
}

// Ends an upload once: a later call for the same connection finds no entry and returns. Only an
// answered upload counts as completed and is signalled.
void SimMinerHost::endUpload(HttpConnection *connection, bool answered)
{
    auto it = _uploads.find(connection);
    if (it == _uploads.end() || it->second.ended)
        return;
    it->second.ended = true;
    _state->uploadEnded(record());
    // Copied because the entry is erased before the signal; a slot that reaches this host again
    // then finds the upload gone.
    const SimUpload upload = it->second.upload;
    _uploads.erase(it);
    if (answered) {
        ++_state->uploadsCompleted;
        Q_EMIT _state->q->uploadFinished(_config.address, upload);
    }
}

// Does nothing for an upload already answered; one cut short is taken off the in-progress count
// here.
void SimMinerHost::connectionClosed(HttpConnection *connection)
{
    endUpload(connection, false);
}
