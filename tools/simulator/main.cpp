// bexa-simulator: a farm of QuillonOS miners and the maker's service on loopback addresses,
// for tests, benchmarks and the demo. See --help.

#include "farm_options.h"
#include "miner_simulator.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

int signalPipe[2] = { -1, -1 };

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

void printLine(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printStats(const MinerSimulator &simulator)
{
    printLine(QJsonDocument(simulator.stats()).toJson(QJsonDocument::Compact));
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bexa-simulator"));

    QString message;
    bool help = false;
    const auto options = FarmOptions::parse(QCoreApplication::arguments(), &message, &help);
    if (!options) {
        if (help) {
            printLine(message.toLocal8Bit());
            return 0;
        }
        std::fprintf(stderr, "bexa-simulator: %s\n", qPrintable(message));
        return 2;
    }

    // Thousands of listening sockets plus their connections.
    MinerSimulator::raiseFileLimit();

    MinerSimulator simulator;
    simulator.setMinerPort(options->port);
    simulator.setDefaultFirmwareFile(options->firmware);
    if (!options->version.isEmpty())
        simulator.setVersion(options->version);
    simulator.setCatalogueDelay(options->serviceDelayMs);
    if (options->service && !simulator.startService(options->service->first, options->service->second)) {
        std::fprintf(stderr, "bexa-simulator: service: %s\n", qPrintable(simulator.errorString()));
        return 1;
    }
    for (auto it = options->firmwareFiles.cbegin(); it != options->firmwareFiles.cend(); ++it)
        simulator.setFirmwareFile(it.key(), it.value());
    for (const FarmOptions::Catalogue &catalogue : options->catalogues) {
        QJsonArray updates;
        for (const QJsonValue &value : catalogue.updates) {
            QJsonObject update = value.toObject();
            if (update.value(u"url"_qs).isString())
                update.insert(u"url"_qs,
                    update.value(u"url"_qs).toString().replace(u"{service}"_qs, simulator.serviceUrl().toString()));
            updates.append(update.isEmpty() ? value : QJsonValue(update));
        }
        simulator.setCatalogue(catalogue.minerName, catalogue.platform, catalogue.installationType, updates);
    }
    for (const SimMiner &miner : options->miners) {
        if (!simulator.addMiner(miner)) {
            std::fprintf(stderr, "bexa-simulator: %s\n", qPrintable(simulator.errorString()));
            return 1;
        }
        if (options->list) {
            printLine("miner " + miner.address.toString().toLatin1() + ' '
                + simBehaviourName(miner.behaviour).toLatin1() + ' ' + miner.model.toUtf8());
        }
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("bexa-simulator: socketpair");
        return 1;
    }
    struct sigaction action {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&simulator] {
        char byte = 0;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        printStats(simulator);
        QCoreApplication::quit();
    });

    std::unique_ptr<QSocketNotifier> input;
    QByteArray pending;
    if (options->useStdin) {
        input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(input.get(), &QSocketNotifier::activated, &app, [&simulator, &pending, &input] {
            char buffer[4096];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                input->setEnabled(false);
                QCoreApplication::quit();
                return;
            }
            pending.append(buffer, got);
            qsizetype end;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QByteArray command = pending.left(end).trimmed();
                pending.remove(0, end + 1);
                if (command == "stats") {
                    printStats(simulator);
                } else if (command == "reset") {
                    simulator.resetCounters();
                    printLine("ok");
                } else if (command.startsWith("behave ")) {
                    // "behave ADDRESS BEHAVIOUR": one machine starts to answer another way.
                    const QList<QByteArray> words = command.simplified().split(' ');
                    SimBehaviour behaviour {};
                    SimMiner miner = simulator.miner(QHostAddress(QString::fromLatin1(words.value(1))));
                    if (words.size() == 3 && !miner.address.isNull()
                        && simBehaviourFromName(QString::fromLatin1(words.at(2)), &behaviour)) {
                        miner.behaviour = behaviour;
                        printLine(simulator.setMiner(miner) ? QByteArray("ok")
                                                            : QByteArray("error cannot change ") + words.at(1));
                    } else {
                        printLine("error usage: behave ADDRESS BEHAVIOUR");
                    }
                } else if (command == "quit" || command == "exit") {
                    QCoreApplication::quit();
                } else if (!command.isEmpty()) {
                    printLine("error unknown command: " + command);
                }
            }
        });
    }

    const QByteArray service = options->service ? simulator.serviceUrl().toString().toUtf8() : QByteArray("-");
    printLine("ready port=" + QByteArray::number(simulator.minerPort()) + " service=" + service
        + " miners=" + QByteArray::number(options->miners.size()));
    return app.exec();
}
