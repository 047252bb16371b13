// What bexa-cli leaves for the operator besides its answer: the event log written to a file
// (--log-file) and device text that cannot take over the terminal.

#include "miner_simulator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace
{

// An exit code of -1 also stands for a crash, as run() sets it.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

QHostAddress address(const char *text)
{
    return QHostAddress(QString::fromLatin1(text));
}

// Every line of a JSON Lines file, parsed; fails the test on a line that is not an object.
QList<QJsonObject> readJsonLines(const QString &path)
{
    // A file that cannot be opened gives an empty list, not a failure, so callers must check that
    // they got the records they expect.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QJsonObject> objects;
    // The newline that ends the last record leaves an empty piece after it: "a\nb\n" splits into
    // "a", "b" and "". Empty pieces are skipped.
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            qFatal("not a JSON object: %s", line.constData());
        objects.append(doc.object());
    }
    return objects;
}

// Three kinds of terminal control: a title change ended by BEL, a clear-screen sequence, and 0x9b,
// the single-character form of ESC [ that a filter looking only below 0x20 would let through.
const QString escapeHost = u"rig\x1b]0;owned\x07-\x1b[2J\x9b"_s;

} // namespace

// The temporary home lasts for the whole program, so each test that logs uses its own file name in
// it. The simulator is replaced around each test.
class TestCliLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_home.isValid());
        for (const char *name : { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME" })
            QVERIFY(QDir().mkpath(_home.filePath(QString::fromLatin1(name))));
    }

    // Runs before each test and each data row, so miners and recorded uploads do not carry over.
    // The miner port is not fixed; run() reads the actual one back from the simulator.
    void init()
    {
        _sim = std::make_unique<MinerSimulator>();
        _sim->setMinerPort(0);
        _sim->setDefaultFirmwareSize(64 * 1024);
        QVERIFY2(_sim->startService(), qPrintable(_sim->errorString()));
    }

    void cleanup() { _sim.reset(); }

    // Scans four addresses, of which .10 answers normally and .11 fails its info request. The log
    // must hold both successful exchanges with .10 and an error that names .11.
    void logFileOfAScan()
    {
        SimMiner miner;
        miner.address = address("127.46.0.10");
        miner.hostname = u"rig-ten"_s;
        QVERIFY(_sim->addMiner(miner));
        // The same object is added again with only address and behaviour changed, so .11 is named
        // "rig-ten" too. The checks below tell the two apart by URL.
        miner.address = address("127.46.0.11");
        miner.behaviour = SimBehaviour::Info500;
        QVERIFY(_sim->addMiner(miner));
        const QString path = _home.filePath(u"scan.jsonl"_s);

        const Run result = run({ u"scan"_s, u"127.46.0.9"_s, u"127.46.0.12"_s, u"--log-file"_s, path });
        QVERIFY2(result.exitCode == 0, result.err.constData());
        const QList<QJsonObject> records = readJsonLines(path);
        QVERIFY(!records.isEmpty());

        const QString base = u"http://127.46.0.10:"_s + QString::number(_sim->minerPort()) + u'/';
        QSet<qint64> serials;
        bool probe = false;
        bool info = false;
        bool failure = false;
        for (const QJsonObject &record : records) {
            QVERIFY(!record.value(u"time"_s).toString().isEmpty());
            // A missing serial becomes -1, so several records without one collapse into a single
            // entry and the size comparison at the end fails.
            serials.insert(record.value(u"serial"_s).toInteger(-1));
            const QString type = record.value(u"type"_s).toString();
            if (type == u"exchange") {
                const QJsonObject request = record.value(u"request"_s).toObject();
                const QJsonObject response = record.value(u"response"_s).toObject();
                QCOMPARE(request.value(u"method"_s).toString(), u"GET"_s);
                QVERIFY(request.value(u"headers"_s).isObject());
                // Compared for equality because the info URL begins with the same text.
                if (request.value(u"url"_s).toString() == base) {
                    probe = true;
                    QCOMPARE(response.value(u"statusCode"_s).toInt(), 200);
                    QVERIFY(response.value(u"body"_s).toString().contains(u"QuillonOS"_s));
                }
                if (request.value(u"url"_s).toString() == base + u"api/v1/info"_s) {
                    info = true;
                    QVERIFY(response.value(u"body"_s).toString().contains(u"rig-ten"_s));
                    // The size counts UTF-8 bytes, not characters. It can only equal the logged
                    // text's size when the body was kept whole, as bodyCut says.
                    QCOMPARE(response.value(u"bodySize"_s).toInteger(),
                        response.value(u"body"_s).toString().toUtf8().size());
                    QCOMPARE(response.value(u"bodyCut"_s).toBool(), false);
                    QVERIFY(!response.value(u"headers"_s).toObject().isEmpty());
                    QVERIFY(record.value(u"durationMs"_s).toInteger(-1) >= 0);
                }
            } else if (type == u"error") {
                failure = failure || record.value(u"message"_s).toString().contains(u"127.46.0.11"_s);
            }
        }
        // The checks in the loop run only for records that match. Without these flags a log
        // lacking the exchanges would pass.
        QVERIFY(probe);
        QVERIFY(info);
        QVERIFY(failure);
        QCOMPARE(serials.size(), records.size()); // each record once
    }

    // Updates two locked miners and searches the raw log for the password and for the access token
    // the simulator received, then checks that the exchanges were logged all the same.
    void logFileOfAnUpdateHoldsNoSecrets()
    {
        SimMiner templ;
        templ.password = u"s3cret-Passw0rd"_s;
        QCOMPARE(_sim->addFarm(address("127.46.1.1"), 2, templ), 2);
        const QString path = _home.filePath(u"update.jsonl"_s);

        // The password goes through standard input, ended by a newline, and one password serves
        // both miners.
        const Run result
            = run({ u"update"_s, u"127.46.1.1"_s, u"127.46.1.2"_s, u"--password-stdin"_s, u"--log-file"_s, path },
                templ.password.toUtf8() + '\n');
        QVERIFY2(result.exitCode == 0, result.err.constData());

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        const QByteArray authorization = _sim->lastUpload(address("127.46.1.1")).authorization;
        QVERIFY(authorization.startsWith("Bearer "));
        // Drops the 7 characters of "Bearer ". The length check below matters: an empty token is
        // contained in every text, and a very short one could turn up by chance.
        const QByteArray token = authorization.mid(7);
        QVERIFY(token.size() >= 8);
        QVERIFY(!text.contains(token));
        QVERIFY(!text.contains(templ.password.toUtf8()));

        int unlocks = 0;
        int uploads = 0;
        int outcomes = 0;
        for (const QJsonObject &record : readJsonLines(path)) {
            // A record without a request gives an empty URL here, which matches neither ending, so
            // outcome records pass through to the last count.
            const QString url = record.value(u"request"_s).toObject().value(u"url"_s).toString();
            unlocks += url.endsWith(u"api/v1/unlock"_s) ? 1 : 0;
            if (url.endsWith(u"api/v1/firmware/update"_s)) {
                ++uploads;
                // An exchange is routine; the outcome below is the activity.
                QCOMPARE(record.value(u"category"_s).toString(), u"routine"_s);
                QVERIFY(record.value(u"request"_s)
                            .toObject()
                            .value(u"headers"_s)
                            .toObject()
                            .value(u"authorization"_s)
                            .toString()
                            .contains(u"****"_s));
            }
            outcomes += record.value(u"message"_s).toString().startsWith(u"Update installation succeeded"_s) ? 1 : 0;
        }
        // Two miners, so two of each: one unlock, one upload and one reported success per miner,
        // with no repeats.
        QCOMPARE(unlocks, 2);
        QCOMPARE(uploads, 2);
        QCOMPARE(outcomes, 2);
    }

    // The parent folders do not exist, so opening the file fails even for a user whom file
    // permissions would not stop.
    void unwritableLogFileIsRefused()
    {
        const Run result
            = run({ u"scan"_s, u"127.46.2.1"_s, u"127.46.2.1"_s, u"--log-file"_s, _home.filePath(u"no/such/dir/x"_s) });
        QCOMPARE(result.exitCode, 2);
        QVERIFY(result.err.contains("cannot write the log file"));
    }

    // The same hostile names are printed in three ways. The flag picks the rule: plain text must
    // replace control characters, JSON must keep them in escaped form.
    void deviceTextIsMadeSafeForTheTerminal_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("json");
        QTest::newRow("rows") << QStringList {} << false;
        QTest::newRow("rows and the log echo") << QStringList { u"--log"_s } << false;
        QTest::newRow("json") << QStringList { u"--json"_s } << true;
    }
    void deviceTextIsMadeSafeForTheTerminal()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, json);
        SimMiner miner;
        miner.address = address("127.46.3.1");
        miner.hostname = escapeHost;
        miner.model = u"S19\x1b[31m"_s;
        QVERIFY(_sim->addMiner(miner));

        const Run result = run(QStringList { u"scan"_s, u"127.46.3.1"_s, u"127.46.3.1"_s } + options);
        QVERIFY2(result.exitCode == 0, result.err.constData());
        if (json) {
            // Exact JSON: the host name as the device sent it, escaped by JSON itself.
            const QJsonObject first = QJsonDocument::fromJson(result.out).array().at(0).toObject();
            QCOMPARE(first.value(u"hostname"_s).toString(), escapeHost);
            // Parsing has undone the escapes above; this looks at the raw bytes. JSON requires
            // characters below 0x20 to be escaped, so ESC must not appear as it is.
            QVERIFY(!result.out.contains('\x1b'));
            return;
        }
        for (const QByteArray &stream : { result.out, result.err }) {
            // The cast is needed where char is signed: bytes of 0x80 and above, which UTF-8 uses
            // for the replacement character, would be negative and fail the comparison.
            for (const char c : stream)
                QVERIFY2(uchar(c) >= 0x20 || c == '\n', qPrintable(QString::number(uchar(c))));
            // Searched after decoding, because the byte 0x9b may also be a valid part of another
            // UTF-8 character.
            QVERIFY(!QString::fromUtf8(stream).contains(QChar(0x9b)));
        }
        const QString out = QString::fromUtf8(result.out);
        // Each control character becomes one U+FFFD and the printable rest stays, so ESC [2J reads
        // as the mark followed by "[2J".
        QVERIFY2(out.contains(u"rig\uFFFD]0;owned\uFFFD-\uFFFD[2J\uFFFD"_s), result.out.constData());
        QVERIFY(out.contains(u"S19\uFFFD[31m"_s));
    }

private:
    // Runs bexa-cli against the current simulator, with its folders in the temporary home, and
    // gives it the input on standard input.
    Run run(const QStringList &args, const QByteArray &input = {})
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME" })
            env.insert(QString::fromLatin1(name), _home.filePath(QString::fromLatin1(name)));
        env.remove(u"BEXA_SERVICE_URL"_s);
        process.setProcessEnvironment(env);
        QStringList all = args;
        all += { u"--service-url"_s, _sim->serviceUrl().toString(), u"--miner-port"_s,
            QString::number(_sim->minerPort()) };
        QSignalSpy finished(&process, &QProcess::finished);
        process.start(QStringLiteral(BEXA_CLI_PATH), all);
        if (!process.waitForStarted())
            qFatal("bexa-cli did not start");
        // With no input the channel closes at once, and a command that reads it meets end-of-file
        // instead of waiting.
        process.write(input);
        process.closeWriteChannel();
        // The spy waits inside an event loop, which the simulator in this process needs to answer
        // the command. A blocking waitForFinished would leave both sides waiting until the
        // timeout.
        if (!finished.wait(60000))
            qFatal("bexa-cli did not finish");
        // The exit code means nothing after a crash, so -1 takes its place and fails tests that
        // expect 0 or 2.
        return { process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError() };
    }

    QTemporaryDir _home;
    std::unique_ptr<MinerSimulator> _sim;
};

QTEST_GUILESS_MAIN(TestCliLog)
#include "test_cli_log.moc"
