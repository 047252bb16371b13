// bexa-cli cache: the firmware cache that the application and bexa-cli share. "info" shows
// what it holds, "clear" empties it (safe while the application runs: both take the cache's
// lock file for every change).

#include "cli/cli_common.h"
#include "cli/commands.h"

#include "korvel/korvel_update_cache.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTextStream>

namespace
{

constexpr auto usage = "usage: bexa-cli cache info|clear [--json]\n"
                       "  info    prints the firmware cache's folder, its entries and its size\n"
                       "  clear   removes every cached firmware file (downloads running now are kept)\n"
                       "  --json  one JSON object instead of text\n"
                       "Exit status: 0 done, 1 the cache could not be changed, 2 bad arguments.\n";

QString sizeText(qint64 bytes)
{
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeIecFormat);
}

} // namespace

int runCacheCommand(const QStringList &args)
{
    if (helpRequested(args, usage))
        return 0;
    QString action;
    bool json = false;
    try {
        for (const QString &arg : args) {
            if (arg == u"--json")
                json = true;
            else if (arg.startsWith(u'-'))
                throw UsageError { QStringLiteral("unknown option: ") + arg };
            else if (action.isEmpty() && (arg == u"info" || arg == u"clear"))
                action = arg;
            else
                throw UsageError { QStringLiteral("unknown action: ") + arg };
        }
        if (action.isEmpty())
            throw UsageError { QStringLiteral("give info or clear") };
    } catch (const UsageError &error) {
        return usageFailure("cache", error);
    }

    // The application's own cache, not a separate one for the command-line tool.
    QCoreApplication::setOrganizationName(QStringLiteral("Korvel"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("korvel.example"));
    QCoreApplication::setApplicationName(QStringLiteral("Bexa"));
    KorvelUpdateCache &cache = KorvelUpdateCache::instance();
    QTextStream out(stdout);

    if (action == u"info") {
        const qsizetype entries = cache.entryCount();
        const qint64 bytes = cache.storedBytes();
        if (json) {
            out << QJsonDocument(
                QJsonObject { { QStringLiteral("folder"), cache.storeDir() },
                    { QStringLiteral("index"), cache.indexPath() }, { QStringLiteral("entries"), double(entries) },
                    { QStringLiteral("bytes"), double(bytes) } })
                       .toJson(QJsonDocument::Compact)
                << '\n';
        } else {
            out << "folder   " << cache.storeDir() << '\n'
                << "index    " << cache.indexPath() << '\n'
                << "entries  " << entries << '\n'
                << "size     " << sizeText(bytes) << " (" << bytes << " bytes)\n";
        }
        return 0;
    }

    const KorvelUpdateCache::ClearResult result = cache.clear();
    if (!result.error.isEmpty()) {
        QTextStream(stderr) << "bexa-cli cache: " << result.error << '\n';
        return 1;
    }
    if (json) {
        out << QJsonDocument(QJsonObject { { QStringLiteral("files"), result.files },
                                 { QStringLiteral("bytes"), double(result.bytes) } })
                   .toJson(QJsonDocument::Compact)
            << '\n';
    } else {
        out << "Firmware cache cleared: " << result.files << " files, " << sizeText(result.bytes) << ".\n";
    }
    return 0;
}
