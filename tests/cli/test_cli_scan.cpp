// bexa-cli scan as a user runs it, against the miner simulator on loopback.

#include "miner_simulator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace
{

// The result of one finished bexa-cli run. The streams stay apart because the tests expect results
// on standard output, and refusals and log lines on standard error.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

class TestCliScan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // One simulator serves the whole class. A single SimMiner is changed and added again, so
    // fields carry over: the miners at .11 and .12 still have model S19, host name rig-nine and no
    // version. Adding .10 before .9 makes the address order that text() expects differ from both
    // the order of adding and plain text order.
    void initTestCase()
    {
        _sim.setMinerPort(0);
        QVERIFY2(_sim.startService(), qPrintable(_sim.errorString()));
        SimMiner miner;
        miner.address = QHostAddress(u"127.45.0.10"_s);
        miner.model = u"M 7/2"_s;
        miner.hostname = u"rig-ten"_s;
        QVERIFY(_sim.addMiner(miner));
        miner.address = QHostAddress(u"127.45.0.9"_s);
        miner.model = u"S19"_s;
        miner.hostname = u"rig-nine"_s;
        miner.fwVersion = QString(); // reports none
        QVERIFY(_sim.addMiner(miner));
        miner.address = QHostAddress(u"127.45.0.11"_s);
        // The description request fails here although the miner has a model and host name set, so
        // the dashes and nulls expected for .11 mean that nothing could be read.
        miner.behaviour = SimBehaviour::Info500;
        QVERIFY(_sim.addMiner(miner));
        miner.address = QHostAddress(u"127.45.0.12"_s);
        // A host that answers without being a miner. It lies inside the range text() scans, yet
        // text() expects three rows for the four hosts added.
        miner.behaviour = SimBehaviour::OtherPage;
        QVERIFY(_sim.addMiner(miner));
    }

    void text()
    {
        const Run run = scan({ u"127.45.0.1"_s, u"127.45.0.20"_s });
        QCOMPARE(run.exitCode, 0);
        // Trimming first drops the final newline, which would otherwise yield an empty extra piece
        // and spoil the row count.
        const QList<QByteArray> lines = run.out.trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        // One aligned row per miner, in address order; "-" where nothing is known.
        QCOMPARE(lines.at(0).simplified(),
            QByteArray("127.45.0.9 - S19 xil nand korvel rig-nine latest=2.1.0,beta=2.2.0-beta.1"));
        QCOMPARE(lines.at(1).simplified(),
            QByteArray("127.45.0.10 1.0.0 M 7/2 xil nand korvel rig-ten latest=2.1.0,beta=2.2.0-beta.1"));
        QCOMPARE(lines.at(2).simplified(), QByteArray("127.45.0.11 - - - - - - -"));
        const qsizetype column = lines.at(0).indexOf("xil");
        QCOMPARE(lines.at(1).indexOf("xil"), column);
        QVERIFY(run.err.isEmpty()); // no progress when standard error is not a terminal
    }

    void json()
    {
        const Run run = scan({ u"127.45.0.9"_s, u"127.45.0.11"_s, u"--json"_s });
        QCOMPARE(run.exitCode, 0);
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(run.out, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QJsonArray miners = doc.array();
        // Two addresses are a range, so .10 is reported between the two that were named.
        QCOMPARE(miners.size(), 3);
        const QJsonObject nine = miners.at(0).toObject();
        QCOMPARE(nine.value("address"_L1).toString(), u"127.45.0.9"_s);
        // A missing key would give an undefined value, for which isNull() is false. The key
        // therefore has to be present with an explicit null.
        QVERIFY(nine.value("firmwareVersion"_L1).isNull());
        QCOMPARE(nine.value("model"_L1).toString(), u"S19"_s);
        QCOMPARE(nine.value("platform"_L1).toString(), u"xil"_s);
        QCOMPARE(nine.value("installType"_L1).toString(), u"nand"_s);
        QCOMPARE(nine.value("buildName"_L1).toString(), u"korvel"_s);
        QCOMPARE(nine.value("hostname"_L1).toString(), u"rig-nine"_s);
        const QJsonArray updates = nine.value("updates"_L1).toArray();
        QCOMPARE(updates.size(), 2);
        const QJsonObject latest = updates.at(0).toObject();
        // QJsonObject returns its keys sorted, so this pins the exact set of keys and says nothing
        // about the order in which they were written.
        QCOMPARE(latest.keys(), (QStringList { u"channel"_s, u"label"_s, u"url"_s, u"version"_s }));
        QCOMPARE(latest.value("channel"_L1).toString(), u"latest"_s);
        QCOMPARE(miners.at(1).toObject().value("model"_L1).toString(), u"M 7/2"_s);
        QCOMPARE(miners.at(1).toObject().value("firmwareVersion"_L1).toString(), u"1.0.0"_s);
        const QJsonObject failed = miners.at(2).toObject();
        for (const char *key : { "firmwareVersion", "model", "platform", "installType", "buildName", "hostname" })
            QVERIFY2(failed.value(QLatin1String(key)).isNull(), key);
        QCOMPARE(failed.value("updates"_L1).toArray().size(), 0);
        // An unread list is no empty one: each miner says how its refresh ended.
        QCOMPARE(nine.value("refresh"_L1).toString(), u"ok"_s);
        const QString why = failed.value("refresh"_L1).toString();
        // Only the two ends of the reason are fixed; what stands between them is left open.
        QVERIFY2(why.startsWith(u"description failed: "_s) && why.endsWith(u"server returned 500"_s), qPrintable(why));
    }

    // The table as CSV: every column, a failed description marked, device texts quoted.
    void csv()
    {
        // The channel decides the "Available version" column: with beta the rows show
        // 2.2.0-beta.1, while the later run without --channel shows 2.1.0.
        const Run run = scan({ u"127.45.0.9"_s, u"127.45.0.11"_s, u"--csv"_s, u"--channel"_s, u"beta"_s });
        QCOMPARE(run.exitCode, 0);
        // Not trimmed, so that the carriage return of each row and the empty piece after the last
        // line feed remain to be checked.
        const QList<QByteArray> lines = run.out.split('\n');
        QCOMPARE(lines.size(), 5); // four lines, each ended by CRLF
        QCOMPARE(lines.at(0),
            QByteArray("Address,Host name,Model,Platform,Installation type,Build name,Firmware version,"
                       "Available version,Refresh,Update\r"));
        // The two commas after korvel enclose the unknown firmware version, and the comma before
        // the carriage return leaves the Update column empty.
        QCOMPARE(lines.at(1), QByteArray("127.45.0.9,rig-nine,S19,xil,nand,korvel,,2.2.0-beta.1,ok,\r"));
        QCOMPARE(lines.at(2), QByteArray("127.45.0.10,rig-ten,M 7/2,xil,nand,korvel,1.0.0,2.2.0-beta.1,ok,\r"));
        // Eight commas put the reason in the ninth column, Refresh, with the seven fields from
        // host name to available version empty.
        QVERIFY2(lines.at(3).startsWith("127.45.0.11,,,,,,,,description failed: "), lines.at(3).constData());
        QVERIFY(lines.at(3).contains("500"));
        QVERIFY(lines.at(4).isEmpty());

        const Run latest = scan({ u"127.45.0.10"_s, u"127.45.0.10"_s, u"--csv"_s });
        QCOMPARE(latest.exitCode, 0);
        QVERIFY(latest.out.endsWith("\r\n127.45.0.10,rig-ten,M 7/2,xil,nand,korvel,1.0.0,2.1.0,ok,\r\n"));
        // --csv-bom yields CSV without --csv beside it. The output must equal that of the run
        // before, preceded only by the three bytes of the UTF-8 byte order mark.
        const Run marked = scan({ u"127.45.0.10"_s, u"127.45.0.10"_s, u"--csv-bom"_s });
        QCOMPARE(marked.exitCode, 0);
        QCOMPARE(marked.out, "\xEF\xBB\xBF" + latest.out);
    }

    void emptyScanAndLog()
    {
        // A range without miners counts as a successful scan: exit code 0 and an empty list.
        const Run run = scan({ u"127.45.1.1"_s, u"127.45.1.3"_s, u"--json"_s });
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(QJsonDocument::fromJson(run.out).array().size(), 0);

        const Run logged = scan({ u"127.45.0.9"_s, u"127.45.0.9"_s, u"--log"_s });
        QCOMPARE(logged.exitCode, 0);
        // The port follows the colon and differs between runs, so the check stops there. The
        // request and its answer are logged as separate lines, both on standard error.
        QVERIFY2(logged.err.contains(" GET http://127.45.0.9:"), logged.err.constData());
        QVERIFY(logged.err.contains(" 200 http://127.45.0.9:"));
        QVERIFY(logged.err.contains("/api/v1/info"));
    }

    // First after last: only the first address is probed.
    void firstAfterLast()
    {
        const Run run = scan({ u"127.45.0.10"_s, u"127.45.0.1"_s });
        QCOMPARE(run.exitCode, 0);
        // The miner at .9 lies between the two addresses, so a second row would appear if the
        // range were walked backwards. The dash form of a reversed range is refused instead, as a
        // row of badArguments_data() shows.
        QCOMPARE(run.out.trimmed().split('\n').size(), 1);
        QVERIFY(run.out.startsWith("127.45.0.10 "));
    }

    // Each row holds the arguments after "scan" and a piece of the one-line refusal that
    // badArguments() looks for on standard error.
    void badArguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("no targets") << QStringList {} << QByteArray("no targets: give addresses");
        QTest::newRow("not an address") << QStringList { u"127.0.0.1"_s,
            u"host"_s } << QByteArray("target \"host\": not an IPv4 address, a FIRST-LAST range or a CIDR block");
        QTest::newRow("short form") << QStringList { u"127.1"_s, u"127.0.0.2"_s }
                                    << QByteArray("target \"127.1\": \"127.1\" is not an IPv4 address");
        QTest::newRow("IPv6") << QStringList { u"::1"_s, u"::2"_s }
                              << QByteArray("target \"::1\": \"::1\" is an IPv6 address; only IPv4 addresses");
        QTest::newRow("the whole internet")
            << QStringList { u"0.0.0.0/0"_s }
            << QByteArray("target \"0.0.0.0/0\": a /0 block is every IPv4 address there is; a target may hold at "
                          "most a /8 (16,777,216 addresses)");
        QTest::newRow("reversed range") << QStringList { u"127.0.0.9-127.0.0.1"_s }
                                        << QByteArray("write 127.0.0.1-127.0.0.9");
        QTest::newRow("bad exclusion") << QStringList { u"127.0.0.0/24"_s, u"--exclude"_s,
            u"127.0.0.300"_s } << QByteArray("--exclude \"127.0.0.300\": \"127.0.0.300\" has a group above 255");
        // The /30 block covers .0 to .3 and so takes away the whole range .1 to .3.
        QTest::newRow("exclusions leave nothing") << QStringList { u"127.0.0.1-127.0.0.3"_s,
            u"--exclude=127.0.0.0/30"_s } << QByteArray("the exclusions leave no address to scan");
        // The expected text ends after the colon, leaving open the reason that follows it.
        QTest::newRow("missing targets file") << QStringList { u"--targets-file"_s, u"/nonexistent/farm.txt"_s }
                                              << QByteArray("cannot read the targets file /nonexistent/farm.txt: ");
        // The escape character must come back as U+FFFD, in UTF-8 the bytes EF BF BD, so that the
        // message cannot clear the user's screen. The printable rest, "[2J", is kept.
        QTest::newRow("control characters shown safely")
            << QStringList { u"10.0.0.1\x1b[2J"_s } << QByteArray("target \"10.0.0.1\xef\xbf\xbd[2J\"");
        // Port numbers end at 65535.
        QTest::newRow("port") << QStringList { u"127.0.0.1"_s, u"127.0.0.2"_s, u"--miner-port"_s, u"70000"_s }
                              << QByteArray("not a port number: 70000");
        QTest::newRow("port missing") << QStringList { u"127.0.0.1"_s, u"127.0.0.2"_s, u"--miner-port"_s }
                                      << QByteArray("--miner-port needs a value");
        QTest::newRow("service url") << QStringList { u"127.0.0.1"_s, u"127.0.0.2"_s, u"--service-url=ftp://x"_s }
                                     << QByteArray("not an http(s) URL");
        QTest::newRow("unknown option") << QStringList { u"127.0.0.1"_s, u"127.0.0.2"_s, u"--fast"_s }
                                        << QByteArray("unknown option: --fast");
        QTest::newRow("json and csv") << QStringList { u"127.0.0.1"_s, u"127.0.0.2"_s, u"--json"_s, u"--csv"_s }
                                      << QByteArray("--json and --csv exclude each other");
        QTest::newRow("channel missing") << QStringList { u"127.0.0.1"_s, u"127.0.0.2"_s, u"--csv"_s, u"--channel"_s }
                                         << QByteArray("--channel needs a value");
    }
    // Several targets, overlapping, less an exclusion: each miner once, in address order, in one
    // list; with the old FIRST LAST form the same miners as a range.
    void severalTargets()
    {
        // The targets join to .8, .9, .10 and .11, with .9 named twice. Taking out .10 leaves
        // three addresses, and no miner answers at .8.
        const Run run = scan({ u"127.45.0.8-10"_s, u"127.45.0.11/32"_s, u"127.45.0.9"_s, u"--exclude"_s,
            u"127.45.0.10"_s, u"--json"_s });
        QCOMPARE(run.exitCode, 0);
        QStringList found;
        for (const QJsonValue &miner : QJsonDocument::fromJson(run.out).array())
            found.append(miner.toObject().value("address"_L1).toString());
        QCOMPARE(found, (QStringList { u"127.45.0.9"_s, u"127.45.0.11"_s }));

        // The count of two shows that the pair is still a range when an option follows: .9 to .11
        // less .11 leaves .9 and .10. Read as two single targets, it would leave .9 alone.
        const Run pair = scan({ u"127.45.0.9"_s, u"127.45.0.11"_s, u"--exclude=127.45.0.11"_s, u"--json"_s });
        QCOMPARE(pair.exitCode, 0);
        QCOMPARE(QJsonDocument::fromJson(pair.out).array().size(), 2);
    }

    // A farm's list in a file (or on standard input): comments and blank lines ignored; a bad
    // line is named with the file, its number and its text, and nothing is probed.
    void targetsFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"farm.txt"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Both line endings occur, and a comment may follow a target on its line. The /30 block
        // stands for .8 to .11.
        file.write("# container 7\r\n127.45.0.8/30   # first rack\r\n\r\n127.45.0.12\n");
        file.close();
        const Run run = scan({ u"--targets-file"_s, path, u"--exclude"_s, u"127.45.0.10"_s, u"--json"_s });
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(QJsonDocument::fromJson(run.out).array().size(), 2); // .9 and .11; .12 is no miner

        // "-" names standard input. runCli() closes the channel after writing, which is how the
        // command learns that the list has ended.
        const Run piped = scan({ u"--targets-file"_s, u"-"_s, u"--json"_s }, "127.45.0.10\n127.45.0.9\n");
        QCOMPARE(piped.exitCode, 0);
        QCOMPARE(QJsonDocument::fromJson(piped.out).array().size(), 2);

        QVERIFY(file.open(QIODevice::Append));
        file.write("127.45.0.0/33\nrouter.lan\n");
        file.close();
        // A good target on the command line does not save the run: standard output stays empty
        // although a miner answers at .9.
        const Run refused = scan({ u"127.45.0.9"_s, u"--targets-file"_s, path });
        QCOMPARE(refused.exitCode, 2);
        QVERIFY(refused.out.isEmpty());
        QCOMPARE(refused.err,
            "bexa-cli scan: " + path.toUtf8()
                + ", line 5 (\"127.45.0.0/33\"): the prefix after the slash must be a whole number from 0 to 32 "
                  "(and 1 more refused lines) (see bexa-cli scan --help)\n");
    }

    void badArguments()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, message);
        // Goes past scan() on purpose. Its added options would follow the arguments, and a row
        // ending in --miner-port or --channel would no longer end there.
        const Run run = runCli(QStringList { u"scan"_s } + args);
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.out.isEmpty());
        QCOMPARE(run.err.count('\n'), 1);
        QVERIFY2(run.err.startsWith("bexa-cli scan: ") && run.err.contains(message), run.err.constData());
    }

private:
    // Points the command at the simulator's service and port. Both are asked for at each call,
    // since the port is not fixed in advance.
    Run scan(const QStringList &args, const QByteArray &input = {})
    {
        return runCli(QStringList { u"scan"_s } + args
                + QStringList { u"--service-url"_s, _sim.serviceUrl().toString(), u"--miner-port"_s,
                    QString::number(_sim.minerPort()) },
            input);
    }

    // Runs bexa-cli to its end with `input` on its standard input. Failures to start or finish are
    // fatal because QVERIFY returns without a value and cannot be used in a function that returns
    // a Run.
    Run runCli(const QStringList &args, const QByteArray &input = {})
    {
        QProcess process;
        process.start(QStringLiteral(BEXA_CLI_PATH), args);
        if (!process.waitForStarted())
            qFatal("bexa-cli did not start");
        process.write(input);
        // Closes once the written input has been passed on, so a command reading standard input
        // gets an end of file.
        process.closeWriteChannel();
        // The simulator answers on this thread's event loop: wait without blocking it.
        QSignalSpy finished(&process, &QProcess::finished);
        if (!finished.wait(30000))
            qFatal("bexa-cli did not finish");
        return Run { process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError() };
    }

    // Has to outlive every run, since it answers both as the miners and as the update service.
    MinerSimulator _sim;
};

QTEST_GUILESS_MAIN(TestCliScan)
#include "test_cli_scan.moc"
