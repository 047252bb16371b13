// MinerKorvelOS: unlocking the web interface and installing a firmware update.

#include "miner/miner_quillonos.h"

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "korvel/update_fetch.h"
#include "locking/miner_process_lock.h"
#include "net/http_text.h"
#include "net/json_text.h"
#include "net/miner_http.h"
#include "net/multipart_body.h"
#include "net/secret_text.h"
#include "settings/settings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <QCoroNetworkReply>
#include <QCoroSignal>

#include <algorithm>
#include <exception>
#include <memory>

namespace
{

std::chrono::milliseconds g_inactivityLimit { 60000 };
// A miner checks and writes the image before it answers the upload: that takes minutes.
std::chrono::milliseconds g_uploadAnswerLimit { 600000 };

// Answers of the unlock and update endpoints are a few bytes; more is not a miner's answer.
constexpr qint64 answerBodyLimit = 1024 * 1024;
// How much of a redirect's Location a failure text quotes.
constexpr qsizetype maxQuotedLocation = 300;

QString durationText(std::chrono::milliseconds duration)
{
    if (duration.count() % 60000 == 0)
        return QStringLiteral("%1 min").arg(duration.count() / 60000);
    if (duration.count() % 1000 == 0)
        return QStringLiteral("%1 s").arg(duration.count() / 1000);
    return QStringLiteral("%1 ms").arg(duration.count());
}

// The upload was refused with 401 or 403: the miner no longer knows the token it was sent
// (it restarted since, as every update ends). The text is the usual upload failure's.
class TokenRefused final : public BexaException
{
public:
    explicit TokenRefused(int status)
        : BexaException(QStringLiteral("Update failed, server responded with: ") + QString::number(status))
        , status(status)
    {
    }
    int status;
};

enum class Exchange {
    Unlock, // a few bytes each way: the whole exchange has one limit
    Upload, // a file out, then the miner installs before it answers
};

struct Answer {
    bool answered = false;
    bool stopped = false; // the bulk update was cancelled before it came
    QString errorText; // why no answer came
    int status = 0;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
};

// Sends a POST and waits for the whole answer; redirects are never followed (see
// MinerHttp::requestWithoutRedirects).
//
// Unlock: the whole exchange, from the request to the answer's last byte, has
// `g_inactivityLimit`; a miner that drips its answer a byte at a time cannot hold an update
// slot longer. `stop` ends it early.
//
// Upload: while the body goes out, `g_inactivityLimit` without progress ends it (a large file
// to a slow machine takes what it takes). From the body's last byte the miner installs, then
// answers: the whole answer, its first byte included, must have arrived within
// `g_uploadAnswerLimit`. Nothing stops an upload once begun.
//
// `device`, when given, is the body; it is opened and stays alive until the reply is gone.
QCoro::Task<Answer> post(
    QNetworkRequest request, QByteArray data, std::unique_ptr<QIODevice> device, Exchange exchange, StopToken stop = {})
{
    QNetworkAccessManager &network = MinerHttp::network();
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
        device ? network.post(request, device.get()) : network.post(request, data),
        [](QNetworkReply *r) { r->deleteLater(); });
    if (device)
        device.release()->setParent(reply.get()); // the reply reads it until it is finished

    const std::chrono::milliseconds limit = g_inactivityLimit;
    const std::chrono::milliseconds answerLimit = g_uploadAnswerLimit;
    enum class Ended { No, Idle, Deadline, TooLarge, Stopped };
    Ended ended = Ended::No;
    bool bodySent = false;
    bool answerStarted = false;
    const auto end = [&ended, r = reply.get()](Ended why) {
        if (ended == Ended::No)
            ended = why;
        r->abort();
    };

    QTimer idle; // upload: no progress while sending
    idle.setSingleShot(true);
    QObject::connect(&idle, &QTimer::timeout, reply.get(), [&end] { end(Ended::Idle); });
    QTimer deadline; // unlock: the whole exchange; upload: the whole answer
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, reply.get(), [&end] { end(Ended::Deadline); });

    if (exchange == Exchange::Unlock) {
        deadline.start(limit);
    } else {
        idle.start(limit);
        QObject::connect(reply.get(), &QNetworkReply::uploadProgress, reply.get(),
            [&idle, &deadline, &bodySent, &answerStarted, limit, answerLimit](qint64 sent, qint64 total) {
                if (bodySent || total <= 0)
                    return;
                if (sent < total) {
                    if (!answerStarted)
                        idle.start(limit);
                    return;
                }
                bodySent = true;
                idle.stop();
                deadline.start(answerLimit);
            });
    }
    const auto answerMoved = [&answerStarted, &idle, &bodySent, &ended, exchange, limit, r = reply.get()] {
        // An abort reports what it cut off as well: only an answer's own head counts.
        if (ended != Ended::No || !r->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
            return;
        answerStarted = true;
        // An answer while the body still goes out (a refusal, say) keeps the exchange alive.
        if (exchange == Exchange::Upload && !bodySent)
            idle.start(limit);
    };
    QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), answerMoved);
    QObject::connect(reply.get(), &QNetworkReply::downloadProgress, reply.get(), answerMoved);
    QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), [answerMoved, &end, r = reply.get()] {
        answerMoved();
        if (r->bytesAvailable() > answerBodyLimit)
            end(Ended::TooLarge);
    });

    StopToken::Subscription stopping;
    if (exchange == Exchange::Unlock)
        stopping = stop.onStop([&end] { end(Ended::Stopped); });

    if (!reply->isFinished())
        co_await qCoro(reply.get(), &QNetworkReply::finished);
    stopping.reset();
    idle.stop();
    deadline.stop();
    // The reply is deleted later; nothing it emits from now on may reach this frame.
    QObject::disconnect(reply.get(), nullptr, reply.get(), nullptr);

    Answer answer;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    switch (ended) {
    case Ended::Stopped:
        answer.stopped = true;
        co_return answer;
    case Ended::Idle:
        answer.errorText
            = QStringLiteral("No data moved for ") + durationText(limit) + QStringLiteral(", connection closed");
        co_return answer;
    case Ended::Deadline:
        if (exchange == Exchange::Unlock && !answerStarted)
            answer.errorText
                = QStringLiteral("No data moved for ") + durationText(limit) + QStringLiteral(", connection closed");
        else if (exchange == Exchange::Unlock)
            answer.errorText = QStringLiteral("The answer did not end within ") + durationText(limit)
                + QStringLiteral(" after the request was sent, connection closed");
        else if (!answerStarted)
            answer.errorText = QStringLiteral("No answer within ") + durationText(answerLimit)
                + QStringLiteral(" after the last byte of the upload, connection closed");
        else
            answer.errorText = QStringLiteral("The answer did not end within ") + durationText(answerLimit)
                + QStringLiteral(" after the last byte of the upload, connection closed");
        co_return answer;
    case Ended::TooLarge:
        answer.errorText = QStringLiteral("Answer larger than %1 bytes").arg(answerBodyLimit);
        co_return answer;
    case Ended::No:
        break;
    }
    if (!status.isValid()
        || (error != QNetworkReply::NoError && error >= QNetworkReply::ConnectionRefusedError
            && error < QNetworkReply::ProxyConnectionRefusedError)) {
        // Connection-level errors mean the answer did not arrive whole, even when its status
        // line did.
        answer.errorText = reply->errorString();
        co_return answer;
    }
    answer.answered = true;
    answer.status = status.toInt();
    answer.headers = reply->rawHeaderPairs();
    answer.body = reply->readAll();
    co_return answer;
}

// The body as text for a record: strictly decoded when possible; otherwise the decoding
// failure is kept for the caller and the record gets a lenient reading.
QString bodyText(const Answer &answer, std::optional<DecodeException> *failure)
{
    try {
        return HttpText::decode(
            answer.body, MinerHttp::headerMap(answer.headers).value(QStringLiteral("content-type")).toLatin1());
    } catch (const DecodeException &decodeFailure) {
        *failure = decodeFailure;
        return QString::fromUtf8(answer.body);
    }
}

// The token that a strict JSON object answer holds, if any.
QString tokenIn(const QString &text)
{
    try {
        return HttpText::parseJson(text).toObject().value(QStringLiteral("token")).toString();
    } catch (const DecodeException &) {
        return {};
    }
}

// How many secrets a miner remembers for masking: the tokens it handed out lately.
constexpr qsizetype maxRememberedSecrets = 16;

// A redirect may lead anywhere; what the unlock and the upload carry (the farm's password, the
// token, the firmware) goes to the miner it was meant for or nowhere.
BexaException redirectRefused(const QString &what, const Answer &answer)
{
    const QByteArray location = MinerHttp::header(answer.headers, "Location");
    QString where = QString::number(answer.status);
    if (location.isEmpty()) {
        where += QStringLiteral(" without a Location");
    } else {
        QString target = QString::fromLatin1(location);
        if (target.size() > maxQuotedLocation)
            target = target.left(maxQuotedLocation) + QChar(0x2026);
        where += QStringLiteral(" to ") + target;
    }
    return BexaException(QStringLiteral("The ") + what + QStringLiteral(" was answered with a redirect (") + where
        + QStringLiteral("); it is not followed, nothing was sent there"));
}

// A token must travel in a header line: printable ASCII only.
bool isHeaderSafe(const QString &token)
{
    return std::all_of(token.cbegin(), token.cend(), [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; });
}

} // namespace

std::chrono::milliseconds MinerKorvelOS::inactivityLimit()
{
    return g_inactivityLimit;
}

void MinerKorvelOS::setInactivityLimit(std::chrono::milliseconds limit)
{
    g_inactivityLimit = limit;
}

std::chrono::milliseconds MinerKorvelOS::uploadAnswerLimit()
{
    return g_uploadAnswerLimit;
}

void MinerKorvelOS::setUploadAnswerLimit(std::chrono::milliseconds limit)
{
    g_uploadAnswerLimit = limit;
}

QString MinerKorvelOS::secretMask()
{
    return SecretText::mask();
}

QString MinerKorvelOS::_learnSecrets(const QString &answerText)
{
    QStringList learned = SecretText::valuesNamed(answerText, QStringLiteral("token"));
    if (const QString token = tokenIn(answerText); !token.isEmpty())
        learned.prepend(token);
    for (const QString &secret : std::as_const(learned)) {
        _secrets.removeAll(secret);
        _secrets.prepend(secret);
    }
    while (_secrets.size() > maxRememberedSecrets)
        _secrets.removeLast();
    return SecretText::maskValues(JsonText::maskMember(answerText, QStringLiteral("token"), secretMask()), _secrets);
}

QUrl MinerKorvelOS::unlockUri() const
{
    QUrl unlock = uri();
    unlock.setPath(uri().path() + QStringLiteral("api/v1/unlock"));
    return unlock;
}

QUrl MinerKorvelOS::firmwareUpdateUri() const
{
    QUrl update = uri();
    update.setPath(uri().path() + QStringLiteral("api/v1/firmware/update"));
    return update;
}

QCoro::Task<> MinerKorvelOS::acquire()
{
    co_await _lock.acquire();
}

void MinerKorvelOS::release()
{
    _lock.release();
}

QCoro::Task<bool> MinerKorvelOS::update(QString password, QString channel, StopToken stop)
{
    // A miner held through a shared_ptr stays alive until its update has ended.
    const std::shared_ptr<MinerKorvelOS> keepAlive = weak_from_this().lock();
    EventLog &log = EventLog::instance();

    const auto chosen = std::find_if(_updates.cbegin(), _updates.cend(),
        [&channel](const KorvelUpdate &update) { return update.channel == channel; });
    _updateFailure.clear();
    _updateStopped = false;
    _updateStep = UpdateStep::Idle;
    if (chosen == _updates.cend()) {
        // The record names the miner: a bulk update writes one per miner.
        log.info(QStringLiteral("No update available in channel ") + channel + QStringLiteral(". Miner: ")
                + uri().toString(),
            EventCategory::Activity);
        co_return false;
    }
    const KorvelUpdate chosenUpdate = *chosen;

    _status.set(false, { .progress = 0, .hasSuccess = false, .hasError = false });
    Q_EMIT changed();

    const auto stopIfAsked = [&stop] {
        if (stop.isStopped())
            throw Stopped {};
    };

    // Held until this update ends: no other process of the user (the window, a scheduled
    // bexa-cli) updates this miner meanwhile.
    MinerProcessLock processLock(uri().toString());
    QString failure;
    try {
        stopIfAsked();
        if (!processLock.tryLock())
            throw PlainFailure(processLock.refusal());
        // Unlock first: a wrong password fails the update before any download.
        if (!_token) {
            _updateStep = UpdateStep::Unlocking;
            Q_EMIT changed();
            _token = co_await _requestToken(password, stop);
        }
        stopIfAsked();
        _updateStep = UpdateStep::Downloading;
        Q_EMIT changed();

        const CachedFile file = co_await UpdateFetch::getUpdateAsFile(
            chosenUpdate,
            [this](double progress) {
                _status.set(true, { .progress = progress });
                Q_EMIT changed();
            },
            nullptr, stop);
        stopIfAsked();
        _status.set(true, { .progress = 0.5 });
        Q_EMIT changed();

        bool refused = false;
        try {
            co_await _sendUpdate(file);
        } catch (const TokenRefused &refusal) {
            log.info(QStringLiteral("Miner ") + uri().toString() + QStringLiteral(" refused its token (status ")
                    + QString::number(refusal.status) + QStringLiteral("); unlocking it once more."));
            refused = true;
        }
        if (refused) {
            // Once: a second refusal is the update's failure. The refused upload installed
            // nothing, so a Cancel meanwhile still stops this miner.
            stopIfAsked();
            _updateStep = UpdateStep::Unlocking;
            Q_EMIT changed();
            _token = co_await _requestToken(password, stop);
            stopIfAsked();
            co_await _sendUpdate(file);
        }
        _updateStep = UpdateStep::Done;
        log.info(QStringLiteral("Update installation succeeded on Miner ") + uri().toString() + u'.',
            EventCategory::Activity);
        co_return true;
    } catch (const Stopped &) {
        _updateStopped = true;
    } catch (const BexaException &exception) {
        failure = exception.toString();
    } catch (const DecodeException &exception) {
        failure = exception.toString();
    } catch (const PlainFailure &exception) {
        failure = exception.text();
    } catch (const std::exception &exception) {
        failure = QString::fromUtf8(exception.what());
    }
    if (_updateStopped) {
        // Not a failure of the miner: the operator cancelled the run before its file went out.
        log.info(QStringLiteral("Update of Miner ") + uri().toString()
                + QStringLiteral(" cancelled before its upload began."),
            EventCategory::Activity);
        _status.set(true);
        Q_EMIT changed();
        co_return false;
    }
    // A failure may quote what the miner answered (a Location, a decoder's excerpt).
    failure = SecretText::maskValues(failure, _secrets);
    _updateFailure = failure;
    log.error(
        QStringLiteral("Update installation failed on Miner ") + uri().toString() + QStringLiteral(": ") + failure,
        EventCategory::Activity);
    _status.set(true, { .hasError = true });
    Q_EMIT changed();
    co_return false;
}

QCoro::Task<QString> MinerKorvelOS::_requestToken(QString password, StopToken stop)
{
    const QUrl url = unlockUri();
    const ExchangeStart start = EventLog::startExchange();
    QNetworkRequest request = MinerHttp::requestWithoutRedirects(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
    const QByteArray body
        = QJsonDocument(QJsonObject { { QStringLiteral("pw"), password } }).toJson(QJsonDocument::Compact);

    const Answer answer = co_await post(request, body, {}, Exchange::Unlock, stop);
    if (answer.stopped)
        throw Stopped {};
    if (!answer.answered)
        throw PlainFailure(answer.errorText);

    // The body (and with it the password) is never recorded; the token only masked.
    EventLog &log = EventLog::instance();
    const QString urlText = url.toString();
    log.logRequest({ start.id, urlText, QStringLiteral("POST"), MinerHttp::requestHeaderMap(request), start.sentAt });
    std::optional<DecodeException> decodeFailure;
    const QString text = bodyText(answer, &decodeFailure);
    // What records and failure texts may show of the answer.
    const QString masked = _learnSecrets(text);
    log.logResponse({ start.id, answer.status, SecretText::maskHeaders(MinerHttp::headerMap(answer.headers), _secrets),
        masked, QDateTime::currentDateTime(), urlText });

    if (answer.status >= 300 && answer.status < 400)
        throw redirectRefused(QStringLiteral("unlock"), answer);
    if (answer.status != 200)
        throw BexaException(QStringLiteral("* Login failed : Wrong Password, server responded with: ")
            + QString::number(answer.status));
    if (decodeFailure)
        throw *decodeFailure;

    const QJsonValue json = HttpText::parseJson(text);
    const QJsonValue token = json.isObject() ? json.toObject().value(QStringLiteral("token")) : QJsonValue();
    if (token.isUndefined() || token.isNull())
        throw BexaException(
            QStringLiteral("Login succeeded, but server returned invalid data: ") + JsonText::format(masked));
    if (!token.isString())
        throw PlainFailure(QStringLiteral("Invalid unlock answer: \"token\" is ") + JsonText::kindName(token)
            + QStringLiteral(", not a string"));
    if (!isHeaderSafe(token.toString()))
        throw PlainFailure(
            QStringLiteral("Invalid unlock answer: \"token\" holds characters that cannot be sent in a header"));
    co_return token.toString();
}

QCoro::Task<> MinerKorvelOS::_sendUpdate(CachedFile firmware)
{
    const QUrl url = firmwareUpdateUri();
    bool keepSettings = true;
    if (_keepSettingsOverride) {
        keepSettings = *_keepSettingsOverride;
    } else {
        const std::shared_ptr<Settings> settings = co_await Settings::getInstance();
        keepSettings = settings->keepSettings();
    }

    // Text fields before the file part; the file is streamed from the cache, never held, and
    // from the handle the cache opened: another process replacing the entry meanwhile changes
    // nothing of what this miner receives.
    const QList<MultipartBody::Field> fields { { "keep_settings", keepSettings ? "true" : "false" } };
    auto body = firmware.file
        ? std::make_unique<MultipartBody>(MultipartBody::newBoundary(), fields, QByteArrayLiteral("file"), firmware.file)
        : std::make_unique<MultipartBody>(MultipartBody::newBoundary(), fields, QByteArrayLiteral("file"), firmware.path);
    if (!body->open(QIODevice::ReadOnly))
        throw PlainFailure(body->errorString());
    QNetworkRequest request = MinerHttp::requestWithoutRedirects(url);
    request.setRawHeader(
        QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + _token.value_or(QString()).toLatin1());
    request.setHeader(QNetworkRequest::ContentTypeHeader, body->contentType());
    request.setHeader(QNetworkRequest::ContentLengthHeader, body->size());

    _status.set(false, { .progress = 0.75 });
    _updateStep = UpdateStep::Uploading;
    Q_EMIT changed();

    EventLog &log = EventLog::instance();
    const QString urlText = url.toString();
    const ExchangeStart start = EventLog::startExchange();
    HeaderMap headers = MinerHttp::requestHeaderMap(request);
    headers.insert(QStringLiteral("authorization"), secretMask());
    log.logRequest({ start.id, urlText, QStringLiteral("POST"), headers, start.sentAt });

    const Answer answer = co_await post(request, {}, std::move(body), Exchange::Upload);
    if (!answer.answered)
        throw PlainFailure(answer.errorText);
    if (answer.status >= 300 && answer.status < 400)
        throw redirectRefused(QStringLiteral("upload"), answer);
    if (answer.status == 401 || answer.status == 403) {
        // A refused token is of no further use; the next unlock gets a new one.
        _token.reset();
        throw TokenRefused(answer.status);
    }
    if (answer.status != 200)
        throw BexaException(QStringLiteral("Update failed, server responded with: ") + QString::number(answer.status));

    std::optional<DecodeException> decodeFailure;
    const QString text = bodyText(answer, &decodeFailure);
    const QString masked = _learnSecrets(text);
    log.logResponse({ start.id, 200, SecretText::maskHeaders(MinerHttp::headerMap(answer.headers), _secrets), masked,
        QDateTime::currentDateTime(), urlText });
    if (decodeFailure)
        throw *decodeFailure;
    const QJsonValue json = HttpText::parseJson(text);
    if (!json.isObject())
        throw PlainFailure(QStringLiteral("Invalid update answer: the answer is ") + JsonText::kindName(json)
            + QStringLiteral(", not an object"));
    // A number equal to 3, whether written 3 or 3.0; the text "3" is not.
    const QJsonValue after = json.toObject().value(QStringLiteral("after"));
    if (after.isDouble() && after.toDouble() == 3.0) {
        _status.set(true, { .progress = 1.0, .hasSuccess = true });
        Q_EMIT changed();
        co_return;
    }
    _status.set(true, { .hasError = true });
    throw BexaException(QStringLiteral("Update failed: Expected \"after: 3\", Server responded: \"")
        + JsonText::format(masked) + QStringLiteral("\"."));
}
