#include "miner_simulator.h"

#include "sim_miner_host.h"
#include "sim_service.h"
#include "simulator_state.h"
#include "stream_checksum.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>

#include <sys/resource.h>

#include <array>

struct MinerSimulator::Private : SimulatorState {
};

namespace
{

// Generated firmware content repeats with a prime period, so that a cut or shifted body
// never lines up with itself by chance; the table is doubled to hand out long slices.
constexpr qint64 kPatternPeriod = 65521;
constexpr qint64 kMaxSlice = 256 * 1024;

const QByteArray &pattern()
{
    static const QByteArray table = [] {
        QByteArray bytes(kPatternPeriod + kMaxSlice, Qt::Uninitialized);
        quint32 x = 0x2545F491u;
        for (qint64 i = 0; i < kPatternPeriod; ++i) {
            x = x * 1103515245u + 12345u;
            bytes[i] = static_cast<char>(x >> 16);
        }
        for (qint64 i = kPatternPeriod; i < bytes.size(); ++i)
            bytes[i] = bytes[i - kPatternPeriod];
        return bytes;
    }();
    return table;
}

struct BehaviourName {
    SimBehaviour behaviour;
    const char *name;
};

constexpr std::array kBehaviourNames {
    BehaviourName { SimBehaviour::Normal, "normal" },
    BehaviourName { SimBehaviour::Refused, "refused" },
    BehaviourName { SimBehaviour::Silent, "silent" },
    BehaviourName { SimBehaviour::Slow, "slow" },
    BehaviourName { SimBehaviour::OtherPage, "otherpage" },
    BehaviourName { SimBehaviour::NotFoundNamed, "notfoundnamed" },
    BehaviourName { SimBehaviour::Info500, "info500" },
    BehaviourName { SimBehaviour::InfoNoSystem, "infonosystem" },
    BehaviourName { SimBehaviour::InfoWrongTypes, "infowrongtypes" },
    BehaviourName { SimBehaviour::WrongPassword, "wrongpassword" },
    BehaviourName { SimBehaviour::UnlockNoToken, "unlocknotoken" },
    BehaviourName { SimBehaviour::Upload500, "upload500" },
    BehaviourName { SimBehaviour::UploadAfter2, "uploadafter2" },
    BehaviourName { SimBehaviour::UploadAfterFloat, "uploadafterfloat" },
    BehaviourName { SimBehaviour::UploadAfterString, "uploadafterstring" },
    BehaviourName { SimBehaviour::EndlessBody, "endlessbody" },
    BehaviourName { SimBehaviour::RootLatin1, "rootlatin1" },
    BehaviourName { SimBehaviour::RootBadUtf8, "rootbadutf8" },
    BehaviourName { SimBehaviour::InfoUtf8, "infoutf8" },
    BehaviourName { SimBehaviour::InfoLatin1, "infolatin1" },
    BehaviourName { SimBehaviour::InfoBadUtf8, "infobadutf8" },
    BehaviourName { SimBehaviour::FirstToken401, "firsttoken401" },
    BehaviourName { SimBehaviour::RefuseTokens, "refusetokens" },
    BehaviourName { SimBehaviour::RebootAfterUnlock, "rebootafterunlock" },
    BehaviourName { SimBehaviour::InfoHuge, "infohuge" },
    BehaviourName { SimBehaviour::RebootNewVersion, "rebootnewversion" },
    BehaviourName { SimBehaviour::RebootOldVersion, "rebootoldversion" },
    BehaviourName { SimBehaviour::NeverBack, "neverback" },
};

QString slug(const QString &text)
{
    static const QRegularExpression unsafe(u"[^A-Za-z0-9._-]"_qs);
    QString out = text;
    out.replace(unsafe, u"_"_qs);
    return out.isEmpty() ? u"none"_qs : out;
}

} // namespace

QString simBehaviourName(SimBehaviour behaviour)
{
    for (const auto &entry : kBehaviourNames) {
        if (entry.behaviour == behaviour)
            return QString::fromLatin1(entry.name);
    }
    return {};
}

bool simBehaviourFromName(const QString &name, SimBehaviour *behaviour)
{
    for (const auto &entry : kBehaviourNames) {
        if (name.compare(QLatin1String(entry.name), Qt::CaseInsensitive) == 0) {
            *behaviour = entry.behaviour;
            return true;
        }
    }
    return false;
}

size_t qHash(const SimCatalogueKey &key, size_t seed)
{
    return qHashMulti(seed, key.minerName, key.platform, key.installationType);
}

QByteArray firmwareChunk(qint64 offset, qint64 length)
{
    QByteArray out;
    out.reserve(length);
    while (out.size() < length) {
        const qint64 at = (offset + out.size()) % kPatternPeriod;
        const qint64 n = std::min(length - out.size(), kMaxSlice);
        out.append(pattern().constData() + at, n);
    }
    return out;
}

QList<QPair<QString, QString>> decodeQuery(const QByteArray &query)
{
    QList<QPair<QString, QString>> items;
    if (query.isEmpty())
        return items;
    auto decode = [](QByteArray text) {
        text.replace('+', ' ');
        return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
    };
    for (const QByteArray &item : query.split('&')) {
        const qsizetype equals = item.indexOf('=');
        if (equals < 0)
            items.append({ decode(item), QString() });
        else
            items.append({ decode(item.left(equals)), decode(item.mid(equals + 1)) });
    }
    return items;
}

// --- MinerSimulator ------------------------------------------------------------------------

MinerSimulator::MinerSimulator(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->q = this;
    d->versionResponse.body = R"({"version":"0.0.25"})";
}

MinerSimulator::~MinerSimulator()
{
    // Hosts and service reach into the shared state while they shut down.
    qDeleteAll(d->hosts);
    d->hosts.clear();
    delete d->service;
    d->service = nullptr;
}

qint64 MinerSimulator::raiseFileLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<qint64>::max() : qint64(limit.rlim_cur);
}

char MinerSimulator::firmwareByte(qint64 offset)
{
    return pattern().at(offset % kPatternPeriod);
}

QByteArray MinerSimulator::firmwareBytes(qint64 size)
{
    return firmwareChunk(0, size);
}

quint64 MinerSimulator::checksum(QByteArrayView data)
{
    StreamChecksum sum;
    sum.add(data);
    return sum.result();
}

quint64 MinerSimulator::firmwareChecksum(qint64 size)
{
    StreamChecksum sum;
    for (qint64 offset = 0; offset < size; offset += kMaxSlice)
        sum.add(firmwareChunk(offset, std::min(kMaxSlice, size - offset)));
    return sum.result();
}

QString MinerSimulator::errorString() const
{
    return d->error;
}

void MinerSimulator::setMinerPort(quint16 port)
{
    d->minerPort = port;
}

quint16 MinerSimulator::minerPort() const
{
    return d->minerPort;
}

bool MinerSimulator::addMiner(const SimMiner &miner)
{
    if (!isLoopbackV4(miner.address)) {
        d->error = QStringLiteral("%1 is not an address of 127.0.0.0/8").arg(miner.address.toString());
        return false;
    }
    const quint32 key = miner.address.toIPv4Address();
    if (d->hosts.contains(key)) {
        d->error = QStringLiteral("%1 is already a miner").arg(miner.address.toString());
        return false;
    }
    if (d->minerPort == 0 && miner.behaviour == SimBehaviour::Refused) {
        // The shared port must be chosen before a host that never listens.
        QTcpServer probe;
        if (!probe.listen(miner.address, 0)) {
            d->error = probe.errorString();
            return false;
        }
        d->minerPort = probe.serverPort();
    }
    auto *host = new SimMinerHost(miner, d.get(), this);
    if (!host->start(d->minerPort)) {
        delete host;
        return false;
    }
    d->minerPort = host->port();
    d->hosts.insert(key, host);
    d->records[key];
    return true;
}

int MinerSimulator::addFarm(const QHostAddress &first, int count, const SimMiner &templ)
{
    const quint32 base = first.toIPv4Address();
    for (int i = 0; i < count; ++i) {
        SimMiner miner = templ;
        miner.address = QHostAddress(base + quint32(i));
        if (!addMiner(miner))
            return i;
    }
    return count;
}

bool MinerSimulator::setMiner(const SimMiner &miner)
{
    SimMinerHost *host = d->hosts.value(miner.address.toIPv4Address());
    if (!host) {
        d->error = QStringLiteral("%1 is not a miner").arg(miner.address.toString());
        return false;
    }
    return host->reconfigure(miner);
}

SimMiner MinerSimulator::miner(const QHostAddress &address) const
{
    const SimMinerHost *host = d->hosts.value(address.toIPv4Address());
    return host ? host->config() : SimMiner();
}

QList<QHostAddress> MinerSimulator::minerAddresses() const
{
    QList<quint32> keys = d->hosts.keys();
    std::sort(keys.begin(), keys.end());
    QList<QHostAddress> addresses;
    addresses.reserve(keys.size());
    for (quint32 key : keys)
        addresses.append(QHostAddress(key));
    return addresses;
}

void MinerSimulator::invalidateTokens(const QHostAddress &address)
{
    d->records[address.toIPv4Address()].tokens.clear();
}

bool MinerSimulator::startService(const QHostAddress &address, quint16 port)
{
    if (d->service) {
        d->error = QStringLiteral("the service is already running");
        return false;
    }
    auto *service = new SimService(d.get(), this);
    if (!service->start(address, port)) {
        delete service;
        return false;
    }
    d->service = service;
    return true;
}

QUrl MinerSimulator::serviceUrl() const
{
    return d->service ? d->service->url() : QUrl();
}

QJsonArray MinerSimulator::defaultCatalogue(
    const QString &minerName, const QString &platform, const QString &installationType) const
{
    const QString stem = u"/firmware/"_qs + slug(minerName) + u'-' + slug(platform) + u'-' + slug(installationType);
    auto entry = [&](const QString &channel, const QString &version, const QString &label) {
        return QJsonObject { { u"channel"_qs, channel }, { u"version"_qs, version }, { u"label"_qs, label },
            { u"url"_qs, firmwareUrl(stem + u'-' + version + u".bin"_qs).toString() } };
    };
    return { entry(u"latest"_qs, u"2.1.0"_qs, u"Stable"_qs), entry(u"beta"_qs, u"2.2.0-beta.1"_qs, u"Beta"_qs) };
}

void MinerSimulator::setCatalogue(
    const QString &minerName, const QString &platform, const QString &installationType, const QJsonArray &updates)
{
    d->catalogues.insert({ minerName, platform, installationType }, updates);
}

void MinerSimulator::setCatalogueResponse(
    const QString &minerName, const QString &platform, const QString &installationType, const SimResponse &response)
{
    d->catalogueResponses.insert({ minerName, platform, installationType }, response);
}

void MinerSimulator::setCatalogueResponseForAll(const SimResponse &response)
{
    d->catalogueResponseForAll = response;
}

void MinerSimulator::clearCatalogueResponses()
{
    d->catalogues.clear();
    d->catalogueResponses.clear();
    d->catalogueResponseForAll.reset();
}

void MinerSimulator::setCatalogueDelay(int ms)
{
    d->catalogueDelayMs = ms;
}

void MinerSimulator::setVersion(const QString &version)
{
    d->versionResponse = SimResponse();
    d->versionResponse.body = jsonBytes({ { u"version"_qs, version } });
}

void MinerSimulator::setVersionResponse(const SimResponse &response)
{
    d->versionResponse = response;
}

void MinerSimulator::setFirmwareFile(const QString &path, const SimFirmwareFile &file)
{
    d->firmwareFiles.insert(path, file);
}

void MinerSimulator::setDefaultFirmwareSize(qint64 size)
{
    d->defaultFirmwareFile.size = size;
}

qint64 MinerSimulator::defaultFirmwareSize() const
{
    return d->defaultFirmwareFile.size;
}

void MinerSimulator::setDefaultFirmwareFile(const SimFirmwareFile &file)
{
    d->defaultFirmwareFile = file;
}

QUrl MinerSimulator::firmwareUrl(const QString &path) const
{
    QUrl url = serviceUrl();
    url.setPath(path);
    return url;
}

int MinerSimulator::downloadCount(const QString &path) const
{
    return d->downloads.value(path);
}

int MinerSimulator::unlockCount(const QHostAddress &address) const
{
    return d->records.value(address.toIPv4Address()).unlocks;
}

int MinerSimulator::uploadCount(const QHostAddress &address) const
{
    return d->records.value(address.toIPv4Address()).uploads;
}

int MinerSimulator::uploadsInProgress() const
{
    return d->uploadsInProgress;
}

int MinerSimulator::peakUploads() const
{
    return d->peakUploads;
}

int MinerSimulator::peakUploadsToOneMiner() const
{
    int peak = 0;
    for (const SimHostRecord &record : std::as_const(d->records))
        peak = std::max(peak, record.peakUploads);
    return peak;
}

QList<SimRequest> MinerSimulator::requests(const QHostAddress &address) const
{
    return d->records.value(address.toIPv4Address()).requests;
}

QList<SimRequest> MinerSimulator::serviceRequests() const
{
    return d->serviceRequests;
}

SimUpload MinerSimulator::lastUpload(const QHostAddress &address) const
{
    return d->records.value(address.toIPv4Address()).lastUpload;
}

QJsonObject MinerSimulator::stats() const
{
    QJsonObject downloads;
    for (auto it = d->downloads.cbegin(); it != d->downloads.cend(); ++it)
        downloads.insert(it.key(), it.value());
    QJsonObject unlocks;
    QJsonObject uploads;
    for (auto it = d->records.cbegin(); it != d->records.cend(); ++it) {
        if (it->unlocks > 0)
            unlocks.insert(QHostAddress(it.key()).toString(), it->unlocks);
        if (it->uploads > 0)
            uploads.insert(QHostAddress(it.key()).toString(), it->uploads);
    }
    return { { u"downloads"_qs, downloads }, { u"unlocks"_qs, unlocks }, { u"uploads"_qs, uploads },
        { u"uploadsInProgress"_qs, d->uploadsInProgress }, { u"peakUploads"_qs, d->peakUploads },
        { u"peakUploadsToOneMiner"_qs, peakUploadsToOneMiner() }, { u"uploadsCompleted"_qs, d->uploadsCompleted },
        { u"uploadBytes"_qs, double(d->uploadBytes) }, { u"requests"_qs, double(d->requestCount) },
        { u"miners"_qs, int(d->hosts.size()) } };
}

void MinerSimulator::resetCounters()
{
    d->downloads.clear();
    for (SimHostRecord &record : d->records) {
        record.unlocks = 0;
        record.uploads = 0;
        record.requests.clear();
        record.lastUpload = SimUpload();
        record.peakUploads = record.uploadsInProgress;
    }
    d->serviceRequests.clear();
    // Uploads still running keep counting; the peak starts again from them.
    d->peakUploads = d->uploadsInProgress;
    d->uploadsCompleted = 0;
    d->uploadBytes = 0;
    d->requestCount = 0;
}

void MinerSimulator::setRequestHistoryLimit(int limit)
{
    d->historyLimit = limit;
}
