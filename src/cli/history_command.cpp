// bexa-cli history: the update history that the application and bexa-cli keep, every bulk
// update with each miner's outcome, newest last.

#include "cli/cli_common.h"
#include "cli/commands.h"

#include "miner/update_history.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <algorithm>

namespace
{

constexpr auto usage
    = "usage: bexa-cli history [--miner ADDRESS] [--json]\n"
      "  Prints the update history that the application and bexa-cli keep: every bulk update\n"
      "  (plan, channel, versions, start, end, how it ended) with each miner's outcome, newest last.\n"
      "  --miner ADDRESS  only the runs that held this miner, and only its line\n"
      "  --json           one JSON object: {\"runs\": [{\"id\", \"source\", \"start\", \"end\", \"channel\",\n"
      "                   \"versions\", \"plan\", \"maxParallel\", \"verify\", \"ending\", \"reason\", \"events\",\n"
      "                   \"miners\": [{\"address\", \"hostName\", \"model\", \"platform\", \"installType\", "
      "\"stage\",\n"
      "                   \"versionBefore\", \"targetVersion\", \"versionAfter\", \"outcome\", \"failure\",\n"
      "                   \"start\", \"end\"}]}]}\n"
      "Exit status: 0 printed (also an empty history), 1 the history could not be read, 2 bad arguments.\n";

QString localTime(const QDateTime &time)
{
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QStringLiteral("-");
}

void printText(QTextStream &out, const QList<HistoryRun> &runs)
{
    for (const HistoryRun &run : runs) {
        QString end = QStringLiteral("…");
        if (run.end.isValid())
            end = run.end.toLocalTime().date() == run.start.toLocalTime().date()
                ? run.end.toLocalTime().toString(QStringLiteral("HH:mm:ss"))
                : localTime(run.end);
        out << localTime(run.start) << " - " << end << "  " << run.source << "  channel " << terminalText(run.channel);
        const QStringList versions = run.versions();
        if (!versions.isEmpty())
            out << " (" << terminalText(versions.join(QStringLiteral(", "))) << ')';
        out << "  " << (run.plan ? run.plan->describe() : QStringLiteral("all at once")) << '\n';
        out << "  " << run.ending;
        if (!run.reason.isEmpty())
            out << ": " << terminalText(run.reason);
        out << '\n';

        qsizetype addressWidth = 0;
        qsizetype hostWidth = 0;
        for (const HistoryMiner &miner : run.miners) {
            addressWidth = std::max(addressWidth, miner.address.size());
            hostWidth = std::max(hostWidth, terminalText(miner.hostName).size());
        }
        for (const HistoryMiner &miner : run.miners) {
            out << "  " << terminalText(miner.address).leftJustified(addressWidth + 2)
                << terminalText(miner.hostName).leftJustified(hostWidth + 2)
                << terminalText(QStringList { miner.model, miner.platform, miner.installType }.join(u' '));
            if (!miner.stage.isEmpty())
                out << "  " << miner.stage;
            const QString after = miner.versionAfter.isEmpty() ? QStringLiteral("?") : miner.versionAfter;
            out << "  " << terminalText(miner.versionBefore.isEmpty() ? QStringLiteral("?") : miner.versionBefore)
                << " -> " << terminalText(after) << "  " << miner.outcome;
            if (!miner.failure.isEmpty() && !miner.failure.startsWith(miner.outcome))
                out << ": " << terminalText(miner.failure);
            else if (!miner.failure.isEmpty())
                out << terminalText(miner.failure.mid(miner.outcome.size()));
            out << '\n';
        }
    }
    if (runs.isEmpty())
        out << "No updates recorded.\n";
}

} // namespace

int runHistoryCommand(const QStringList &args)
{
    if (helpRequested(args, usage))
        return 0;
    QString miner;
    bool json = false;
    try {
        for (qsizetype i = 0; i < args.size(); ++i) {
            const QString &arg = args.at(i);
            if (arg == u"--json") {
                json = true;
            } else if (arg == u"--miner" || arg.startsWith(u"--miner=")) {
                QString value;
                if (arg.contains(u'='))
                    value = arg.section(u'=', 1);
                else if (i + 1 < args.size())
                    value = args.at(++i);
                else
                    throw UsageError { QStringLiteral("--miner needs a value") };
                miner = parseIpv4(value, QStringLiteral("looked up")).toString();
            } else if (arg.startsWith(u'-')) {
                throw UsageError { QStringLiteral("unknown option: ") + arg };
            } else {
                throw UsageError { QStringLiteral("unexpected argument: ") + arg };
            }
        }
    } catch (const UsageError &error) {
        return usageFailure("history", error);
    }

    // The application's own history, not a separate one for the command-line tool.
    QCoreApplication::setOrganizationName(QStringLiteral("Korvel"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("korvel.example"));
    QCoreApplication::setApplicationName(QStringLiteral("Bexa"));
    const UpdateHistory history;
    QString error;
    const QList<HistoryRun> runs = history.runs(miner, &error);
    if (!error.isEmpty()) {
        QTextStream(stderr) << "bexa-cli history: cannot read " << history.path() << ": " << error << '\n';
        return 1;
    }
    QTextStream out(stdout);
    if (json) {
        QJsonArray list;
        for (const HistoryRun &run : runs)
            list.append(run.toJson());
        out << QJsonDocument(QJsonObject { { QStringLiteral("runs"), list } }).toJson(QJsonDocument::Indented);
    } else {
        printText(out, runs);
    }
    return 0;
}
