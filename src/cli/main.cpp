#include "cli/cli_common.h"
#include "cli/commands.h"

#include <QCoreApplication>
#include <QTextStream>

#include <iterator>
#include <optional>

using namespace Qt::StringLiterals;

namespace
{

// Adding a command: its file under src/cli/, its declaration in commands.h, one line here.
const CliCommand commands[] = {
    {"scan", "TARGET...|FIRST LAST [--targets-file F] [--exclude TARGET] [--json | --csv [--channel C] [--csv-bom]] [--service-url URL] [--miner-port N] [--log] [--max-in-flight N] [--log-file PATH]   find the miners of IPv4 addresses, ranges and CIDR blocks",
     &runScanCommand},
    {"update", "TARGET...|FIRST LAST [--targets-file F] [--exclude TARGET] [--channel C] [--max-parallel N] [--keep-settings true|false] [--password-stdin] [--verify [--verify-timeout SECONDS]] [--skip-current] [--pilot auto|none|N] [--batch N] [--max-failures K|P%] [--json] [--service-url URL] [--miner-port N] [--log] [--max-in-flight N] [--log-file PATH]   update every miner of the targets",
     &runUpdateCommand},
    {"cache", "info|clear [--json]   show or empty the firmware cache shared with the application", &runCacheCommand},
    {"history", "[--miner ADDRESS] [--json]   show the update history shared with the application", &runHistoryCommand},
};

void printUsage(QTextStream &out)
{
    out << "usage: bexa-cli --version\n";
    for (const CliCommand &command : commands)
        out << "       bexa-cli " << command.name << ' ' << command.summary << '\n';
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bexa-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BEXA_VERSION));
    const QStringList args = app.arguments();
    if (args.size() >= 2 && args.at(1) == u"--version") {
        QTextStream(stdout) << BEXA_VERSION << '\n';
        return 0;
    }
    if (args.size() >= 2 && (args.at(1) == u"--help" || args.at(1) == u"-h")) {
        QTextStream out(stdout);
        printUsage(out);
        return 0;
    }
    if (args.size() >= 2) {
        for (const CliCommand &command : commands) {
            if (args.at(1) != QLatin1String(command.name))
                continue;
            QStringList rest = args.mid(2);
            std::optional<QString> logFile;
            try {
                logFile = takeLogFileOption(rest);
            } catch (const UsageError &error) {
                return usageFailure(command.name, error);
            }
            // Every command can write its event log; it lives until the command has returned.
            std::optional<LogFileWriter> writer;
            if (logFile && !rest.contains(u"--help"_s) && !rest.contains(u"-h"_s)) {
                writer.emplace(*logFile);
                if (!writer->isOpen()) {
                    QTextStream(stderr) << "bexa-cli " << command.name << ": cannot write the log file " << *logFile
                                        << ": " << writer->errorString() << '\n';
                    return 2;
                }
            }
            return command.run(rest);
        }
    }
    QTextStream err(stderr);
    printUsage(err);
    return 2;
}
