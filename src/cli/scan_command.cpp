// bexa-cli scan: finds the miners of an IPv4 range with the application's own core objects,
// waits for each miner's first refresh and prints them in the manager's order.

#include "cli/cli_common.h"
#include "cli/commands.h"
#include "cli/target_arguments.h"

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"
#include "miner/miner_scan_range.h"
#include "miner/miner_table_csv.h"
#include "settings/settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <QCoroTask>

#include <cstdio>
#include <optional>
#include <unistd.h>

namespace
{

constexpr auto usage
    = "usage: bexa-cli scan TARGET... | FIRST LAST [--targets-file F] [--exclude TARGET]\n"
      "                     [--json | --csv [--channel C] [--csv-bom]] [--service-url URL] [--miner-port N]\n"
      "                     [--log]\n"
      "  Probes every address of the targets (IPv4), less the exclusions, each once in address order,\n"
      "  and prints the miners found in one list.\n" BEXA_CLI_TARGET_USAGE "Options:\n"
      "  --json             one JSON array instead of aligned rows; each miner's \"refresh\" is \"ok\" or\n"
      "                     why its description or update list could not be read\n"
      "  --csv              the miner table as CSV (RFC 4180, UTF-8): address, host name, model, platform,\n"
      "                     installation type, build name, firmware version, the version the channel\n"
      "                     offers, the refresh and the update outcome\n"
      "  --channel C        channel of the CSV's available version (default \"latest\")\n"
      "  --csv-bom          --csv, the file starting with the UTF-8 byte-order mark, for spreadsheets\n"
      "                     that otherwise guess the encoding\n"
      "  --service-url URL  base URL of the maker's service (catalogue)\n"
      "  --miner-port N     port of the miners' web interface (default 80)\n"
      "  --log              print the event log to standard error as it is written\n"
      "Exit status: 0 scan completed, 1 some addresses could not be probed, 2 bad arguments.\n";

struct ScanOptions {
    std::optional<MinerScanRange> range;
    bool json = false;
    bool csv = false;
    bool csvBom = false;
    QString channel = QStringLiteral("latest");
    bool log = false;
    std::optional<QUrl> serviceUrl;
    quint16 minerPort = Miner::defaultPort();
};

ScanOptions parseArguments(const QStringList &args)
{
    ScanOptions options;
    TargetArguments targets;
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString arg = args.at(i);
        QString value;
        bool hasValue = false;
        if (arg.startsWith(u"--") && arg.contains(u'=')) {
            value = arg.section(u'=', 1);
            arg = arg.section(u'=', 0, 0);
            hasValue = true;
        }
        auto takeValue = [&]() -> QString {
            if (hasValue)
                return value;
            if (i + 1 >= args.size())
                throw UsageError { arg + QStringLiteral(" needs a value") };
            return args.at(++i);
        };
        if (arg == u"--json") {
            options.json = true;
        } else if (arg == u"--csv") {
            options.csv = true;
        } else if (arg == u"--csv-bom") {
            options.csv = true;
            options.csvBom = true;
        } else if (arg == u"--channel") {
            options.channel = takeValue();
            if (options.channel.isEmpty())
                throw UsageError { QStringLiteral("--channel needs a channel name") };
        } else if (arg == u"--log") {
            options.log = true;
        } else if (arg == u"--service-url") {
            options.serviceUrl = parseServiceUrl(takeValue());
        } else if (arg == u"--miner-port") {
            options.minerPort = parseMinerPort(takeValue());
        } else if (targets.takeOption(arg, takeValue)) {
        } else if (arg.startsWith(u'-') && arg.size() > 1) {
            throw UsageError { QStringLiteral("unknown option: ") + arg };
        } else {
            targets.addTarget(arg);
        }
    }
    if (options.json && options.csv)
        throw UsageError { QStringLiteral("--json and --csv exclude each other") };
    options.range = targets.range();
    return options;
}

QString orDash(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("-") : text;
}

QStringList rowOf(const MinerKorvelOS &miner)
{
    QStringList row { miner.name(), orDash(miner.firmwareVersion().value_or(QString())) };
    for (int i = 0; i < 5; ++i)
        row.append(miner.details().size() == 5 ? orDash(miner.details().at(i)) : QStringLiteral("-"));
    QStringList versions;
    for (const KorvelUpdate &update : miner.updates())
        versions.append(update.channel + u'=' + update.version);
    row.append(versions.isEmpty() ? QStringLiteral("-") : versions.join(u','));
    return row;
}

QJsonValue textOrNull(const MinerKorvelOS &miner, int detail)
{
    return miner.details().size() == 5 ? QJsonValue(miner.details().at(detail)) : QJsonValue(QJsonValue::Null);
}

QJsonObject jsonOf(const MinerKorvelOS &miner)
{
    QJsonArray updates;
    for (const KorvelUpdate &update : miner.updates()) {
        updates.append(
            QJsonObject { { QStringLiteral("channel"), update.channel }, { QStringLiteral("version"), update.version },
                { QStringLiteral("label"), update.label }, { QStringLiteral("url"), update.url } });
    }
    return QJsonObject {
        { QStringLiteral("address"), miner.name() },
        { QStringLiteral("firmwareVersion"),
            miner.firmwareVersion() ? QJsonValue(*miner.firmwareVersion()) : QJsonValue(QJsonValue::Null) },
        { QStringLiteral("model"), textOrNull(miner, 0) },
        { QStringLiteral("platform"), textOrNull(miner, 1) },
        { QStringLiteral("installType"), textOrNull(miner, 2) },
        { QStringLiteral("buildName"), textOrNull(miner, 3) },
        { QStringLiteral("hostname"), textOrNull(miner, 4) },
        { QStringLiteral("updates"), updates },
        // "ok", or why the description or the update list could not be read: an empty list
        // of updates means "none" only with "ok".
        { QStringLiteral("refresh"), outcomeText(miner.refreshOutcome()) },
    };
}

void printRows(const MinerManager &manager, bool header)
{
    QList<QStringList> rows;
    if (header) {
        rows.append(QStringList { QStringLiteral("ADDRESS"), QStringLiteral("FIRMWARE"), QStringLiteral("MODEL"),
            QStringLiteral("PLATFORM"), QStringLiteral("INSTALL"), QStringLiteral("BUILD"), QStringLiteral("HOSTNAME"),
            QStringLiteral("UPDATES") });
    }
    for (qsizetype i = 0; i < manager.size(); ++i) {
        if (const auto *miner = qobject_cast<const MinerKorvelOS *>(manager.at(i)))
            rows.append(rowOf(*miner));
    }
    QList<qsizetype> widths;
    for (const QStringList &row : rows) {
        for (qsizetype c = 0; c < row.size(); ++c) {
            if (widths.size() <= c)
                widths.append(0);
            widths[c] = std::max(widths[c], row.at(c).size());
        }
    }
    QTextStream out(stdout);
    for (const QStringList &row : rows) {
        QString line;
        for (qsizetype c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? row.at(c).leftJustified(widths.at(c) + 2) : row.at(c);
        out << terminalText(line) << '\n';
    }
}

QCoro::Task<int> scan(ScanOptions options)
{
    MinerManager manager;
    manager.setMinerPort(options.minerPort);
    const MinerScanRange range = *options.range;

    const bool showProgress = isatty(STDERR_FILENO) != 0;
    QElapsedTimer sinceShown;
    sinceShown.start();
    if (showProgress) {
        QObject::connect(
            &manager, &MinerManager::scanProgressChanged, &manager, [&sinceShown](const ScanProgress &progress) {
                if (sinceShown.elapsed() < 100 && progress.probed != progress.total)
                    return;
                sinceShown.restart();
                QTextStream(stderr) << "\r\x1b[KProbed " << progress.probed << " of " << progress.total
                                    << " addresses, " << progress.found << " miners" << Qt::flush;
            });
    }

    try {
        co_await manager.findMiners(range);
    } catch (const BexaException &failure) {
        QTextStream(stderr) << "bexa-cli scan: " << failure.toString() << '\n';
        co_return 1;
    }
    const ScanProgress progress = manager.scanProgress();
    if (showProgress)
        QTextStream(stderr) << "\r\x1b[KProbed " << progress.probed << " of " << progress.total << " addresses, "
                            << manager.size() << " miners; reading their descriptions..." << Qt::endl;
    co_await manager.waitForRefreshes();

    if (options.csv) {
        QFile out;
        if (!out.open(stdout, QIODevice::WriteOnly))
            co_return 1;
        out.write(minersCsv(manager.miners(), manager, options.channel, options.csvBom));
    } else if (options.json) {
        QJsonArray array;
        for (qsizetype i = 0; i < manager.size(); ++i) {
            if (const auto *miner = qobject_cast<const MinerKorvelOS *>(manager.at(i)))
                array.append(jsonOf(*miner));
        }
        QTextStream(stdout) << QJsonDocument(array).toJson(QJsonDocument::Indented);
    } else {
        printRows(manager, isatty(STDOUT_FILENO) != 0);
    }
    if (progress.scanErrors > 0) {
        QTextStream(stderr) << "bexa-cli scan: " << progress.scanErrors
                            << " addresses could not be probed (out of sockets); the list may be incomplete\n";
        co_return 1;
    }
    co_return 0;
}

} // namespace

int runScanCommand(const QStringList &args)
{
    if (helpRequested(args, usage))
        return 0;
    ScanOptions options;
    try {
        options = parseArguments(args);
    } catch (const UsageError &error) {
        return usageFailure("scan", error);
    }
    prepareRun(options.serviceUrl, options.log);
    return QCoro::waitFor(scan(options));
}
