#include "miner/miner.h"

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "miner/miner_quillonos.h"
#include "miner/miner_scan_range.h"
#include "net/http_engine.h"
#include "net/http_text.h"
#include "net/miner_http.h"
#include "net/secret_text.h"

#include <QHashFunctions>
#include <QHostAddress>

#include <QCoroTimer>

#include <iterator>
#include <typeinfo>

Miner::Miner(QUrl uri, QObject *parent)
    : QObject(parent)
    , _uri(std::move(uri))
{
}

Miner::~Miner() = default;

quint16 Miner::defaultPort()
{
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("BEXA_MINER_PORT", &ok);
    return ok && port > 0 && port < 65536 ? quint16(port) : quint16(80);
}

QUrl Miner::baseUri(const QString &host, quint16 port)
{
    QUrl uri;
    uri.setScheme(QStringLiteral("http"));
    uri.setHost(host);
    if (port != 80)
        uri.setPort(port);
    uri.setPath(QStringLiteral("/"));
    return uri;
}

namespace
{

int effectivePort(const QUrl &uri)
{
    return uri.port(uri.scheme() == u"https" ? 443 : 80);
}

int sign(int value)
{
    return (value > 0) - (value < 0);
}

} // namespace

int Miner::compare(const Miner &a, const Miner &b)
{
    const size_t kindA = typeid(a).hash_code();
    const size_t kindB = typeid(b).hash_code();
    if (kindA != kindB)
        return kindA < kindB ? -1 : 1;

    const QString hostA = a.uri().host();
    const QString hostB = b.uri().host();
    const QHostAddress addressA(hostA);
    const QHostAddress addressB(hostB);
    const int byHost = !addressA.isNull() && !addressB.isNull() ? InternetAddressUtils::compare(addressA, addressB)
                                                                : sign(hostA.compare(hostB));
    if (byHost != 0)
        return byHost;

    const int portA = effectivePort(a.uri());
    const int portB = effectivePort(b.uri());
    if (portA != portB)
        return portA < portB ? -1 : 1;
    if (const int byScheme = sign(a.uri().scheme().compare(b.uri().scheme())); byScheme != 0)
        return byScheme;
    return sign(a.uri().path().compare(b.uri().path()));
}

size_t Miner::hash(const Miner &miner, size_t seed)
{
    const QUrl &uri = miner.uri();
    return qHashMulti(seed, typeid(miner).hash_code(), uri.host(), effectivePort(uri), uri.scheme(), uri.path());
}

QCoro::Task<Miner::ProbeResult> Miner::probe(QString host, quint16 port)
{
    const HttpEngine::Limits limits { probeTimeout, probeBodyLimit, probeHeaderLimit, true };
    const QHostAddress address(host);
    QUrl base;
    ExchangeStart start;
    MinerHttp::Response response;
    for (size_t attempt = 0;; ++attempt) {
        if (address.isNull()) { // a name: curl resolves it
            base = baseUri(host, port);
            start = EventLog::startExchange();
            response = co_await HttpEngine::get(base, limits);
        } else {
            // Most addresses of a scan refuse or stay silent. Their connection alone tells,
            // before any address text, record or transfer is made for them.
            const auto deadline = ConnectStage::Clock::now() + probeTimeout;
            const ConnectStage::Result connection = co_await ConnectStage::Connect(address, port, deadline);
            if (!connection.connected() && (connection.timedOut || !HttpEngine::isShortage(connection.error)))
                co_return ProbeResult {};
            base = baseUri(host, port);
            start = EventLog::startExchange();
            response = co_await HttpEngine::getOn(base, limits, connection, deadline);
        }
        // Out of descriptors, buffers or ports here: this machine's shortage, not the host's
        // answer. Wait and ask again; only a shortage that lasts makes the address a scan error.
        if (!response.isLocalResourceError() || attempt == std::size(shortageBackoff))
            break;
        co_await QCoro::sleepFor(shortageBackoff[attempt]);
    }
    if (!response.answered()) {
        if (response.isLocalResourceError())
            co_return ProbeResult { ProbeOutcome::ScanError, nullptr, response.errorText };
        co_return ProbeResult {};
    }

    EventLog &log = EventLog::instance();
    const QString url = base.toString();
    log.logRequest(
        { start.id, url, QStringLiteral("GET"), MinerHttp::requestHeaderMap(MinerHttp::request(base)), start.sentAt });
    QString text;
    try {
        text = HttpText::decode(response.body, response.header("content-type"));
    } catch (const DecodeException &) {
        co_return ProbeResult { ProbeOutcome::NotMiner, nullptr, {} };
    }
    log.logResponse({ start.id, response.status, SecretText::maskHeaders(MinerHttp::headerMap(response.headers)), text,
        QDateTime::currentDateTime(), url });
    if (!text.contains(QStringLiteral("QuillonOS")))
        co_return ProbeResult { ProbeOutcome::NotMiner, nullptr, {} };
    co_return ProbeResult { ProbeOutcome::Miner, MinerKorvelOS::create(base), {} };
}

QCoro::Task<std::shared_ptr<Miner>> Miner::fromService(QString host, quint16 port)
{
    const ProbeResult result = co_await probe(std::move(host), port);
    co_return result.miner;
}
