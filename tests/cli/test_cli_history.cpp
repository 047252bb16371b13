// bexa-cli history as a user runs it, over a history file written in the application's data
// folder of a temporary home.

#include "miner/update_history.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace
{

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

class TestCliHistory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_home.isValid());
        QVERIFY(QFile::exists(QStringLiteral(BEXA_CLI_PATH)));
        // The path bexa-cli reads: <XDG_DATA_HOME>/Korvel/Bexa/update-history.jsonl.
        const UpdateHistory history(_home.filePath(u"data/Korvel/Bexa/update-history.jsonl"_s));

        HistoryRunStart first;
        first.source = u"window"_s;
        first.channel = u"latest"_s;
        first.maxParallel = 2;
        for (const auto &[address, host] :
            { std::pair { u"127.0.0.1"_s, u"rig-1"_s }, std::pair { u"127.0.0.2"_s, u"rig-\x1b]0;owned\x07"_s } }) {
            HistoryMiner miner;
            miner.address = address;
            miner.hostName = host;
            miner.model = u"S19"_s;
            miner.versionBefore = u"1.0.0"_s;
            miner.targetVersion = u"2.1.0"_s;
            first.miners.append(miner);
        }
        auto run = history.beginRun(first);
        HistoryMiner done = first.miners.at(0);
        done.outcome = u"updated"_s;
        done.versionAfter = u"2.1.0"_s;
        run->minerStarted(done.address);
        run->minerEnded(done);
        HistoryMiner failed = first.miners.at(1);
        failed.outcome = u"failed"_s;
        failed.failure = u"Update failed, server responded with: 500"_s;
        run->minerStarted(failed.address);
        run->minerEnded(failed);
        run->end(u"failed"_s);

        HistoryRunStart second = first;
        second.source = u"bexa-cli"_s;
        second.plan = RolloutOptions();
        second.miners = { first.miners.at(1) };
        run = history.beginRun(second);
        done = first.miners.at(1);
        done.outcome = u"updated"_s;
        done.versionAfter = u"2.1.0"_s;
        run->minerStarted(done.address);
        run->minerEnded(done);
        run->end(u"completed"_s);
    }

    // --json: every run, newest last, each with its miners; --miner keeps that miner's runs.
    void json()
    {
        Run all = run({ u"--json"_s });
        QCOMPARE(all.exitCode, 0);
        const QJsonArray runs = QJsonDocument::fromJson(all.out).object().value(u"runs"_s).toArray();
        QCOMPARE(runs.size(), 2);
        QCOMPARE(runs.at(0).toObject().value(u"source"_s).toString(), u"window"_s);
        QCOMPARE(runs.at(0).toObject().value(u"ending"_s).toString(), u"failed"_s);
        QCOMPARE(runs.at(0).toObject().value(u"plan"_s), QJsonValue(QJsonValue::Null));
        QCOMPARE(runs.at(1).toObject().value(u"plan"_s).toObject().value(u"pilot"_s).toString(), u"auto"_s);
        const QJsonArray miners = runs.at(0).toObject().value(u"miners"_s).toArray();
        QCOMPARE(miners.size(), 2);
        QCOMPARE(miners.at(1).toObject().value(u"outcome"_s).toString(), u"failed"_s);
        QCOMPARE(
            miners.at(1).toObject().value(u"failure"_s).toString(), u"Update failed, server responded with: 500"_s);

        Run one = run({ u"--miner"_s, u"127.0.0.1"_s, u"--json"_s });
        QCOMPARE(one.exitCode, 0);
        const QJsonArray ofOne = QJsonDocument::fromJson(one.out).object().value(u"runs"_s).toArray();
        QCOMPARE(ofOne.size(), 1);
        QCOMPARE(ofOne.at(0).toObject().value(u"miners"_s).toArray().size(), 1);
        QCOMPARE(ofOne.at(0).toObject().value(u"miners"_s).toArray().at(0).toObject().value(u"address"_s).toString(),
            u"127.0.0.1"_s);
    }

    // Text: one block per run; a host name cannot steer the terminal.
    void text()
    {
        Run two = run({ u"--miner=127.0.0.2"_s });
        QCOMPARE(two.exitCode, 0);
        QVERIFY(!two.out.contains('\x1b'));
        QVERIFY(!two.out.contains('\x07'));
        const QString out = QString::fromUtf8(two.out);
        QVERIFY2(out.contains(u"failed: Update failed, server responded with: 500"_s), two.out.constData());
        QVERIFY2(out.contains(u"1.0.0 -> 2.1.0  updated"_s), two.out.constData());
        QVERIFY2(out.contains(u"pilot: one of each kind"_s), two.out.constData());
        QCOMPARE(out.count(u"127.0.0.2"_s), 2);
        QVERIFY(!out.contains(u"127.0.0.1 "_s));
    }

    void badArguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no address") << QStringList { u"--miner"_s };
        QTest::newRow("not an address") << QStringList { u"--miner"_s, u"rig-1"_s };
        QTest::newRow("unknown option") << QStringList { u"--all"_s };
        QTest::newRow("stray argument") << QStringList { u"127.0.0.1"_s };
    }
    void badArguments()
    {
        QFETCH(QStringList, args);
        const Run result = run(args);
        QCOMPARE(result.exitCode, 2);
        QVERIFY(result.out.isEmpty());
    }

private:
    Run run(const QStringList &args)
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, _home.path());
        env.insert(u"XDG_DATA_HOME"_s, _home.filePath(u"data"_s));
        env.insert(u"XDG_CONFIG_HOME"_s, _home.filePath(u"config"_s));
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(BEXA_CLI_PATH), QStringList { u"history"_s } + args);
        if (!process.waitForFinished(30000))
            qFatal("bexa-cli history did not finish");
        return { process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError() };
    }

    QTemporaryDir _home;
};

QTEST_GUILESS_MAIN(TestCliHistory)
#include "test_cli_history.moc"
