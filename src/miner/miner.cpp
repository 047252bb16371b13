/*
 * Decides whether a host is a miner, and how miners are ordered and hashed. A probe fetches the
 * root page, looks for one word in its text and hands back an outcome, with a new miner if the
 * word is there. Both probe overloads share a retry loop for local shortages and end in
 * probeVerdict, which also writes the event log. Numeric addresses open their connection first, so
 * a silent host costs no request. The order uses keys that the constructor works out once from the
 * address.
 */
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

#include <cstring>
#include <iterator>
#include <typeinfo>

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

// The host and port are read from _uri, not from the moved-from parameter; that needs _uri
// declared before them in the class.
Miner::Miner(QUrl uri, QObject *parent)
    : QObject(parent)
    , _uri(std::move(uri))
    , _hostBytes(InternetAddressUtils::rawBytes(QHostAddress(_uri.host())))
    , _port(effectivePort(_uri))
{
}

Miner::~Miner() = default;

quint16 Miner::defaultPort()
{
    bool ok = false;
    const int port = qEnvironmentVariableIntValue("BEXA_MINER_PORT", &ok);
    // Text that is no number, 0 or 65536 falls back to 80 instead of wrapping in the cast, where
    // 65536 would become port 0.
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

int Miner::compare(const Miner &a, const Miner &b)
{
    if (typeid(a) != typeid(b))
        return typeid(a).hash_code() < typeid(b).hash_code() ? -1 : 1;

    // Numeric hosts order as addresses (every IPv4 address before every IPv6 one), names as text.
    const QByteArray &bytesA = a._hostBytes;
    const QByteArray &bytesB = b._hostBytes;
    int byHost = 0;
    if (!bytesA.isEmpty() && !bytesB.isEmpty()) {
        byHost = bytesA.size() != bytesB.size()
            ? int(bytesA.size() - bytesB.size())
            : sign(std::memcmp(bytesA.constData(), bytesB.constData(), size_t(bytesA.size())));
    } else {
        byHost = sign(a.uri().host().compare(b.uri().host()));
    }
    if (byHost != 0)
        return byHost;

    if (a._port != b._port)
        return a._port < b._port ? -1 : 1;
    if (const int byScheme = sign(a.uri().scheme().compare(b.uri().scheme())); byScheme != 0)
        return byScheme;
    return sign(a.uri().path().compare(b.uri().path()));
}

size_t Miner::hash(const Miner &miner, size_t seed)
{
    const QUrl &uri = miner.uri();
    return qHashMulti(seed, typeid(miner).hash_code(), uri.host(), miner._port, uri.scheme(), uri.path());
}

namespace
{

// What an answered or failed probe exchange tells; the exchange is recorded when answered.
Miner::ProbeResult probeVerdict(const QUrl &base, const ExchangeStart &start, const MinerHttp::Response &response)
{
    using Outcome = Miner::ProbeOutcome;
    if (!response.answered()) {
        if (response.isLocalResourceError())
            return { Outcome::ScanError, nullptr, response.errorText };
        return {};
    }
    // The request is logged only now, with the id and time taken at its start, so that the
    // response below pairs with it.
    EventLog &log = EventLog::instance();
    const QString url = base.toString();
    log.logRequest(
        { start.id, url, QStringLiteral("GET"), MinerHttp::requestHeaderMap(MinerHttp::request(base)), start.sentAt });
    QString text;
    try {
        text = HttpText::decode(response.body, response.header("content-type"));
    } catch (const DecodeException &) {
        return { Outcome::NotMiner, nullptr, {} };
    }
    log.logResponse({ start.id, response.status, SecretText::maskHeaders(MinerHttp::headerMap(response.headers)), text,
        QDateTime::currentDateTime(), url });
    // Only the body decides: the status is not looked at, and the match is case-sensitive.
    if (!text.contains(QStringLiteral("QuillonOS")))
        return { Outcome::NotMiner, nullptr, {} };
    return { Outcome::Miner, MinerKorvelOS::create(base), {} };
}

const HttpEngine::Limits probeLimits { Miner::probeTimeout, Miner::probeBodyLimit, Miner::probeHeaderLimit, true };

} // namespace

QCoro::Task<Miner::ProbeResult> Miner::probe(QString host, quint16 port)
{
    if (const QHostAddress address(host); !address.isNull())
        co_return co_await probe(address, port);
    // A name: curl resolves it.
    const QUrl base = baseUri(host, port);
    ExchangeStart start;
    MinerHttp::Response response;
    // Up to nine requests: attempts 0 to 7 may each be followed by a pause, 7150 ms in all, and
    // attempt 8 ends the loop before the array would be read past its end.
    for (size_t attempt = 0;; ++attempt) {
        start = EventLog::startExchange();
        response = co_await HttpEngine::get(base, probeLimits);
        // Out of descriptors, buffers or ports here: this machine's shortage, not the host's
        // answer. Wait and ask again; only a shortage that lasts makes the address a scan error.
        if (!response.isLocalResourceError() || attempt == std::size(shortageBackoff))
            break;
        co_await QCoro::sleepFor(shortageBackoff[attempt]);
    }
    co_return probeVerdict(base, start, response);
}

QCoro::Task<Miner::ProbeResult> Miner::probe(QHostAddress address, quint16 port)
{
    QUrl base;
    ExchangeStart start;
    MinerHttp::Response response;
    for (size_t attempt = 0;; ++attempt) {
        // Most addresses of a scan refuse or stay silent. Their connection alone tells,
        // before any address text, record or transfer is made for them.
        const auto deadline = ConnectStage::Clock::now() + probeTimeout;
        // One deadline covers connecting and the transfer: a connection that takes 3 s leaves 2 s
        // of the 5 for the page. A retry gets a new deadline.
        const ConnectStage::Result connection = co_await ConnectStage::Connect(address, port, deadline);
        // A timeout or a refusal ends the probe as NoAnswer. A failed connection goes on only for
        // a shortage, and the response then decides about a retry.
        if (!connection.connected() && (connection.timedOut || !HttpEngine::isShortage(connection.error)))
            co_return ProbeResult {};
        if (base.isEmpty())
            base = baseUri(address.toString(), port);
        start = EventLog::startExchange();
        response = co_await HttpEngine::getOn(base, probeLimits, connection, deadline);
        // A shortage here is this machine's, not the host's answer: wait and ask again (see above).
        if (!response.isLocalResourceError() || attempt == std::size(shortageBackoff))
            break;
        co_await QCoro::sleepFor(shortageBackoff[attempt]);
    }
    co_return probeVerdict(base, start, response);
}

QCoro::Task<std::shared_ptr<Miner>> Miner::fromService(QString host, quint16 port)
{
    // The outcome and error text are dropped here, so a caller cannot tell a silent host from a
    // local shortage.
    const ProbeResult result = co_await probe(std::move(host), port);
    co_return result.miner;
}
