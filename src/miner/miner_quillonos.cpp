#include "miner/miner_quillonos.h"

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "korvel/korvel_update_api.h"
#include "net/fd_limit.h"
#include "net/http_engine.h"
#include "net/http_text.h"
#include "net/json_text.h"
#include "net/miner_http.h"
#include "net/neighbour_limit.h"
#include "net/secret_text.h"
#include "net/slot_queue.h"

#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace
{

// Description requests holding a socket at one time, so that a periodic refresh of
// thousands of miners stays within the open-file limit; each request's time limit starts
// when its turn has come.
SlotQueue &infoSlots()
{
    static SlotQueue slots([] {
        const qint64 spare = spareDescriptors();
        return socketPoolSize(spare, spare / 8, 512);
    }());
    return slots;
}

// The text under `key`, `fallback` when absent or null; any other type fails.
std::optional<QString> optionalText(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        throw PlainFailure(
            QStringLiteral("Invalid description: \"%1\" is %2, not a string").arg(key, JsonText::kindName(value)));
    return value.toString();
}

QString text(const QJsonObject &object, const QString &key, const QString &fallback)
{
    return optionalText(object, key).value_or(fallback);
}

QJsonObject requiredObject(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isObject())
        throw PlainFailure(value.isUndefined() ? QStringLiteral("Invalid description: \"%1\" is missing").arg(key)
                                               : QStringLiteral("Invalid description: \"%1\" is %2, not an object")
                                                     .arg(key, JsonText::kindName(value)));
    return value.toObject();
}

} // namespace

std::shared_ptr<MinerKorvelOS> MinerKorvelOS::create(const QUrl &uri)
{
    auto miner = std::make_shared<MinerKorvelOS>(uri);
    miner->refresh(); // runs on its own; the probe does not wait for it
    return miner;
}

MinerKorvelOS::MinerKorvelOS(QUrl uri)
    : Miner(std::move(uri))
{
}

MinerKorvelOS::~MinerKorvelOS() = default;

QString MinerKorvelOS::toString() const
{
    return QStringLiteral("MinerKorvelOS@") + uri().toString();
}

QUrl MinerKorvelOS::infoUri() const
{
    QUrl info = uri();
    info.setPath(uri().path() + QStringLiteral("api/v1/info"));
    return info;
}

QCoro::Task<> MinerKorvelOS::refresh()
{
    // A miner held through a shared_ptr stays alive until its refresh has ended, even when
    // its holder drops it meanwhile.
    const std::shared_ptr<MinerKorvelOS> keepAlive = weak_from_this().lock();
    ++_refreshesRunning;
    co_await refreshSteps();
    --_refreshesRunning;
    Q_EMIT refreshFinished();
}

QCoro::Task<MinerKorvelOS::Description> MinerKorvelOS::fetchDescription(bool record)
{
    const QUrl info = infoUri();
    // A miner behind a router or on the attached network takes a slot of the neighbour gate
    // too: a refresh of thousands, or the reads that watch miners come back after an update,
    // must not flood the neighbour tables either.
    const bool resolving = NeighbourLimit::needsResolution(QHostAddress(info.host()));
    co_await infoSlots().take();
    if (resolving)
        co_await NeighbourLimit::gate().take();
    const ExchangeStart start = EventLog::startExchange();
    const QNetworkRequest request = MinerHttp::request(info);
    const MinerHttp::Response response
        = co_await HttpEngine::get(info, { infoTimeout, infoBodyLimit, infoHeaderLimit });
    if (resolving)
        NeighbourLimit::gate().release();
    infoSlots().release();
    if (!response.answered())
        throw PlainFailure(response.errorText);

    const QString url = info.toString();
    if (record) {
        EventLog &log = EventLog::instance();
        log.logRequest({ start.id, url, QStringLiteral("GET"), MinerHttp::requestHeaderMap(request), start.sentAt });
    }
    const QString body = HttpText::decode(response.body, response.header("content-type"));
    if (record) {
        EventLog::instance().logResponse({ start.id, response.status,
            SecretText::maskHeaders(MinerHttp::headerMap(response.headers)), body,
            QDateTime::currentDateTime(), url });
    }
    if (response.status != 200)
        throw PlainFailure(
            QStringLiteral("[") + url + QStringLiteral("] server returned ") + QString::number(response.status));
    co_return parseDescription(body);
}

void MinerKorvelOS::applyDescription(const Description &description)
{
    _details = description.details;
    _firmwareVersion = description.firmwareVersion;
    Q_EMIT changed();
}

QCoro::Task<std::optional<QString>> MinerKorvelOS::readDescription()
{
    const std::shared_ptr<MinerKorvelOS> keepAlive = weak_from_this().lock();
    std::exception_ptr failure;
    try {
        applyDescription(co_await fetchDescription(false));
        co_return std::nullopt;
    } catch (...) {
        failure = std::current_exception();
    }
    co_return failureText(failure);
}

QCoro::Task<> MinerKorvelOS::refreshSteps()
{
    // Which request a failure belongs to, for the row's mark.
    RefreshOutcome::Kind failedKind = RefreshOutcome::Kind::DescriptionFailed;
    const bool wasAway = _refreshOutcome.kind == RefreshOutcome::Kind::DescriptionFailed;
    std::exception_ptr failure;
    try {
        const Description description = co_await fetchDescription(true);
        applyDescription(description);
        if (wasAway)
            EventLog::instance().info(QStringLiteral("Miner ") + uri().toString() + QStringLiteral(" answers again."));

        failedKind = RefreshOutcome::Kind::CatalogueFailed;
        QList<KorvelUpdate> updates = co_await KorvelUpdateAPI::getAvailableUpdates(
            description.details[0], description.details[1], description.details[2]);
        _updates = std::move(updates);
        _refreshOutcome = { RefreshOutcome::Kind::Ok, QString(), QDateTime::currentDateTime() };
        Q_EMIT changed();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    const QString text = failureText(failure);
    // A miner that stays away is recorded when it went away, not again at every refresh.
    if (!(wasAway && failedKind == RefreshOutcome::Kind::DescriptionFailed))
        EventLog::instance().error(
            QStringLiteral("Failed to refresh Miner ") + uri().toString() + QStringLiteral(": ") + text);
    _refreshOutcome = { failedKind, text, QDateTime::currentDateTime() };
}

MinerKorvelOS::Description MinerKorvelOS::parseDescription(const QString &body)
{
    const QJsonValue json = HttpText::parseJson(body);
    if (!json.isObject())
        throw PlainFailure(
            QStringLiteral("Invalid description: the answer is %1, not an object").arg(JsonText::kindName(json)));
    const QJsonObject object = json.toObject();
    const QString unknown = QStringLiteral("unknown");
    const QJsonObject networkStatus
        = requiredObject(requiredObject(object, QStringLiteral("system")), QStringLiteral("network_status"));
    Description description;
    description.details = QStringList { text(object, QStringLiteral("model"), unknown),
        text(object, QStringLiteral("platform"), unknown), text(object, QStringLiteral("install_type"), unknown),
        text(object, QStringLiteral("build_name"), QStringLiteral("korvel")),
        text(networkStatus, QStringLiteral("hostname"), unknown) };
    description.firmwareVersion = optionalText(object, QStringLiteral("fw_version"));
    return description;
}
