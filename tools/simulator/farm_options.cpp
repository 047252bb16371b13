#include "farm_options.h"

#include <QCommandLineParser>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace
{

constexpr int kMaxMiners = 65536;

std::optional<QHostAddress> loopback(const QString &text, QString *error)
{
    QHostAddress address;
    bool ok = false;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol
        || (address.toIPv4Address(&ok) >> 24) != 127 || !ok) {
        *error = QStringLiteral("%1 is not an IPv4 address of 127.0.0.0/8").arg(text);
        return std::nullopt;
    }
    return address;
}

QStringList listOf(const QString &text)
{
    QStringList items = text.split(u',', Qt::SkipEmptyParts);
    for (QString &item : items)
        item = item.trimmed();
    return items;
}

bool readMinerObject(const QJsonObject &object, SimMiner *miner, QString *error)
{
    auto text = [&object](const char *key, QString *field) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isString())
            *field = value.toString();
        else if (value.isNull())
            *field = QString();
    };
    text("model", &miner->model);
    text("platform", &miner->platform);
    text("installType", &miner->installType);
    text("buildName", &miner->buildName);
    text("hostname", &miner->hostname);
    text("fwVersion", &miner->fwVersion);
    text("password", &miner->password);
    miner->delayMs = object.value(u"delayMs"_qs).toInt(miner->delayMs);
    miner->uploadDelayMs = object.value(u"uploadDelayMs"_qs).toInt(miner->uploadDelayMs);
    miner->rebootMs = object.value(u"rebootMs"_qs).toInt(miner->rebootMs);
    miner->rebootDelayMs = object.value(u"rebootDelayMs"_qs).toInt(miner->rebootDelayMs);
    miner->versionAfterUpdate = object.value(u"versionAfterUpdate"_qs).toString(miner->versionAfterUpdate);
    const QString behaviour = object.value(u"behaviour"_qs).toString(u"normal"_qs);
    if (!simBehaviourFromName(behaviour, &miner->behaviour)) {
        *error = QStringLiteral("unknown behaviour \"%1\"").arg(behaviour);
        return false;
    }
    return true;
}

bool readFirmwareFile(const QJsonObject &object, SimFirmwareFile *file)
{
    file->size = qint64(object.value(u"size"_qs).toDouble(double(file->size)));
    file->status = object.value(u"status"_qs).toInt(file->status);
    file->cacheControl = object.value(u"cacheControl"_qs).toString().toLatin1();
    file->etag = object.value(u"etag"_qs).toString().toLatin1();
    if (object.contains(u"lastModified"_qs))
        file->lastModified = QDateTime::fromString(object.value(u"lastModified"_qs).toString(), Qt::ISODate);
    file->announceLength = object.value(u"announceLength"_qs).toBool(true);
    file->truncateAfter = qint64(object.value(u"truncateAfter"_qs).toDouble(-1));
    file->bytesPerSecond = qint64(object.value(u"bytesPerSecond"_qs).toDouble(0));
    return file->size >= 0;
}

// {"port": 8080,
//  "miners": [{"address": "127.10.0.1", "count": 3, "behaviour": "normal", "model": "S19", ...}],
//  "firmwareFiles": {"/firmware/x.bin": {"size": n, "status": 200, "cacheControl": "max-age=60",
//                    "etag": "\"v1\"", "lastModified": "2026-01-02T03:04:05Z", "announceLength": true,
//                    "truncateAfter": n, "bytesPerSecond": n}},
//  "catalogue": [{"minerName": "S19", "platform": "xil", "installationType": "nand",
//                 "updates": [{"channel": "latest", ..., "url": "{service}/firmware/x.bin"}]}]}
bool readFarmFile(const QString &path, FarmOptions *options, bool *portSet, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (!document.isObject()) {
        *error = QStringLiteral("%1: not a JSON object (%2)").arg(path, parseError.errorString());
        return false;
    }
    const QJsonObject root = document.object();
    if (root.contains(u"port"_qs)) {
        options->port = quint16(root.value(u"port"_qs).toInt());
        *portSet = true;
    }
    for (const QJsonValue &entry : root.value(u"miners"_qs).toArray()) {
        const QJsonObject object = entry.toObject();
        const auto first = loopback(object.value(u"address"_qs).toString(), error);
        if (!first)
            return false;
        SimMiner miner;
        if (!readMinerObject(object, &miner, error))
            return false;
        const int count = object.value(u"count"_qs).toInt(1);
        for (int i = 0; i < count; ++i) {
            miner.address = QHostAddress(first->toIPv4Address() + quint32(i));
            options->miners.append(miner);
        }
    }
    const QJsonObject files = root.value(u"firmwareFiles"_qs).toObject();
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        SimFirmwareFile file;
        if (!it.key().startsWith(u'/') || !readFirmwareFile(it.value().toObject(), &file)) {
            *error = QStringLiteral("%1: bad firmware file entry \"%2\"").arg(path, it.key());
            return false;
        }
        options->firmwareFiles.insert(it.key(), file);
    }
    for (const QJsonValue &entry : root.value(u"catalogue"_qs).toArray()) {
        const QJsonObject object = entry.toObject();
        options->catalogues.append({ object.value(u"minerName"_qs).toString(), object.value(u"platform"_qs).toString(),
            object.value(u"installationType"_qs).toString(), object.value(u"updates"_qs).toArray() });
    }
    return true;
}

} // namespace

std::optional<QList<QPair<SimBehaviour, int>>> parseMix(const QString &text, QString *error)
{
    QList<QPair<SimBehaviour, int>> weights;
    for (const QString &item : listOf(text)) {
        const QStringList nameAndWeight = item.split(u':');
        SimBehaviour behaviour {};
        if (!simBehaviourFromName(nameAndWeight.value(0).trimmed(), &behaviour)) {
            *error = QStringLiteral("unknown behaviour \"%1\" in --mix").arg(nameAndWeight.value(0));
            return std::nullopt;
        }
        bool ok = true;
        const int weight = nameAndWeight.size() > 1 ? nameAndWeight[1].trimmed().toInt(&ok) : 1;
        if (!ok || weight < 0 || nameAndWeight.size() > 2) {
            *error = QStringLiteral("bad weight in --mix item \"%1\"").arg(item);
            return std::nullopt;
        }
        if (weight > 0)
            weights.append({ behaviour, weight });
    }
    if (weights.isEmpty()) {
        *error = QStringLiteral("--mix names no behaviour");
        return std::nullopt;
    }
    return weights;
}

QList<SimBehaviour> spreadMix(const QList<QPair<SimBehaviour, int>> &weights, int count)
{
    QList<SimBehaviour> out;
    if (weights.isEmpty())
        return out;
    int total = 0;
    for (const auto &entry : weights)
        total += entry.second;
    QList<int> current(weights.size(), 0);
    out.reserve(count);
    for (int n = 0; n < count; ++n) {
        qsizetype best = 0;
        for (qsizetype i = 0; i < weights.size(); ++i) {
            current[i] += weights[i].second;
            if (current[i] > current[best])
                best = i;
        }
        current[best] -= total;
        out.append(weights[best].first);
    }
    return out;
}

std::optional<FarmOptions> FarmOptions::parse(const QStringList &arguments, QString *message, bool *help)
{
    *help = false;
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulates a farm of QuillonOS miners and the maker's web service on loopback addresses.\n"
                       "Prints \"ready port=<port> service=<url|-> miners=<n>\" when listening. Standard input\n"
                       "commands: \"stats\" (one JSON line), \"reset\", \"quit\"; the end of standard input stops it.\n"
                       "Behaviours: normal refused silent slow otherpage notfoundnamed info500 infonosystem\n"
                       "infowrongtypes wrongpassword unlocknotoken upload500 uploadafter2 uploadafterfloat\n"
                       "uploadafterstring endlessbody rootlatin1 rootbadutf8 infoutf8 infolatin1 infobadutf8\n"
                       "firsttoken401 refusetokens rebootafterunlock infohuge rebootnewversion rebootoldversion\n"
                       "neverback."));
    parser.addHelpOption();
    const QCommandLineOption farm(
        u"farm"_qs, u"Miners on every address of FIRST-LAST (or one address)."_qs, u"range"_qs);
    const QCommandLineOption miners(u"miners"_qs, u"Number of miners placed from the start of --in."_qs, u"n"_qs);
    const QCommandLineOption in(u"in"_qs, u"Network for --miners, as 127.20.0.0/16."_qs, u"cidr"_qs);
    const QCommandLineOption farmFile(u"farm-file"_qs,
        u"JSON farm: {\"port\":n,\"miners\":[{\"address\",\"count\",\"behaviour\",\"model\",...}]}."_qs, u"file"_qs);
    const QCommandLineOption port(
        u"port"_qs, u"Miner port shared by all addresses (default 80; 0 picks a free one)."_qs, u"port"_qs);
    const QCommandLineOption mix(u"mix"_qs, u"Behaviours by weight, as normal:36,silent:1,upload500:1."_qs, u"mix"_qs);
    const QCommandLineOption models(u"models"_qs, u"Models, given to the miners in turn (default S19)."_qs, u"list"_qs);
    const QCommandLineOption platforms(u"platforms"_qs, u"Platforms in turn (default xil)."_qs, u"list"_qs);
    const QCommandLineOption installTypes(
        u"install-types"_qs, u"Installation types in turn (default nand)."_qs, u"list"_qs);
    const QCommandLineOption fwVersion(
        u"fw-version"_qs, u"Firmware version the miners report (default 1.0.0)."_qs, u"version"_qs);
    const QCommandLineOption password(u"password"_qs, u"Miner password (default rudur)."_qs, u"password"_qs);
    const QCommandLineOption slowMs(u"slow-ms"_qs, u"Delay of the slow miners' answers (default 6000)."_qs, u"ms"_qs);
    const QCommandLineOption uploadDelay(
        u"upload-delay-ms"_qs, u"Time each miner takes to answer a complete upload."_qs, u"ms"_qs);
    const QCommandLineOption service(
        u"service"_qs, u"Start the maker's service on ADDRESS:PORT (port 0 picks one)."_qs, u"address:port"_qs);
    const QCommandLineOption firmwareMb(
        u"firmware-mb"_qs, u"Size of the generated firmware files in MiB (default 1)."_qs, u"n"_qs);
    const QCommandLineOption firmwareBytes(
        u"firmware-bytes"_qs, u"Size of the generated firmware files in bytes."_qs, u"n"_qs);
    const QCommandLineOption downloadRate(
        u"download-kbps"_qs, u"Limit each firmware download to this many KiB/s."_qs, u"n"_qs);
    const QCommandLineOption cacheControl(
        u"cache-control"_qs, u"Cache-Control header of the firmware files."_qs, u"value"_qs);
    const QCommandLineOption version(
        u"version-reply"_qs, u"Version named by the version endpoint (default 0.0.25)."_qs, u"version"_qs);
    const QCommandLineOption serviceDelay(u"service-delay-ms"_qs,
        u"The service answers catalogue queries this long after they arrive (default 0)."_qs, u"ms"_qs);
    const QCommandLineOption noStdin(u"no-stdin"_qs, u"Ignore standard input; run until a signal."_qs);
    const QCommandLineOption list(
        u"list"_qs, u"Print \"miner <address> <behaviour> <model>\" for every miner before \"ready\"."_qs);
    parser.addOptions({ farm, miners, in, farmFile, port, mix, models, platforms, installTypes, fwVersion, password,
        slowMs, uploadDelay, service, firmwareMb, firmwareBytes, downloadRate, cacheControl, version, serviceDelay,
        noStdin, list });
    if (!parser.parse(arguments)) {
        *message = parser.errorText();
        return std::nullopt;
    }
    if (parser.isSet(u"help"_qs)) {
        *help = true;
        *message = parser.helpText();
        return std::nullopt;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *message = QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().constFirst());
        return std::nullopt;
    }

    FarmOptions options;
    auto number = [&parser, message](const QCommandLineOption &option, qint64 min, qint64 max, qint64 *out) {
        if (!parser.isSet(option))
            return true;
        bool ok = false;
        const qint64 value = parser.value(option).toLongLong(&ok);
        if (!ok || value < min || value > max) {
            *message = QStringLiteral("--%1 must be a number from %2 to %3")
                           .arg(option.names().constFirst())
                           .arg(min)
                           .arg(max);
            return false;
        }
        *out = value;
        return true;
    };

    // Addresses of the generated farm.
    QList<QHostAddress> addresses;
    if (parser.isSet(farm)) {
        const QStringList ends = parser.value(farm).split(u'-');
        const auto first = loopback(ends.value(0).trimmed(), message);
        const auto last = first ? loopback(ends.value(ends.size() > 1 ? 1 : 0).trimmed(), message) : std::nullopt;
        if (!first || !last || ends.size() > 2)
            return std::nullopt;
        const quint32 a = first->toIPv4Address();
        const quint32 b = last->toIPv4Address();
        if (b < a || b - a >= kMaxMiners) {
            *message = QStringLiteral("--farm must run upward over at most %1 addresses").arg(kMaxMiners);
            return std::nullopt;
        }
        for (quint32 v = a; v <= b; ++v)
            addresses.append(QHostAddress(v));
    }
    if (parser.isSet(miners) != parser.isSet(in)) {
        *message = QStringLiteral("--miners and --in go together");
        return std::nullopt;
    }
    if (parser.isSet(miners)) {
        const auto subnet = QHostAddress::parseSubnet(parser.value(in));
        bool ok = false;
        const quint32 network = subnet.first.toIPv4Address(&ok);
        if (!ok || (network >> 24) != 127 || subnet.second < 8 || subnet.second > 30) {
            *message = QStringLiteral("--in must be a network inside 127.0.0.0/8, as 127.20.0.0/16");
            return std::nullopt;
        }
        const qint64 hosts = (qint64(1) << (32 - subnet.second)) - 2;
        qint64 count = 0;
        if (!number(miners, 1, std::min<qint64>(hosts, kMaxMiners), &count))
            return std::nullopt;
        for (qint64 i = 1; i <= count; ++i)
            addresses.append(QHostAddress(network + quint32(i)));
    }

    QList<SimBehaviour> behaviours(addresses.size(), SimBehaviour::Normal);
    if (parser.isSet(mix)) {
        const auto weights = parseMix(parser.value(mix), message);
        if (!weights)
            return std::nullopt;
        behaviours = spreadMix(*weights, int(addresses.size()));
    }
    const QStringList modelList = parser.isSet(models) ? listOf(parser.value(models)) : QStringList { u"S19"_qs };
    const QStringList platformList
        = parser.isSet(platforms) ? listOf(parser.value(platforms)) : QStringList { u"xil"_qs };
    const QStringList installList
        = parser.isSet(installTypes) ? listOf(parser.value(installTypes)) : QStringList { u"nand"_qs };
    if (modelList.isEmpty() || platformList.isEmpty() || installList.isEmpty()) {
        *message = QStringLiteral("--models, --platforms and --install-types need at least one name");
        return std::nullopt;
    }
    qint64 slow = 6000;
    qint64 uploadDelayMs = 0;
    if (!number(slowMs, 0, 3600000, &slow) || !number(uploadDelay, 0, 3600000, &uploadDelayMs))
        return std::nullopt;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        SimMiner miner;
        miner.address = addresses[i];
        miner.behaviour = behaviours[i];
        miner.model = modelList[i % modelList.size()];
        miner.platform = platformList[i % platformList.size()];
        miner.installType = installList[i % installList.size()];
        if (parser.isSet(fwVersion))
            miner.fwVersion = parser.value(fwVersion);
        if (parser.isSet(password))
            miner.password = parser.value(password);
        miner.delayMs = int(slow);
        miner.uploadDelayMs = int(uploadDelayMs);
        options.miners.append(miner);
    }

    bool portSet = false;
    if (parser.isSet(farmFile) && !readFarmFile(parser.value(farmFile), &options, &portSet, message))
        return std::nullopt;
    qint64 portValue = options.port;
    if (!number(port, 0, 65535, &portValue))
        return std::nullopt;
    options.port = quint16(portValue);

    if (parser.isSet(service)) {
        const QString text = parser.value(service);
        const qsizetype colon = text.lastIndexOf(u':');
        const auto address = loopback(colon < 0 ? text : text.left(colon), message);
        if (!address)
            return std::nullopt;
        bool ok = true;
        const uint servicePort = colon < 0 ? 0 : text.mid(colon + 1).toUInt(&ok);
        if (!ok || servicePort > 65535) {
            *message = QStringLiteral("--service wants ADDRESS:PORT inside 127.0.0.0/8");
            return std::nullopt;
        }
        options.service = qMakePair(*address, quint16(servicePort));
    }
    qint64 mib = 1;
    qint64 bytes = -1;
    qint64 kbps = 0;
    if (!number(firmwareMb, 0, 1 << 20, &mib) || !number(firmwareBytes, 0, qint64(1) << 40, &bytes)
        || !number(downloadRate, 0, qint64(1) << 30, &kbps))
        return std::nullopt;
    options.firmware.size = bytes >= 0 ? bytes : mib * 1024 * 1024;
    options.firmware.bytesPerSecond = kbps * 1024;
    options.firmware.cacheControl = parser.value(cacheControl).toLatin1();
    options.version = parser.value(version);
    qint64 delay = 0;
    if (!number(serviceDelay, 0, 3600000, &delay))
        return std::nullopt;
    options.serviceDelayMs = int(delay);
    options.useStdin = !parser.isSet(noStdin);
    options.list = parser.isSet(list);
    if (options.miners.isEmpty() && !options.service) {
        *message = QStringLiteral("nothing to simulate: give --farm, --miners/--in, --farm-file or --service");
        return std::nullopt;
    }
    return options;
}
