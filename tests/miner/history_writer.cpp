// A second process that writes the update history, for the tests of concurrent writers and of
// a writer killed half-way:
//
//     history_writer PATH MINERS [--pause-ms N] [--no-end]
//
// Begins a run of MINERS miners (10.0.0.1, 10.0.0.2, ...), then for each: its start, its
// result "updated", a line "done <n>" on standard output, and a pause. Ends the run unless
// --no-end.

#include "miner/update_history.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QThread>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    const QString path = args.at(1);
    const int count = args.at(2).toInt();
    int pauseMs = 0;
    const qsizetype pauseAt = args.indexOf(QStringLiteral("--pause-ms"));
    if (pauseAt > 0 && pauseAt + 1 < args.size())
        pauseMs = args.at(pauseAt + 1).toInt();

    HistoryRunStart start;
    start.source = QStringLiteral("bexa-cli");
    start.channel = QStringLiteral("latest");
    start.maxParallel = 1;
    for (int i = 0; i < count; ++i) {
        HistoryMiner miner;
        miner.address = QStringLiteral("10.0.%1.%2").arg(i / 250).arg(i % 250 + 1);
        miner.model = QStringLiteral("S19");
        miner.versionBefore = QStringLiteral("1.0.0");
        miner.targetVersion = QStringLiteral("2.1.0");
        start.miners.append(miner);
    }
    const UpdateHistory history(path);
    const std::shared_ptr<HistoryRunWriter> run = history.beginRun(start);
    QTextStream out(stdout);
    out << "run " << run->id() << Qt::endl;
    for (int i = 0; i < count; ++i) {
        HistoryMiner miner = start.miners.at(i);
        run->minerStarted(miner.address);
        miner.outcome = QStringLiteral("updated");
        miner.versionAfter = miner.targetVersion;
        run->minerEnded(miner);
        out << "done " << (i + 1) << Qt::endl;
        if (pauseMs > 0)
            QThread::msleep(ulong(pauseMs));
    }
    if (!args.contains(QStringLiteral("--no-end")))
        run->end(QStringLiteral("completed"));
    return run->error().isEmpty() ? 0 : 1;
}
