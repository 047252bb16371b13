// bexa-cli update as a user runs it, against the miner simulator on loopback.

#include "miner_simulator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <functional>

// Lets verifyReportsEachMiner_data() keep a SimBehaviour in a column and QFETCH take it out again.
// The macro belongs outside any namespace.
Q_DECLARE_METATYPE(SimBehaviour)

namespace
{

// What a run() left behind. An exit code of -1 stands for a command that did not end normally, so
// it matches none of the codes expected here.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

QHostAddress address(const char *text)
{
    return QHostAddress(QString::fromLatin1(text));
}

// Appends what the program on the other side of the pseudo-terminal `terminal` has written
// (the descriptor is made non-blocking).
void readTerminal(int terminal, QByteArray &screen)
{
    // The existing flags are read first and kept. With a blocking read the event loop would stand
    // still whenever the command is silent, and the simulator could not give the answer the
    // command is waiting for.
    fcntl(terminal, F_SETFL, fcntl(terminal, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    ssize_t got = 0;
    // Stops at end of file and at an error alike, including "nothing there yet". Callers poll, so
    // output arriving later is picked up by the next call and appended to the same `screen`.
    while ((got = ::read(terminal, buffer, sizeof buffer)) > 0)
        screen.append(buffer, got);
}

// Whether the pseudo-terminal `terminal` echoes what is typed.
bool terminalEchoes(int terminal)
{
    termios mode {};
    // A terminal whose mode cannot be read counts as not echoing.
    return tcgetattr(terminal, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

// A program's arguments and environment as execve takes them, built before a fork: the child
// may only make async-signal-safe calls.
class ExecLine
{
public:
    // Works in two passes: first the byte arrays are stored, then pointers into them are taken.
    // The order matters, because the pointers are only good while the stored arrays are left
    // unchanged.
    ExecLine(const QStringList &arguments, const QStringList &environment)
    {
        for (const QString &arg : arguments)
            _argBytes.push_back(arg.toLocal8Bit());
        for (const QString &entry : environment)
            _envBytes.push_back(entry.toLocal8Bit());
        for (QByteArray &arg : _argBytes)
            _argv.push_back(arg.data());
        // execve finds the end of the arguments by this null pointer; the environment below needs
        // one as well.
        _argv.push_back(nullptr);
        for (QByteArray &entry : _envBytes)
            _envp.push_back(entry.data());
        _envp.push_back(nullptr);
    }
    // A copy would carry over the raw pointers, which refer to the bytes held by the original and
    // would dangle once it is gone.
    ExecLine(const ExecLine &) = delete;
    ExecLine &operator=(const ExecLine &) = delete;

    // Replaces the calling process; returns only when that failed.
    void exec() const { execve(_argv[0], _argv.data(), _envp.data()); }

private:
    // These two vectors own the text; the two below only point into it.
    std::vector<QByteArray> _argBytes;
    std::vector<QByteArray> _envBytes;
    std::vector<char *> _argv;
    std::vector<char *> _envp;
};

} // namespace

class TestCliUpdate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void badArguments_data();
    void badArguments();
    void reportsEachMinerAsJson();
    void allUpdatedExitsZero();
    void storedSettingsApply();
    void noMinersFound();
    void targetsFromStandardInputLessExclusions();
    void verifyReportsEachMiner_data();
    void verifyReportsEachMiner();
    void unreadableMinerFails();
    void skipCurrentLeavesOutUpToDate();
    void verifiedEverywhereExitsZero();
    void minerRebootingBetweenUnlockAndUploadUpdated();
    void passwordNotEchoedOnTerminal();
    void emptyPasswordRefused_data();
    void emptyPasswordRefused();
    void suspendAtThePasswordPromptRestoresEcho();
    void twoProcessesNeverUploadToOneMinerAtOnce();
    void rolloutReportsStages_data();
    void rolloutReportsStages();

private:
    // Runs bexa-cli update with `args` (after the service URL and miner port), feeding
    // `input` to its standard input, while this process's event loop serves the simulator.
    Run run(const QStringList &args, const QByteArray &input = {});
    // The full argument list of bexa-cli update for `args` and the environment it runs with.
    QStringList arguments(const QStringList &args) const;
    QProcessEnvironment environment() const;

    // Shared by all tests of the class, so a test that stores settings here has to remove them
    // again.
    QTemporaryDir _home;
    // Made anew by init() for each test and each data row, so addresses can be reused and the
    // request and upload counts start from zero.
    std::unique_ptr<MinerSimulator> _sim;
};

// Makes one folder per variable, named after it: XDG_CONFIG_HOME becomes the folder
// XDG_CONFIG_HOME inside _home. environment() hands the same paths to the command.
void TestCliUpdate::initTestCase()
{
    QVERIFY(_home.isValid());
    QVERIFY(QFile::exists(QStringLiteral(BEXA_CLI_PATH)));
    for (const char *name : { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME" })
        QVERIFY(QDir().mkpath(_home.filePath(QString::fromLatin1(name))));
}

void TestCliUpdate::init()
{
    _sim = std::make_unique<MinerSimulator>();
    _sim->setMinerPort(0);
    _sim->setDefaultFirmwareSize(256 * 1024);
    QVERIFY2(_sim->startService(), qPrintable(_sim->errorString()));
}

void TestCliUpdate::cleanup()
{
    _sim.reset();
}

QProcessEnvironment TestCliUpdate::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The command's settings and firmware cache stay in the test's own folders.
    for (const char *name : { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME" })
        env.insert(QString::fromLatin1(name), _home.filePath(QString::fromLatin1(name)));
    // A value from the shell that runs the tests must not reach the command; the service is named
    // by arguments() alone.
    env.remove(QStringLiteral("BEXA_SERVICE_URL"));
    return env;
}

// The service URL and port come after `args`. When a row of badArguments_data() ends in an option
// without its value, the next thing the command sees is therefore --service-url and not the end of
// the line.
QStringList TestCliUpdate::arguments(const QStringList &args) const
{
    QStringList all { QStringLiteral("update") };
    all += args;
    all += { QStringLiteral("--service-url"), _sim->serviceUrl().toString() };
    // A port of 0 is left out, since it names no port the command could connect to.
    if (_sim->minerPort() != 0)
        all += { QStringLiteral("--miner-port"), QString::number(_sim->minerPort()) };
    return all;
}

Run TestCliUpdate::run(const QStringList &args, const QByteArray &input)
{
    QProcess process;
    process.setProcessEnvironment(environment());
    // Connected before the start, so that the signal cannot be missed. Waiting on the spy keeps
    // the event loop turning, and the simulator answers from that loop.
    QSignalSpy finished(&process, &QProcess::finished);
    process.start(QStringLiteral(BEXA_CLI_PATH), arguments(args));
    // Fatal because QVERIFY returns without a value and does not fit a function that returns a
    // Run.
    if (!process.waitForStarted())
        qFatal("bexa-cli did not start");
    process.write(input);
    process.closeWriteChannel();
    if (!finished.wait(60000))
        qFatal("bexa-cli did not finish");
    // QProcess gives a meaningful exit code only after a normal exit, so a crash is turned into
    // -1.
    return { process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
        process.readAllStandardError() };
}

// The rows hold only arguments. badArguments() checks exit code 2, silence on standard output and
// the command's prefix on standard error, not the wording of each refusal.
void TestCliUpdate::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no range") << QStringList {};
    // A /7 block has 2^25 = 33,554,432 addresses, twice as many as a /8.
    QTest::newRow("block wider than a /8") << QStringList { u"127.0.0.0/7"_qs };
    QTest::newRow("not an address") << QStringList { u"127.3.5.1"_qs, u"miner"_qs };
    // There is one standard input, and it cannot supply both the list and the password.
    QTest::newRow("targets and password both from standard input")
        << QStringList { u"--targets-file"_qs, u"-"_qs, u"--password-stdin"_qs };
    QTest::newRow("maximum 0") << QStringList { u"127.3.5.1"_qs, u"127.3.5.2"_qs, u"--max-parallel"_qs, u"0"_qs };
    QTest::newRow("maximum not a number") << QStringList { u"127.3.5.1"_qs, u"127.3.5.2"_qs, u"--max-parallel=two"_qs };
    QTest::newRow("keep-settings yes") << QStringList { u"127.3.5.1"_qs, u"127.3.5.2"_qs, u"--keep-settings"_qs,
        u"yes"_qs };
    QTest::newRow("channel without value") << QStringList { u"127.3.5.1"_qs, u"127.3.5.2"_qs, u"--channel"_qs };
    QTest::newRow("unknown option") << QStringList { u"127.3.5.1"_qs, u"127.3.5.2"_qs, u"--force"_qs };
    QTest::newRow("verify with a value") << QStringList { u"127.3.5.1"_qs, u"127.3.5.2"_qs, u"--verify=yes"_qs };
    QTest::newRow("verify timeout 0") << QStringList { u"127.3.5.1"_qs, u"127.3.5.2"_qs, u"--verify-timeout"_qs,
        u"0"_qs };
    QTest::newRow("verify timeout not a number")
        << QStringList { u"127.3.5.1"_qs, u"127.3.5.2"_qs, u"--verify-timeout=soon"_qs };
    QTest::newRow("pilot 0") << QStringList { u"127.3.5.1"_qs, u"127.3.5.2"_qs, u"--pilot"_qs, u"0"_qs };
    QTest::newRow("pilot word") << QStringList { u"127.3.5.1"_qs, u"127.3.5.2"_qs, u"--pilot=some"_qs };
    QTest::newRow("batch 0") << QStringList { u"127.3.5.1"_qs, u"127.3.5.2"_qs, u"--batch"_qs, u"0"_qs };
    QTest::newRow("max failures 0") << QStringList { u"127.3.5.1"_qs, u"127.3.5.2"_qs, u"--max-failures=0"_qs };
    QTest::newRow("max failures 150%") << QStringList { u"127.3.5.1"_qs, u"127.3.5.2"_qs, u"--max-failures=150%"_qs };
    QTest::newRow("verify timeout missing") << QStringList { u"127.3.5.1"_qs, u"127.3.5.2"_qs, u"--verify-timeout"_qs };
}

void TestCliUpdate::badArguments()
{
    QFETCH(QStringList, args);
    const Run result = run(args);
    QVERIFY2(result.exitCode == 2, result.err.constData());
    QVERIFY(result.out.isEmpty());
    QVERIFY(result.err.contains("bexa-cli update: "));
}

// The farm's list piped in, one miner excluded: exactly the miners of the list are updated,
// the excluded one is never touched.
void TestCliUpdate::targetsFromStandardInputLessExclusions()
{
    QCOMPARE(_sim->addFarm(address("127.3.6.1"), 3), 3);
    QCOMPARE(_sim->addFarm(address("127.3.7.1"), 3), 3);
    // The /30 block gives .0 to .3 of room 6, less the excluded .2; the short range gives .1 and
    // .2 of room 7. With miners at .1 to .3 in both rooms, four remain.
    const Run result = run({ u"--targets-file"_qs, u"-"_qs, u"--exclude"_qs, u"127.3.6.2"_qs, u"--json"_qs },
        "# room 6\n127.3.6.0/30\n\n127.3.7.1-2   # not .3\n");
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QStringList updated;
    for (const QJsonValue &miner : QJsonDocument::fromJson(result.out).object().value(u"miners"_qs).toArray()) {
        QVERIFY(miner.toObject().value(u"success"_qs).toBool());
        updated.append(miner.toObject().value(u"address"_qs).toString());
    }
    QCOMPARE(updated, (QStringList { u"127.3.6.1"_qs, u"127.3.6.3"_qs, u"127.3.7.1"_qs, u"127.3.7.2"_qs }));
    // An empty request list means that the miner was not even probed, which says more than an
    // upload count of zero.
    QVERIFY(_sim->requests(address("127.3.6.2")).isEmpty());
    QVERIFY(_sim->requests(address("127.3.7.3")).isEmpty());
}

void TestCliUpdate::reportsEachMinerAsJson()
{
    SimMiner templ;
    templ.password = QStringLiteral("Pw-9!x secret");
    QCOMPARE(_sim->addFarm(address("127.3.5.1"), 3, templ), 3);
    // miner() is taken by value here, so the change takes effect only through setMiner().
    SimMiner wrong = _sim->miner(address("127.3.5.2"));
    wrong.behaviour = SimBehaviour::WrongPassword;
    QVERIFY(_sim->setMiner(wrong));

    const Run result
        = run({ u"127.3.5.1"_qs, u"127.3.5.3"_qs, u"--password-stdin"_qs, u"--json"_qs, u"--log"_qs,
                  u"--keep-settings"_qs, u"false"_qs, u"--max-parallel"_qs, u"2"_qs, u"--channel"_qs, u"beta"_qs },
            templ.password.toUtf8() + '\n');
    // One failed miner is enough for exit code 1, although the other two were updated.
    QVERIFY2(result.exitCode == 1, result.err.constData());

    QJsonParseError error;
    const QJsonObject json = QJsonDocument::fromJson(result.out, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(json.value(u"result"_qs), QJsonValue(false));
    // The version comes from the beta channel asked for above; runs without a channel get 2.1.0.
    // Without verification a success is reported as "uploaded", not "updated".
    const QJsonArray expected {
        QJsonObject { { u"address"_qs, u"127.3.5.1"_qs }, { u"success"_qs, true },
            { u"message"_qs, u"2.2.0-beta.1"_qs }, { u"outcome"_qs, u"uploaded"_qs },
            { u"cause"_qs, QJsonValue::Null }, { u"expectedVersion"_qs, u"2.2.0-beta.1"_qs } },
        QJsonObject { { u"address"_qs, u"127.3.5.2"_qs }, { u"success"_qs, false },
            { u"message"_qs, u"Exception: * Login failed : Wrong Password, server responded with: 403"_qs },
            { u"outcome"_qs, u"failed"_qs }, { u"cause"_qs, u"wrongPassword"_qs },
            { u"expectedVersion"_qs, u"2.2.0-beta.1"_qs } },
        QJsonObject { { u"address"_qs, u"127.3.5.3"_qs }, { u"success"_qs, true },
            { u"message"_qs, u"2.2.0-beta.1"_qs }, { u"outcome"_qs, u"uploaded"_qs },
            { u"cause"_qs, QJsonValue::Null }, { u"expectedVersion"_qs, u"2.2.0-beta.1"_qs } },
    };
    // JSON objects compare without regard to key order, but arrays compare by position, so the
    // miners must also come in address order.
    QCOMPARE(json.value(u"miners"_qs).toArray(), expected);

    const SimUpload upload = _sim->lastUpload(address("127.3.5.1"));
    const auto keep = std::find_if(
        upload.parts.cbegin(), upload.parts.cend(), [](const SimPart &p) { return p.name == "keep_settings"; });
    // Keeps the next line from reading past the end of the list when the part was not sent.
    QVERIFY(keep != upload.parts.cend());
    QCOMPARE(keep->data, QByteArray("false"));

    // The log went to standard error; neither stream shows the password or the token.
    QVERIFY(result.err.contains("Update installation succeeded on Miner "));
    // Drops the seven characters in front of the token, so that the search below looks for the
    // token itself.
    const QByteArray token = upload.authorization.mid(7);
    // An empty token would be "contained" in any text, and a very short one could turn up in the
    // log by chance.
    QVERIFY(token.size() >= 8);
    for (const QByteArray &stream : { result.out, result.err }) {
        QVERIFY(!stream.contains(templ.password.toUtf8()));
        QVERIFY(!stream.contains(token));
    }
}

void TestCliUpdate::allUpdatedExitsZero()
{
    QCOMPARE(_sim->addFarm(address("127.3.6.1"), 2), 2);
    // No password given: the stored one, here the default.
    const Run result = run({ u"127.3.6.1"_qs, u"127.3.6.2"_qs });
    QVERIFY2(result.exitCode == 0, result.err.constData());
    const QList<QByteArray> lines = result.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    // simplified() folds the spaces that pad the columns, leaving the words to compare.
    QCOMPARE(lines.at(0).simplified(), QByteArray("127.3.6.1 updated to 2.1.0"));
    QCOMPARE(lines.at(1).simplified(), QByteArray("127.3.6.2 updated to 2.1.0"));
    QCOMPARE(_sim->unlockCount(address("127.3.6.2")), 1);
}

void TestCliUpdate::storedSettingsApply()
{
    // The application's own preferences file, as the settings page leaves it.
    const QString path = _home.filePath(QStringLiteral("XDG_CONFIG_HOME/Korvel/Bexa.conf"));
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    {
        // The inner scope matters: the destructor of `stored` writes the file out, and that has to
        // happen before the command starts and reads it.
        QSettings stored(path, QSettings::IniFormat);
        stored.setValue(QStringLiteral("software_channel"), QStringLiteral("beta"));
        stored.setValue(QStringLiteral("keep_settings"), false);
        stored.setValue(QStringLiteral("max_parallel_updates"), 1);
    }
    // Runs even when a check below returns early. A file left behind would give later tests the
    // beta channel, where they expect 2.1.0.
    const auto removeStored = qScopeGuard([&path] { QFile::remove(path); });
    SimMiner templ;
    templ.uploadDelayMs = 100; // the updates would overlap if more than one were allowed
    QCOMPARE(_sim->addFarm(address("127.3.8.1"), 3, templ), 3);

    // No option for channel, settings or parallel uploads is given, so the values checked below
    // can only come from the stored file.
    const Run result = run({ u"127.3.8.1"_qs, u"127.3.8.3"_qs });
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QCOMPARE(result.out.count("updated to 2.2.0-beta.1"), 3);
    // Three uploads of 100 ms each never overlapped, as the stored maximum of 1 demands.
    QCOMPARE(_sim->peakUploads(), 1);
    const SimUpload upload = _sim->lastUpload(address("127.3.8.2"));
    const auto keep = std::find_if(
        upload.parts.cbegin(), upload.parts.cend(), [](const SimPart &p) { return p.name == "keep_settings"; });
    QVERIFY(keep != upload.parts.cend());
    QCOMPARE(keep->data, QByteArray("false"));
}

void TestCliUpdate::noMinersFound()
{
    // A miner just outside the scanned range, .9 against .1 to .3, so an empty result is not
    // merely due to an empty simulator.
    SimMiner outside;
    outside.address = address("127.3.7.9");
    QVERIFY(_sim->addMiner(outside));
    const Run result = run({ u"127.3.7.1"_qs, u"127.3.7.3"_qs, u"--json"_qs });
    QVERIFY2(result.exitCode == 0, result.err.constData());
    // Comparing the whole document also rules out further keys. Finding no miner counts as
    // success, in "result" as in the exit code.
    QCOMPARE(QJsonDocument::fromJson(result.out).object(),
        (QJsonObject { { u"result"_qs, true }, { u"miners"_qs, QJsonArray {} } }));
}

void TestCliUpdate::minerRebootingBetweenUnlockAndUploadUpdated()
{
    QCOMPARE(_sim->addFarm(address("127.3.9.1"), 3), 3);
    SimMiner rebooting = _sim->miner(address("127.3.9.2"));
    rebooting.behaviour = SimBehaviour::RebootAfterUnlock;
    QVERIFY(_sim->setMiner(rebooting));

    const Run result = run({ u"127.3.9.1"_qs, u"127.3.9.3"_qs });
    QVERIFY2(result.exitCode == 0, result.err.constData());
    const QList<QByteArray> lines = result.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(1).simplified(), QByteArray("127.3.9.2 updated to 2.1.0"));
    // Two unlocks and two uploads for a single update: after the reboot the command starts again
    // from the unlock rather than only repeating the upload. The miner beside it needs one unlock.
    QCOMPARE(_sim->unlockCount(rebooting.address), 2);
    QCOMPARE(_sim->uploadCount(rebooting.address), 2);
    QCOMPARE(_sim->unlockCount(address("127.3.9.1")), 1);
}

void TestCliUpdate::passwordNotEchoedOnTerminal()
{
    SimMiner miner;
    miner.address = address("127.3.9.9");
    miner.password = QStringLiteral("Typed-Secret-7");
    QVERIFY(_sim->addMiner(miner));

    const ExecLine cli(QStringList { QStringLiteral(BEXA_CLI_PATH) }
                           + arguments({ u"127.3.9.9"_qs, u"127.3.9.9"_qs, u"--password-stdin"_qs }),
                       environment().toStringList());

    int terminal = -1;
    // Uses a pseudo-terminal rather than QProcess because echo is a property of terminals and
    // pipes have none. The child gets it as its controlling terminal and standard streams, while
    // the test keeps the other side.
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        cli.exec();
        // Reached only when exec() failed. _exit leaves without running the exit handlers and
        // destructors of the test process that the child is a copy of.
        _exit(127);
    }
    QVERIFY(child > 0);
    QByteArray screen;
    const auto readScreen = [&screen, terminal] { readTerminal(terminal, screen); };
    const auto echoing = [terminal] { return terminalEchoes(terminal); };

    // The terminal echoes keys as they arrive: type only once the prompt is up with echo off.
    QElapsedTimer waited;
    waited.start();
    // Both conditions are needed: the prompt may appear before or after the echo is switched off.
    // qWait() lets the simulator work between two looks.
    while ((!screen.contains("Miner password: ") || echoing()) && waited.elapsed() < 30000) {
        QTest::qWait(20);
        readScreen();
    }
    QVERIFY2(!echoing(), screen.constData());
    const QByteArray typed = miner.password.toUtf8() + '\n';
    QCOMPARE(::write(terminal, typed.constData(), size_t(typed.size())), ssize_t(typed.size()));

    int status = 0;
    pid_t ended = 0;
    // WNOHANG returns 0 while the command still runs, so the loop can serve the simulator and keep
    // emptying the terminal, whose full buffer would otherwise stall the command. The 90 seconds
    // count from before the prompt.
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && waited.elapsed() < 90000) {
        QTest::qWait(20); // the simulator answers from this event loop
        readScreen();
    }
    // Picks up what the command wrote between the last look and its end.
    readScreen();
    // On a timeout the command is killed and reaped so that it does not outlive the test. `ended`
    // stays 0, which makes the check below fail.
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    // Has to be read before the terminal is closed, but is checked only after the results that
    // explain a failure better.
    const bool echoRestored = echoing();
    ::close(terminal);
    QVERIFY2(ended == child && WIFEXITED(status) && WEXITSTATUS(status) == 0, screen.constData());
    QVERIFY2(screen.contains("127.3.9.9  updated to 2.1.0"), screen.constData());
    QVERIFY2(!screen.contains("Typed-Secret-7"), screen.constData());
    QVERIFY(echoRestored);
}

void TestCliUpdate::emptyPasswordRefused_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("empty line") << QByteArray("\n");
    QTest::newRow("carriage return and line feed") << QByteArray("\r\n");
    // No byte at all: the command meets the end of its input at once.
    QTest::newRow("nothing") << QByteArray();
}

// An empty password would be sent to every miner and refused by each: refused as bad input.
void TestCliUpdate::emptyPasswordRefused()
{
    QFETCH(QByteArray, input);
    SimMiner miner;
    miner.address = address("127.3.9.11");
    QVERIFY(_sim->addMiner(miner));
    const Run result = run({ u"127.3.9.11"_qs, u"--password-stdin"_qs }, input);
    QVERIFY2(result.exitCode == 2, result.err.constData());
    QVERIFY(result.err.startsWith("bexa-cli update: --password-stdin given, but "));
    // The miner saw no request, so the refusal comes before the range is probed.
    QCOMPARE(_sim->requests(miner.address).size(), 0);
}

// Ctrl-Z at the prompt gives the terminal its echo back while the command is stopped; once
// continued, echo is off again for the rest of the line. bexa-cli runs as a shell runs a job:
// in a process group of its own in the foreground of the terminal, its parent beside it.
void TestCliUpdate::suspendAtThePasswordPromptRestoresEcho()
{
    SimMiner miner;
    miner.address = address("127.3.9.12");
    miner.password = QStringLiteral("Typed-Secret-8");
    QVERIFY(_sim->addMiner(miner));

    const ExecLine cli(QStringList { QStringLiteral(BEXA_CLI_PATH) }
                           + arguments({ u"127.3.9.12"_qs, u"--password-stdin"_qs }),
                       environment().toStringList());

    int terminal = -1;
    // The first child plays the shell: it starts bexa-cli as a job and then waits for it. That
    // parent has to stay, since the system does not let Ctrl-Z stop a process group that has been
    // orphaned.
    const pid_t shell = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (shell == 0) {
        int ready[2];
        // The pipe holds the job back until it owns the terminal. Otherwise it could reach its
        // prompt while still in the background.
        if (pipe(ready) != 0)
            _exit(125);
        const pid_t job = fork();
        if (job == 0) {
            // Done here and again by the parent, so that the group exists whichever of the two
            // runs first.
            setpgid(0, 0);
            char go = 0;
            // With its own copy of the write end closed, the job's read ends with end of file, and
            // exit code 126, should the parent die before writing.
            close(ready[1]);
            if (::read(ready[0], &go, 1) != 1) // the terminal is this job's first
                _exit(126);
            cli.exec();
            _exit(127);
        }
        setpgid(job, job);
        // Makes the job's group the foreground group, the one that may read the terminal and that
        // receives the stop signal of Ctrl-Z.
        tcsetpgrp(STDIN_FILENO, job);
        (void)::write(ready[1], "g", 1);
        int status = 0;
        // Without WUNTRACED this returns when the job ends, not when it is merely stopped.
        waitpid(job, &status, 0);
        // Passes the job's exit code on, so the test can read the result of bexa-cli from its
        // direct child. 128 stands for a job ended by a signal.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
    }
    QVERIFY(shell > 0);
    // Cleans up when a check returns early: a waitpid result of 0 means the shell still runs, so
    // the foreground job and then the shell are killed. After a normal end the shell has already
    // been reaped, waitpid reports an error, and only the terminal is closed.
    const auto ended = qScopeGuard([shell, terminal] {
        if (waitpid(shell, nullptr, WNOHANG) == 0) {
            kill(-tcgetpgrp(terminal), SIGKILL);
            kill(shell, SIGKILL);
            waitpid(shell, nullptr, 0);
        }
        ::close(terminal);
    });
    QByteArray screen;
    const auto readScreen = [&screen, terminal] { readTerminal(terminal, screen); };
    const auto echoing = [terminal] { return terminalEchoes(terminal); };
    // Polls for up to 30 seconds per call, serving the simulator and reading the screen in
    // between. The condition is evaluated once more at the end, so it has to bear being called
    // after it has come true.
    const auto waitFor = [&readScreen](const std::function<bool()> &done) {
        QElapsedTimer waited;
        waited.start();
        while (!done() && waited.elapsed() < 30000) {
            QTest::qWait(20);
            readScreen();
        }
        return done();
    };

    QVERIFY2(waitFor([&] { return screen.contains("Miner password: ") && !echoing(); }), screen.constData());
    // Written to this side, the byte acts like the key itself: the terminal turns it into a stop
    // signal for the foreground group.
    QCOMPARE(::write(terminal, "\x1a", 1), ssize_t(1)); // Ctrl-Z
    QVERIFY2(waitFor(echoing), screen.constData());
    // The test does not know the job's pid, which belongs to a grandchild, so it asks the terminal
    // for its foreground group. A value equal to `shell` would mean that the job never took over
    // the terminal.
    const pid_t job = tcgetpgrp(terminal);
    QVERIFY(job > 0 && job != shell);
    // The negative number addresses the whole group, as a shell does when it continues a job.
    QCOMPARE(kill(-job, SIGCONT), 0);
    // Typing has to wait for this, because keys arriving while echo is still on would show the
    // password on the screen.
    QVERIFY2(waitFor([&] { return !echoing(); }), screen.constData());

    const QByteArray typed = miner.password.toUtf8() + '\n';
    QCOMPARE(::write(terminal, typed.constData(), size_t(typed.size())), ssize_t(typed.size()));
    int status = 0;
    bool reaped = false;
    // `reaped` remembers the success. waitFor() asks again after its loop, and a second waitpid
    // for a child already collected would fail.
    QVERIFY(waitFor([&] { return reaped || (reaped = waitpid(shell, &status, WNOHANG) == shell); }));
    readScreen();
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, screen.constData());
    QVERIFY2(screen.contains("127.3.9.12  updated to 2.1.0"), screen.constData());
    QVERIFY2(!screen.contains("Typed-Secret-8"), screen.constData());
    QVERIFY(echoing());
}

// The window and a scheduled bexa-cli, or two CLIs, on the same farm at the same time: a
// miner that one process is updating is never sent a second upload by the other.
void TestCliUpdate::twoProcessesNeverUploadToOneMinerAtOnce()
{
    SimMiner templ;
    templ.uploadDelayMs = 4000; // each upload stays in flight while the other process runs
    QCOMPARE(_sim->addFarm(address("127.3.10.1"), 4, templ), 4);

    std::array<QProcess, 2> processes;
    std::array<qint64, 2> pids {};
    for (size_t i = 0; i < processes.size(); ++i) {
        processes[i].setProcessEnvironment(environment());
        processes[i].start(QStringLiteral(BEXA_CLI_PATH),
            arguments({ u"127.3.10.1"_qs, u"127.3.10.4"_qs, u"--json"_qs, u"--max-parallel"_qs, u"4"_qs }));
        QVERIFY(processes[i].waitForStarted());
        // Noted while the process runs, because QProcess reports 0 once it has ended.
        pids[i] = processes[i].processId();
        processes[i].closeWriteChannel();
    }
    QTRY_VERIFY_WITH_TIMEOUT(processes[0].state() == QProcess::NotRunning && processes[1].state() == QProcess::NotRunning,
        90000);

    // Four uploads at once are allowed per process, so the overall peak may be higher; for a
    // single miner it must stay at one.
    QCOMPARE(_sim->peakUploadsToOneMiner(), 1);
    int refused = 0;
    for (size_t i = 0; i < processes.size(); ++i) {
        const QByteArray out = processes[i].readAllStandardOutput();
        const QByteArray err = processes[i].readAllStandardError();
        QVERIFY2(!out.contains("Cannot read") && !err.contains("Cannot read"), err.constData());
        // 1 - i is the index of the other process: 0 gives 1 and 1 gives 0.
        const QString other = QString::number(pids[1 - i]);
        for (const QJsonValue &miner : QJsonDocument::fromJson(out).object().value(u"miners"_qs).toArray()) {
            if (miner.toObject().value(u"success"_qs).toBool())
                continue;
            ++refused;
            // A refusal has to name the process that holds the miner, so the pid must be that of
            // the other run, not the one reporting.
            QCOMPARE(miner.toObject().value(u"message"_qs).toString(),
                u"The miner is being updated by another Bexa process (pid "_qs + other + u')');
        }
    }
    QVERIFY(refused > 0); // they did meet
    // Being refused by one process must not leave a miner without its update. Two uploads are fine
    // as well, as long as they come one after the other.
    for (int i = 1; i <= 4; ++i)
        QVERIFY(_sim->uploadCount(QHostAddress(u"127.3.10.%1"_qs.arg(i))) >= 1);
}

// With --verify each accepted upload is followed until the miner comes back; only miners
// verified on the new version count as updated, in "success" too.
void TestCliUpdate::verifyReportsEachMiner_data()
{
    QTest::addColumn<SimBehaviour>("behaviour");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("cause"); // empty: null
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("seen"); // the verification's firmwareVersion; empty: null or no verification
    QTest::newRow("updated") << SimBehaviour::RebootNewVersion << true << u"updated"_qs << QString() << u"2.1.0"_qs
                             << u"2.1.0"_qs;
    QTest::newRow("unchanged") << SimBehaviour::RebootOldVersion << false << u"unchanged"_qs
                               << u"backOnOldVersion"_qs << u"uploaded 2.1.0, but the miner is still on 1.0.0"_qs
                               << u"1.0.0"_qs;
    // The upload is accepted but the miner keeps answering without a restart. The outcome is the
    // same as for a return to the old version; only the cause tells the two apart.
    QTest::newRow("never restarted")
        << SimBehaviour::Normal << false << u"unchanged"_qs << u"neverRestarted"_qs
        << u"uploaded 2.1.0, but the miner was never seen restarting; it answers on 1.0.0"_qs << u"1.0.0"_qs;
    QTest::newRow("unreachable") << SimBehaviour::NeverBack << false << u"unreachable"_qs << u"didNotComeBack"_qs
                                 << u"uploaded 2.1.0, but the miner did not come back"_qs << QString();
    // Here and in the next row no upload is accepted, so there is nothing to follow and no
    // verification in the report.
    QTest::newRow("wrong password") << SimBehaviour::WrongPassword << false << u"failed"_qs << u"wrongPassword"_qs
                                    << u"Exception: * Login failed : Wrong Password, server responded with: 403"_qs
                                    << QString();
    // The message is only the beginning of the real one; verifyReportsEachMiner() compares with
    // startsWith().
    QTest::newRow("description unreadable")
        << SimBehaviour::Info500 << false << u"couldNotCheck"_qs << u"couldNotCheck"_qs
        << u"Could not check for updates: "_qs << QString();
}

void TestCliUpdate::verifyReportsEachMiner()
{
    QFETCH(SimBehaviour, behaviour);
    QFETCH(bool, success);
    QFETCH(QString, outcome);
    QFETCH(QString, cause);
    QFETCH(QString, message);
    QFETCH(QString, seen);

    SimMiner templ;
    templ.rebootMs = 300;
    // Makes .4 and .5, but only .5 gets the row's behaviour and only .5 is scanned.
    QCOMPARE(_sim->addFarm(address("127.3.9.4"), 2, templ), 2);
    SimMiner miner = _sim->miner(address("127.3.9.5"));
    miner.behaviour = behaviour;
    QVERIFY(_sim->setMiner(miner));

    // --verify is not among the arguments: giving --verify-timeout is enough to have the miner
    // followed. A fractional value is accepted.
    const Run result = run({ u"127.3.9.5"_qs, u"127.3.9.5"_qs, u"--verify-timeout"_qs, u"1.5"_qs, u"--json"_qs });
    QVERIFY2(result.exitCode == (success ? 0 : 1), result.err.constData());
    const QJsonObject json = QJsonDocument::fromJson(result.out).object();
    QCOMPARE(json.value(u"result"_qs), QJsonValue(success));
    const QJsonArray miners = json.value(u"miners"_qs).toArray();
    QCOMPARE(miners.size(), 1);
    const QJsonObject entry = miners.at(0).toObject();
    QCOMPARE(entry.value(u"address"_qs).toString(), u"127.3.9.5"_qs);
    QCOMPARE(entry.value(u"success"_qs), QJsonValue(success));
    QCOMPARE(entry.value(u"outcome"_qs).toString(), outcome);
    // An absent key would be undefined and differ from null, so "cause" has to be present in
    // successful entries too.
    QCOMPARE(entry.value(u"cause"_qs), cause.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(cause));
    QVERIFY2(entry.value(u"message"_qs).toString().startsWith(message), qPrintable(entry.value(u"message"_qs).toString()));
    // The three outcomes that can only follow an accepted upload. For the others the
    // "verification" key must be missing altogether.
    const bool watched = outcome == u"updated"_qs || outcome == u"unchanged"_qs || outcome == u"unreachable"_qs;
    QCOMPARE(entry.contains(u"verification"_qs), watched);
    if (watched) {
        const QJsonObject verification = entry.value(u"verification"_qs).toObject();
        QCOMPARE(verification.value(u"outcome"_qs).toString(), outcome);
        QCOMPARE(verification.value(u"firmwareVersion"_qs),
            seen.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(seen));
        // Also holds for the miner that did not come back: it was seen before its restart, so its
        // report carries a readable time.
        QVERIFY(QDateTime::fromString(verification.value(u"lastSeen"_qs).toString(), Qt::ISODateWithMs).isValid());
    }
}

// A miner whose update list cannot be read is a failure in the text form too.
void TestCliUpdate::unreadableMinerFails()
{
    QCOMPARE(_sim->addFarm(address("127.3.11.1"), 2), 2);
    SimMiner broken = _sim->miner(address("127.3.11.2"));
    // The simulator's list of updates is set by model, platform and installation type. A model of
    // its own confines the failing answer to this miner and leaves its neighbour with a readable
    // list.
    broken.model = u"Broken"_qs;
    QVERIFY(_sim->setMiner(broken));
    _sim->setCatalogueResponse(broken.model, broken.platform, broken.installType,
        SimResponse { 500, "text/plain", "down", {}, 0 });
    const Run result = run({ u"127.3.11.1"_qs, u"127.3.11.2"_qs });
    QVERIFY2(result.exitCode == 1, result.err.constData());
    const QList<QByteArray> lines = result.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0).simplified(), QByteArray("127.3.11.1 updated to 2.1.0"));
    // Start and end are checked separately, because the text inside the brackets is left open.
    QVERIFY2(lines.at(1).simplified().startsWith("127.3.11.2 FAILED: Could not check for updates: Exception: ["),
        lines.at(1).constData());
    QVERIFY(lines.at(1).endsWith("] server returned 500"));
    // Without a readable list there is nothing to install, so the command does not even log in.
    QCOMPARE(_sim->unlockCount(broken.address), 0);
}

// Miners already on the offered version are updated again by default, left out on request.
void TestCliUpdate::skipCurrentLeavesOutUpToDate()
{
    QCOMPARE(_sim->addFarm(address("127.3.12.1"), 2), 2);
    SimMiner current = _sim->miner(address("127.3.12.2"));
    // The same version as the default channel offers; the neighbour keeps an older one and is
    // updated.
    current.fwVersion = u"2.1.0"_qs;
    QVERIFY(_sim->setMiner(current));
    const Run result = run({ u"127.3.12.1"_qs, u"127.3.12.2"_qs, u"--skip-current"_qs });
    QVERIFY2(result.exitCode == 0, result.err.constData());
    const QList<QByteArray> lines = result.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0).simplified(), QByteArray("127.3.12.1 updated to 2.1.0"));
    QCOMPARE(lines.at(1).simplified(), QByteArray("127.3.12.2 already on 2.1.0, skipped"));
    QCOMPARE(_sim->uploadCount(current.address), 0);

    // Same miner and simulator, now without the option: the upload count goes from 0 to 1.
    const Run all = run({ u"127.3.12.2"_qs, u"127.3.12.2"_qs });
    QVERIFY2(all.exitCode == 0, all.err.constData());
    QCOMPARE(_sim->uploadCount(current.address), 1);
}

void TestCliUpdate::verifiedEverywhereExitsZero()
{
    SimMiner templ;
    templ.behaviour = SimBehaviour::RebootNewVersion;
    templ.rebootMs = 300;
    QCOMPARE(_sim->addFarm(address("127.3.10.1"), 2, templ), 2);
    // Once every miner has come back on the new version the command exits with 0 and adds
    // "verified" to its lines; an accepted upload alone would not earn that word.
    const Run result = run({ u"127.3.10.1"_qs, u"127.3.10.2"_qs, u"--verify"_qs, u"--verify-timeout=5"_qs });
    QVERIFY2(result.exitCode == 0, result.err.constData());
    const QList<QByteArray> lines = result.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0).simplified(), QByteArray("127.3.10.1 updated to 2.1.0, verified"));
    QCOMPARE(lines.at(1).simplified(), QByteArray("127.3.10.2 updated to 2.1.0, verified"));

    // Without --verify the same machines count as updated once the upload is accepted.
    const Run unverified = run({ u"127.3.10.1"_qs, u"127.3.10.1"_qs });
    QVERIFY2(unverified.exitCode == 0, unverified.err.constData());
    QCOMPARE(unverified.out.simplified(), QByteArray("127.3.10.1 updated to 2.1.0"));
}

void TestCliUpdate::rolloutReportsStages_data()
{
    QTest::addColumn<bool>("badKind"); // the second kind's image leaves its miners on the old version
    QTest::addColumn<bool>("json");
    QTest::newRow("stopped in the pilot, JSON") << true << true;
    QTest::newRow("stopped in the pilot, text") << true << false;
    QTest::newRow("every stage, JSON") << false << true;
    QTest::newRow("every stage, text") << false << false;
}

// Two kinds of three miners, a pilot of one of each, then batches of two: each miner's stage
// and outcome; a stopped rollout names its reason, leaves the rest untouched and exits 1.
void TestCliUpdate::rolloutReportsStages()
{
    QFETCH(bool, badKind);
    QFETCH(bool, json);
    SimMiner templ;
    templ.behaviour = SimBehaviour::RebootNewVersion;
    templ.rebootMs = 300;
    QCOMPARE(_sim->addFarm(address("127.3.13.1"), 3, templ), 3);
    // `templ` is used again, so the second three miners differ from the first in model and, for a
    // bad kind, in coming back on the old version.
    templ.model = u"S21"_qs;
    if (badKind)
        templ.behaviour = SimBehaviour::RebootOldVersion;
    QCOMPARE(_sim->addFarm(address("127.3.13.4"), 3, templ), 3);
    QStringList args { u"127.3.13.1"_qs, u"127.3.13.6"_qs, u"--pilot"_qs, u"auto"_qs, u"--batch"_qs, u"2"_qs,
        u"--verify-timeout=5"_qs };
    if (json)
        args << u"--json"_qs;
    const Run result = run(args);
    QVERIFY2(result.exitCode == (badKind ? 1 : 0), result.err.constData());

    // Indexed like the miners, .1 to .6. The pilot takes the first of each kind, .1 and .4. The
    // remaining .2, .3, .5 and .6 are cut into batches of two, giving .2 and .3, then .5 and .6.
    const QStringList stages { u"pilot"_qs, u"batch 1"_qs, u"batch 1"_qs, u"pilot"_qs, u"batch 2"_qs, u"batch 2"_qs };
    if (json) {
        const QJsonObject document = QJsonDocument::fromJson(result.out).object();
        QCOMPARE(document.value(u"result"_qs).toBool(), !badKind);
        const QJsonObject rollout = document.value(u"rollout"_qs).toObject();
        // The pilot and two batches; the number covers planned stages, so it stays 3 when the
        // rollout stops in the pilot.
        QCOMPARE(rollout.value(u"stages"_qs).toInt(), 3);
        QCOMPARE(rollout.value(u"stopped"_qs).toBool(), badKind);
        QCOMPARE(rollout.value(u"stopReason"_qs),
            badKind ? QJsonValue(u"rollout stopped after 1 failure"_qs) : QJsonValue(QJsonValue::Null));
        // With a bad kind .1 is verified and .4 fails, both in the pilot, which leaves four of the
        // six miners not started.
        QCOMPARE(rollout.value(u"notStarted"_qs).toInt(), badKind ? 4 : 0);
        QCOMPARE(rollout.value(u"verified"_qs).toInt(), badKind ? 1 : 6);
        QCOMPARE(rollout.value(u"plan"_qs).toObject().value(u"pilot"_qs).toString(), u"auto"_qs);
        const QJsonArray miners = document.value(u"miners"_qs).toArray();
        QCOMPARE(miners.size(), 6);
        for (qsizetype index = 0; index < miners.size(); ++index) {
            const QJsonObject entry = miners.at(index).toObject();
            QCOMPARE(entry.value(u"stage"_qs).toString(), stages.at(index));
            QString outcome = u"updated"_qs;
            // Index 0 is .1 and index 3 is .4, the two pilot miners. The others never had their
            // turn.
            if (badKind)
                outcome = index == 0 ? u"updated"_qs : index == 3 ? u"unchanged"_qs : u"cancelled"_qs;
            QCOMPARE(entry.value(u"outcome"_qs).toString(), outcome);
            if (outcome == u"cancelled"_qs)
                QCOMPARE(entry.value(u"message"_qs).toString(), u"not started: rollout stopped after 1 failure"_qs);
        }
    } else {
        const QList<QByteArray> lines = result.out.trimmed().split('\n');
        // One line per miner, and a closing line with the reason only when the rollout was
        // stopped.
        QCOMPARE(lines.size(), badKind ? 7 : 6);
        QCOMPARE(lines.at(0).simplified(), QByteArray("127.3.13.1 pilot updated to 2.1.0, verified"));
        if (badKind) {
            QCOMPARE(lines.at(1).simplified(),
                QByteArray("127.3.13.2 batch 1 not started: rollout stopped after 1 failure"));
            QVERIFY2(lines.at(3).simplified().startsWith("127.3.13.4 pilot FAILED: "), lines.at(3).constData());
            QCOMPARE(lines.at(6), QByteArray("Rollout: rollout stopped after 1 failure; 4 miners not started."));
        } else {
            QCOMPARE(lines.at(5).simplified(), QByteArray("127.3.13.6 batch 2 updated to 2.1.0, verified"));
        }
    }
    // One miner of each batch, checked at the simulator rather than in the report: no upload after
    // a stop, exactly one after a full rollout.
    for (const char *untouched : { "127.3.13.2", "127.3.13.5" })
        QCOMPARE(_sim->uploadCount(address(untouched)), badKind ? 0 : 1);
}

// Runs the tests with a QCoreApplication, which supplies the event loop the simulator needs
// without requiring a display.
QTEST_GUILESS_MAIN(TestCliUpdate)
#include "test_cli_update.moc"
