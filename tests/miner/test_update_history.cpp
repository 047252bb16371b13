// The update history file: what a run writes and how it reads back, secrets kept out, writers
// in several processes at once, a writer killed half-way, and the bounds of age and size.

#include "eventlog/event_log.h"
#include "miner/update_history.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

using namespace Qt::StringLiterals;

namespace
{

HistoryMiner member(const QString &address, const QString &stage)
{
    HistoryMiner miner;
    miner.address = address;
    miner.hostName = u"rig-"_s + address;
    miner.model = u"S19"_s;
    miner.platform = u"xil"_s;
    miner.installType = u"nand"_s;
    miner.stage = stage;
    miner.versionBefore = u"1.0.0"_s;
    miner.targetVersion = u"2.1.0"_s;
    return miner;
}

HistoryMiner ended(HistoryMiner miner, const QString &outcome, const QString &failure = {})
{
    miner.outcome = outcome;
    miner.failure = failure;
    miner.versionAfter = outcome == u"updated" ? miner.targetVersion : miner.versionBefore;
    return miner;
}

QList<QByteArray> fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A run as a writer in another process wrote it (the helper history_writer).
struct Helper {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();

    void start(const QString &path, int miners, const QStringList &more = {})
    {
        process->start(QStringLiteral(HISTORY_WRITER_PATH), QStringList { path, QString::number(miners) } + more);
    }
    // Waits for the line "done <n>".
    bool waitForDone(int n)
    {
        const QByteArray wanted = "done " + QByteArray::number(n);
        QByteArray seen;
        while (!seen.contains(wanted)) {
            if (!process->waitForReadyRead(10000))
                return false;
            seen += process->readAllStandardOutput();
        }
        return true;
    }
};

} // namespace

class TestUpdateHistory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        _path = _dir->filePath(u"history/update-history.jsonl"_s);
        EventLog::instance().clear();
    }

    // A rollout as the history keeps it, read back whole and for one miner.
    void runReadsBack()
    {
        const UpdateHistory history(_path);
        HistoryRunStart start;
        start.source = u"window"_s;
        start.channel = u"latest"_s;
        RolloutOptions plan;
        plan.batchSize = 2;
        start.plan = plan;
        start.maxParallel = 2;
        start.verify = true;
        start.miners = { member(u"127.0.0.1"_s, u"pilot"_s), member(u"127.0.0.2"_s, u"batch 1"_s),
            member(u"127.0.0.3"_s, u"batch 1"_s) };
        const std::shared_ptr<HistoryRunWriter> run = history.beginRun(start);
        run->minerStarted(u"127.0.0.1"_s);
        run->minerEnded(ended(start.miners.at(0), u"unchanged"_s, u"still on 1.0.0"_s));
        run->event(u"stopped"_s, u"rollout stopped after 1 failure"_s);
        run->minerEnded(ended(start.miners.at(1), u"not started"_s, u"not started: rollout stopped after 1 failure"_s));
        run->minerEnded(ended(start.miners.at(2), u"not started"_s, u"not started: rollout stopped after 1 failure"_s));
        run->end(u"stopped"_s, u"rollout stopped after 1 failure"_s);
        run->end(u"completed"_s); // a closed run takes no more lines
        QVERIFY(run->error().isEmpty());
        QCOMPARE(fileLines(_path).size(), 1 + 3 + 1 + 3 + 1 + 1);
        QCOMPARE(QFile::permissions(_path) & (QFile::ReadOther | QFile::ReadGroup), QFile::Permissions());

        QString error;
        const QList<HistoryRun> runs = history.runs(QString(), &error);
        QVERIFY(error.isEmpty());
        QCOMPARE(runs.size(), 1);
        const HistoryRun &read = runs.first();
        QCOMPARE(read.id, run->id());
        QCOMPARE(read.source, u"window"_s);
        QCOMPARE(read.plan, start.plan);
        QCOMPARE(read.ending, u"stopped"_s);
        QCOMPARE(read.reason, u"rollout stopped after 1 failure"_s);
        QVERIFY(read.start.isValid() && read.end >= read.start);
        QCOMPARE(read.versions(), QStringList { u"2.1.0"_s });
        QCOMPARE(read.events.size(), 1);
        QCOMPARE(read.miners.size(), 3);
        QCOMPARE(read.miners.at(0).outcome, u"unchanged"_s);
        QCOMPARE(read.miners.at(0).failure, u"still on 1.0.0"_s);
        QVERIFY(read.miners.at(0).start.isValid());
        QCOMPARE(read.miners.at(2).stage, u"batch 1"_s);
        QVERIFY(read.unfinished().isEmpty());

        const QList<HistoryRun> ofOne = history.runs(u"127.0.0.2"_s);
        QCOMPARE(ofOne.size(), 1);
        QCOMPARE(ofOne.first().miners.size(), 1);
        QCOMPARE(ofOne.first().miners.first().outcome, u"not started"_s);
        QVERIFY(history.runs(u"127.0.0.9"_s).isEmpty());

        const QJsonObject json = read.toJson();
        QCOMPARE(json.value(u"plan"_s).toObject().value(u"batch"_s).toInt(), 2);
        QCOMPARE(json.value(u"miners"_s).toArray().size(), 3);
        QCOMPARE(json.value(u"miners"_s).toArray().at(0).toObject().value(u"outcome"_s).toString(), u"unchanged"_s);
    }

    // The run's password and a miner's token never reach the file, wherever a machine puts
    // them (its host name, a failure text), in whatever form, however short the password.
    void secretsNeverWritten_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("hostRead"); // the host name as read back
        QTest::addColumn<QStringList>("forbidden"); // texts that must not be in the file

        QTest::newRow("as written") << u"s3cret-pw"_s << u"echo s3cret-pw"_s
                                    << u"Login succeeded, but server returned invalid data: {\"pw\":\"s3cret-pw\",\"t\":\"tok-42\"}"_s
                                    << u"echo ********"_s << QStringList { u"s3cret-pw"_s, u"tok-42"_s };
        QTest::newRow("escaped in JSON") << u"s3cret-pw"_s << u"rig-1"_s
                                         << u"{\"echo\":\"tok\\u002d42\",\"pw\":\"s3cret\\u002dpw\"}"_s << u"rig-1"_s
                                         << QStringList { u"tok\\u002d42"_s, u"s3cret\\u002dpw"_s, u"tok-42"_s };
        QTest::newRow("password shorter than 4") << u"abc"_s << u"rig-abc"_s << u"Login refused for pw abc"_s
                                                 << u"rig-********"_s << QStringList { u"abc"_s };
    }
    void secretsNeverWritten()
    {
        QFETCH(QString, password);
        QFETCH(QString, hostName);
        QFETCH(QString, failure);
        QFETCH(QString, hostRead);
        QFETCH(QStringList, forbidden);

        const UpdateHistory history(_path);
        HistoryRunStart start;
        start.source = u"bexa-cli"_s;
        start.channel = u"latest"_s;
        start.secrets = { password };
        HistoryMiner miner = member(u"127.0.0.1"_s, QString());
        miner.hostName = hostName;
        start.miners = { miner };
        const std::shared_ptr<HistoryRunWriter> run = history.beginRun(start);
        run->minerEnded(ended(miner, u"failed"_s, failure), { u"tok-42"_s });
        run->end(u"failed"_s);

        QFile file(_path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const HistoryMiner read = history.runs().first().miners.first();
        // The file as written and the texts as read back (JSON escapes undone).
        const QString text = QString::fromUtf8(file.readAll()) + read.failure + read.hostName;
        for (const QString &secret : forbidden)
            QVERIFY2(!text.contains(secret), qPrintable(text));
        QVERIFY2(read.failure.contains(u"********"_s), qPrintable(read.failure));
        QCOMPARE(read.hostName, hostRead);
    }

    // Three processes write at once: every line of every run is there, whole.
    void concurrentWriters()
    {
        Helper first;
        Helper second;
        first.start(_path, 150);
        second.start(_path, 150);
        const UpdateHistory history(_path);
        HistoryRunStart start;
        start.source = u"window"_s;
        for (int i = 1; i <= 150; ++i)
            start.miners.append(member(u"127.0.1.%1"_s.arg(i), QString()));
        const std::shared_ptr<HistoryRunWriter> run = history.beginRun(start);
        for (const HistoryMiner &miner : std::as_const(start.miners)) {
            run->minerStarted(miner.address);
            run->minerEnded(ended(miner, u"updated"_s));
        }
        run->end(u"completed"_s);
        for (Helper *helper : { &first, &second }) {
            QVERIFY(helper->process->waitForFinished(60000));
            QCOMPARE(helper->process->exitCode(), 0);
        }

        for (const QByteArray &line : fileLines(_path))
            QVERIFY2(QJsonDocument::fromJson(line).isObject(), line.constData());
        const QList<HistoryRun> runs = history.runs();
        QCOMPARE(runs.size(), 3);
        for (const HistoryRun &read : runs) {
            QCOMPARE(read.ending, u"completed"_s);
            QCOMPARE(read.miners.size(), 150);
            for (const HistoryMiner &miner : read.miners)
                QCOMPARE(miner.outcome, u"updated"_s);
        }
    }

    // kill -9 in the middle of a run: what it wrote stays and parses; the run reads as
    // interrupted, with the miners it did not finish; the next writer is not disturbed by a
    // line torn at the end.
    void writerKilledHalfWay()
    {
        Helper writer;
        writer.start(_path, 40, { u"--pause-ms"_s, u"20"_s });
        QVERIFY(writer.waitForDone(10));
        ::kill(pid_t(writer.process->processId()), SIGKILL);
        QVERIFY(writer.process->waitForFinished(10000));

        const UpdateHistory history(_path);
        QList<HistoryRun> runs = history.runs();
        QCOMPARE(runs.size(), 1);
        QCOMPARE(runs.first().ending, u"interrupted"_s);
        QCOMPARE(runs.first().miners.size(), 40);
        const qsizetype done = std::count_if(runs.first().miners.cbegin(), runs.first().miners.cend(),
            [](const HistoryMiner &miner) { return miner.outcome == u"updated"; });
        QVERIFY2(done >= 10 && done < 40, qPrintable(QString::number(done)));
        QCOMPARE(runs.first().unfinished().size(), 40 - done);
        // The run that was killed wrote its outcomes in miner order: no gap before the last.
        for (qsizetype i = 0; i < done; ++i)
            QCOMPARE(runs.first().miners.at(i).outcome, u"updated"_s);

        // A line cut short at the end of the file (as a crash in the middle of a write
        // leaves it) is skipped, and the next run starts on a line of its own.
        QFile file(_path);
        QVERIFY(file.open(QIODevice::Append));
        file.write("{\"type\":\"result\",\"run\":\"");
        file.close();
        HistoryRunStart start;
        start.source = u"window"_s;
        start.miners = { member(u"127.0.0.1"_s, QString()) };
        history.beginRun(start)->end(u"completed"_s);
        runs = history.runs();
        QCOMPARE(runs.size(), 2);
        QCOMPARE(runs.last().ending, u"completed"_s);
        QCOMPARE(runs.last().miners.size(), 1);
    }

    // A run starting with the file past a bound rewrites it: runs older than the age limit go,
    // then the oldest runs until three quarters of the size limit; whole runs only, and the
    // newest is always kept.
    void boundsOfAgeAndSize()
    {
        QVERIFY(QDir().mkpath(QFileInfo(_path).absolutePath()));
        QFile file(_path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const auto writeRun = [&file](const QString &id, const QDateTime &at, int miners) {
            const QString time = historyTime(at);
            file.write(QJsonDocument(QJsonObject { { u"type"_s, u"run"_s }, { u"run"_s, id }, { u"at"_s, time } })
                           .toJson(QJsonDocument::Compact)
                + '\n');
            for (int i = 0; i < miners; ++i) {
                file.write(QJsonDocument(QJsonObject { { u"type"_s, u"miner"_s }, { u"run"_s, id }, { u"at"_s, time },
                                             { u"address"_s, u"127.0.0.%1"_s.arg(i + 1) } })
                               .toJson(QJsonDocument::Compact)
                    + '\n');
            }
        };
        writeRun(u"ancient"_s, now.addDays(-400), 2);
        writeRun(u"older"_s, now.addDays(-30), 40);
        writeRun(u"recent"_s, now.addDays(-1), 10);
        file.close();

        // Only the age bound is passed.
        UpdateHistory::Limits limits;
        const UpdateHistory roomy(_path, limits);
        HistoryRunStart start;
        start.miners = { member(u"127.0.0.1"_s, QString()) };
        roomy.beginRun(start)->end(u"completed"_s);
        QStringList ids;
        for (const HistoryRun &run : roomy.runs())
            ids << run.id;
        QCOMPARE(ids.size(), 3);
        QCOMPARE(ids.mid(0, 2), (QStringList { u"older"_s, u"recent"_s }));

        // The size bound: "older" (40 miners) no longer fits in three quarters of it.
        limits.maxBytes = QFileInfo(_path).size() - 1;
        const UpdateHistory tight(_path, limits);
        tight.beginRun(start)->end(u"completed"_s);
        ids.clear();
        for (const HistoryRun &run : tight.runs())
            ids << run.id;
        QCOMPARE(ids.size(), 3);
        QCOMPARE(ids.first(), u"recent"_s);
        QVERIFY(QFileInfo(_path).size() <= limits.maxBytes);

        // A limit smaller than any run: the newest run on disk stays, beside the new one.
        limits.maxBytes = 10;
        const UpdateHistory tiny(_path, limits);
        const QString newest = tight.runs().last().id;
        const QString started = tiny.beginRun(start)->id();
        ids.clear();
        for (const HistoryRun &run : tiny.runs())
            ids << run.id;
        QCOMPARE(ids, (QStringList { newest, started }));
    }

private:
    std::unique_ptr<QTemporaryDir> _dir;
    QString _path;
};

QTEST_GUILESS_MAIN(TestUpdateHistory)
#include "test_update_history.moc"
