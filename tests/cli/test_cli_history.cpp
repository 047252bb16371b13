// bexa-cli history as a user runs it, over a history file written in the application's data
// folder of a temporary home, and over the one a bexa-cli update killed half-way left.

#include "miner/update_history.h"

#include "miner_simulator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace
{

// What one finished bexa-cli call left behind. The -1 matches no exit code the tests expect.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

// The tests read one shared history that initTestCase writes before them. Their expected counts
// rest on its two runs, so a test that adds a run needs a home of its own, as the killed update
// has.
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
        // The second host name holds an escape sequence that would set a terminal's title; text()
        // checks that its control characters do not reach the output.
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
        // The run is begun with its whole list of miners, still without outcomes. The copies made
        // below add outcome and version or failure, and are reported one by one between
        // minerStarted and minerEnded.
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
        // Only this run gets a plan. The first has none, and json() expects null there and the
        // default pilot, "auto", here.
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
        // The key must be present with a null value: a missing key would read as undefined, which
        // does not equal null.
        QCOMPARE(runs.at(0).toObject().value(u"plan"_s), QJsonValue(QJsonValue::Null));
        QCOMPARE(runs.at(1).toObject().value(u"plan"_s).toObject().value(u"pilot"_s).toString(), u"auto"_s);
        const QJsonArray miners = runs.at(0).toObject().value(u"miners"_s).toArray();
        QCOMPARE(miners.size(), 2);
        QCOMPARE(miners.at(1).toObject().value(u"outcome"_s).toString(), u"failed"_s);
        QCOMPARE(
            miners.at(1).toObject().value(u"failure"_s).toString(), u"Update failed, server responded with: 500"_s);

        // The filter works on two levels: runs without the miner are dropped, and the run that
        // stays lists this miner only, not the two it had.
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
        // Once for each of the two runs. A heading that repeated the address would break this
        // count.
        QCOMPARE(out.count(u"127.0.0.2"_s), 2);
        QVERIFY(!out.contains(u"127.0.0.1 "_s));
    }

    // Each row is a command line that must be refused with exit code 2 before anything is printed
    // to standard output, so a script reading that output gets no half answer.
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

    // bexa-cli update killed (SIGKILL) in the middle of its run: the history holds the run,
    // each miner that ended with its outcome, the one it was updating as running and the
    // others as waiting; it still parses, and the run reads as interrupted.
    void killedUpdateLeavesWhatHappened()
    {
        // A separate home keeps this run out of the shared history and lets the test expect
        // exactly one run below.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        MinerSimulator sim;
        sim.setMinerPort(0);
        sim.setDefaultFirmwareSize(64 * 1024);
        QVERIFY2(sim.startService(), qPrintable(sim.errorString()));
        SimMiner templ;
        // With one slot, four miners at 1500 ms each take about 6 s, so there is ample time to
        // kill the update after the first result and before the last.
        templ.uploadDelayMs = 1500; // each miner holds the only slot for a while
        QCOMPARE(sim.addFarm(QHostAddress(u"127.5.2.1"_s), 4, templ), 4);

        QProcess update;
        update.setProcessEnvironment(environment(home));
        update.start(QStringLiteral(BEXA_CLI_PATH),
            { u"update"_s, u"127.5.2.1"_s, u"127.5.2.4"_s, u"--max-parallel"_s, u"1"_s, u"--service-url"_s,
                sim.serviceUrl().toString(), u"--miner-port"_s, QString::number(sim.minerPort()) });
        QVERIFY(update.waitForStarted());
        // Closing standard input gives the command end-of-file, so it cannot sit waiting for
        // something to be typed.
        update.closeWriteChannel();
        // Opens the file anew on each poll and counts a file that does not exist yet as "not
        // written". The search is for raw bytes, so it relies on the history being written without
        // a space after the colon.
        const auto firstOutcomeWritten = [path = home.filePath(u"data/Korvel/Bexa/update-history.jsonl"_s)] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) && file.readAll().contains("\"type\":\"result\"");
        };
        // This process's event loop serves the simulator while it waits.
        QTRY_VERIFY_WITH_TIMEOUT(firstOutcomeWritten(), 30000);
        // SIGKILL cannot be caught, so the command gets no chance to write an ending; what is in
        // the file by now is all there is.
        update.kill();
        QVERIFY(update.waitForFinished(10000));
        // Shows that the update was still running when killed. Had it finished by itself, the
        // checks below would prove nothing about an interruption.
        QCOMPARE(update.exitStatus(), QProcess::CrashExit);

        const Run printed = run({ u"--json"_s }, home);
        QCOMPARE(printed.exitCode, 0);
        QJsonParseError parsed;
        const QJsonDocument document = QJsonDocument::fromJson(printed.out, &parsed);
        QCOMPARE(parsed.error, QJsonParseError::NoError);
        const QJsonArray runs = document.object().value(u"runs"_s).toArray();
        QCOMPARE(runs.size(), 1);
        const QJsonObject killed = runs.at(0).toObject();
        QCOMPARE(killed.value(u"source"_s).toString(), u"bexa-cli"_s);
        QCOMPARE(killed.value(u"ending"_s).toString(), u"interrupted"_s);
        QCOMPARE(killed.value(u"end"_s), QJsonValue(QJsonValue::Null));
        QCOMPARE(killed.value(u"channel"_s).toString(), u"latest"_s);
        const QJsonArray miners = killed.value(u"miners"_s).toArray();
        QCOMPARE(miners.size(), 4);
        // Where the kill lands varies from run to run, so the outcomes are counted and held to
        // bounds instead of being compared miner by miner.
        QHash<QString, int> outcomes;
        for (const QJsonValue &value : miners) {
            const QJsonObject miner = value.toObject();
            const QString outcome = miner.value(u"outcome"_s).toString();
            ++outcomes[outcome];
            const QHostAddress address(miner.value(u"address"_s).toString());
            // A miner the history says was not touched received nothing.
            if (outcome == u"waiting")
                QCOMPARE(sim.uploadCount(address), 0);
            else
                QVERIFY(miner.value(u"start"_s).isString());
            if (outcome == u"uploaded")
                QCOMPARE(sim.uploadCount(address), 1);
        }
        // The wait above saw a result, so at least one miner is done; --max-parallel 1 allows at
        // most one running, and none if the kill fell between two miners. The sum of 4 rules out
        // any further outcome, for example 1 uploaded, 1 running and 2 waiting.
        QVERIFY2(outcomes.value(u"uploaded"_s) >= 1, printed.out.constData());
        QVERIFY(outcomes.value(u"running"_s) <= 1);
        QCOMPARE(outcomes.value(u"uploaded"_s) + outcomes.value(u"running"_s) + outcomes.value(u"waiting"_s), 4);
    }

private:
    // Sends the command's files into the temporary home. The XDG variables are set as well as HOME
    // because they take precedence over it: an inherited XDG_DATA_HOME would lead to the user's
    // real history. An inherited service address is dropped too.
    QProcessEnvironment environment(const QTemporaryDir &home) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, home.path());
        env.insert(u"XDG_DATA_HOME"_s, home.filePath(u"data"_s));
        env.insert(u"XDG_CONFIG_HOME"_s, home.filePath(u"config"_s));
        env.insert(u"XDG_CACHE_HOME"_s, home.filePath(u"cache"_s));
        env.remove(u"BEXA_SERVICE_URL"_s);
        return env;
    }

    Run run(const QStringList &args) { return run(args, _home); }
    // Blocks without running this process's event loop. That is enough for history, which reads a
    // file, but a command that talks to the simulator would get no answers here; the update test
    // therefore starts its own process.
    Run run(const QStringList &args, const QTemporaryDir &home)
    {
        QProcess process;
        process.setProcessEnvironment(environment(home));
        process.start(QStringLiteral(BEXA_CLI_PATH), QStringList { u"history"_s } + args);
        // QVERIFY cannot be used in a function that returns a value, so a hang ends the whole test
        // program.
        if (!process.waitForFinished(30000))
            qFatal("bexa-cli history did not finish");
        return { process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError() };
    }

    QTemporaryDir _home;
};

QTEST_GUILESS_MAIN(TestCliHistory)
#include "test_cli_history.moc"
