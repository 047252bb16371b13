// The update history as a bulk update writes it: a manager's run against the miner simulator
// on loopback, followed by the recorder, read back from the file.

#include "eventlog/event_log.h"
#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"
#include "miner/miner_scan_range.h"
#include "miner/update_history_recorder.h"
#include "net/secret_text.h"
#include "net/service_url.h"
#include "settings/settings.h"

#include "miner_simulator.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <QCoroTask>

#include <memory>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace
{

// One value serves the simulated miners, the update calls and the search of the finished file, so
// a leak shows up as exactly this text.
const QString password = u"pw-secret-9"_s;

// The refusing miner gets the same password as the rest: the refusal comes from its behaviour, not
// from a differing value. The 300 ms reboot is short against the 20 s that verification may take.
SimMiner simMiner(const char *address, SimBehaviour behaviour)
{
    SimMiner config;
    config.address = QHostAddress(QString::fromLatin1(address));
    config.password = password;
    config.behaviour = behaviour;
    config.rebootMs = 300;
    return config;
}

// A file that can't be opened gives an empty string, in which a search for a secret finds nothing.
// The caller therefore reads a run from the same path first.
QString fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TestUpdateHistoryRecorder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // These redirections come before init() asks for the settings instance, so that settings,
        // cache and data land in the temporary directory instead of the user's own.
        QVERIFY(_home.isValid());
        qputenv("XDG_CACHE_HOME", QFile::encodeName(_home.filePath(u"cache"_s)));
        qputenv("XDG_DATA_HOME", QFile::encodeName(_home.filePath(u"data"_s)));
        Settings::useStore(_home.filePath(u"settings.ini"_s));
        MinerSimulator::raiseFileLimit();
    }

    void init()
    {
        _sim = std::make_unique<MinerSimulator>();
        // Port 0 leaves the choice to the system. The tests read the real port back with
        // minerPort() and pass it to their manager before searching.
        _sim->setMinerPort(0);
        _sim->setDefaultFirmwareSize(64 * 1024);
        QVERIFY2(_sim->startService(), qPrintable(_sim->errorString()));
        // The base address can only be set once the service has started, since it is the running
        // simulator that supplies it.
        ServiceUrl::setBase(_sim->serviceUrl());
        QCoro::waitFor(Settings::getInstance());
    }

    void cleanup() { _sim.reset(); }

    // A verified run: each miner's outcome as it happened, the run's settings, its end; the
    // password and the miner's token never in the file, even where a machine's texts held them.
    void runRecordedAsItHappened()
    {
        SimMiner updated = simMiner("127.5.0.1", SimBehaviour::RebootNewVersion);
        updated.hostname = u"rig-"_s + password; // a host name that holds the password
        SimMiner refused = simMiner("127.5.0.2", SimBehaviour::WrongPassword);
        SimMiner echoes = simMiner("127.5.0.3", SimBehaviour::Normal);
        // This miner gives out a token at unlock and repeats it in its upload answer. That answer
        // says 2 where 3 is expected, so it ends up in the failure text and carries the token
        // towards the history file.
        SimResponse unlock;
        unlock.body = R"({"token":"tok-secret-1"})";
        echoes.overrides.insert("/api/v1/unlock", unlock);
        SimResponse upload;
        upload.body = R"({"after":2,"echo":"tok-secret-1"})";
        echoes.overrides.insert("/api/v1/firmware/update", upload);
        SimMiner oldVersion = simMiner("127.5.0.4", SimBehaviour::RebootOldVersion);
        for (const SimMiner &config : { updated, refused, echoes, oldVersion })
            QVERIFY2(_sim->addMiner(config), qPrintable(_sim->errorString()));

        MinerManager manager;
        const QString path = _home.filePath(u"run/update-history.jsonl"_s);
        // The recorder is attached before the run starts and is never told of single outcomes
        // here; it gets them from the manager.
        UpdateHistoryRecorder recorder(manager, u"window"_s, UpdateHistory(path));
        manager.setMinerPort(_sim->minerPort());
        QCoro::waitFor(manager.findMiners(MinerScanRange::fromInterval(
            QHostAddress(u"127.5.0.1"_s), QHostAddress(u"127.5.0.4"_s))));
        // The refreshes must be over before the selection is made, so that the run starts from
        // miners whose descriptions have been read.
        QCoro::waitFor(manager.waitForRefreshes());
        QCOMPARE(manager.size(), 4);
        manager.selectAll();

        // Has to come before updateSelection(): channel, parallel limit and verification are read
        // back from the run below. The password goes along because it must be kept out of the
        // file.
        recorder.prepareRun(u"latest"_s, 2, true, password);
        VerifyOptions verify;
        verify.enabled = true;
        verify.timeout = 20s;
        verify.interval = 100ms;
        // The millisecond taken off keeps the later comparison with run.start from hanging on a
        // single clock tick.
        const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
        // False, because only one of the four miners reaches the new version: two fail and one
        // comes back unchanged.
        QCOMPARE(QCoro::waitFor(manager.updateSelection(password, u"latest"_s, 2, verify)), false);
        QVERIFY(!recorder.isRecording());

        QString error;
        const QList<HistoryRun> runs = recorder.history().runs(QString(), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(runs.size(), 1);
        const HistoryRun &run = runs.first();
        QCOMPARE(run.id, recorder.runId());
        QCOMPARE(run.source, u"window"_s);
        QCOMPARE(run.channel, u"latest"_s);
        QCOMPARE(run.maxParallel, qint64(2));
        QVERIFY(run.verify);
        QVERIFY(!run.plan);
        QCOMPARE(run.ending, u"failed"_s);
        // All four miners aim at 2.1.0, yet the version is listed once.
        QCOMPARE(run.versions(), QStringList { u"2.1.0"_s });
        QVERIFY(run.start >= before && run.end >= run.start);

        struct Expected {
            QString outcome;
            QString versionAfter;
            QString failure; // the start of the failure text
        };
        // Keyed by address, so this comparison doesn't depend on the order of the recorded miners.
        // The checks by index after the loop do: they need address order.
        const QHash<QString, Expected> expected {
            { u"127.5.0.1"_s, { u"updated"_s, u"2.1.0"_s, QString() } },
            { u"127.5.0.2"_s, { u"failed"_s, u"1.0.0"_s, u"Exception: "_s } },
            { u"127.5.0.3"_s, { u"failed"_s, u"1.0.0"_s, u"Exception: Update failed: Expected \"after: 3\""_s } },
            { u"127.5.0.4"_s, { u"unchanged"_s, u"1.0.0"_s, u"still on 1.0.0, expected 2.1.0"_s } },
        };
        QCOMPARE(run.miners.size(), 4);
        for (const HistoryMiner &miner : run.miners) {
            // Without this check an unknown address would be compared with a default-constructed
            // entry, and the message wouldn't name it.
            QVERIFY2(expected.contains(miner.address), qPrintable(miner.address));
            const Expected &wanted = expected.value(miner.address);
            QCOMPARE(miner.outcome, wanted.outcome);
            QCOMPARE(miner.versionBefore, u"1.0.0"_s);
            QCOMPARE(miner.targetVersion, u"2.1.0"_s);
            QCOMPARE(miner.versionAfter, wanted.versionAfter);
            QCOMPARE(miner.model, u"S19"_s);
            QCOMPARE(miner.platform, u"xil"_s);
            QCOMPARE(miner.installType, u"nand"_s);
            QVERIFY(!miner.hostName.isEmpty());
            QVERIFY2(miner.failure.startsWith(wanted.failure), qPrintable(miner.failure));
            // Every text starts with an empty string, so the prefix check alone would accept any
            // failure on the updated miner. This line demands that the text be empty exactly when
            // none is expected.
            QCOMPARE(miner.failure.isEmpty(), wanted.failure.isEmpty());
            QVERIFY(miner.start.isValid() && miner.end >= miner.start && miner.end <= run.end);
        }
        // Finding the mask proves that the texts were kept with the secret replaced, not merely
        // dropped; the searches of the raw file then cover all other fields.
        QCOMPARE(run.miners.at(0).hostName, u"rig-"_s + SecretText::mask());
        QVERIFY(run.miners.at(2).failure.contains(SecretText::mask()));
        const QString text = fileText(path);
        QVERIFY(!text.contains(password));
        QVERIFY(!text.contains(u"tok-secret"_s));
    }

    // Cancel: the miners not started yet say so, the run ends cancelled; a second run of the
    // same manager is a run of its own.
    void cancelledRun()
    {
        SimMiner slow = simMiner("127.5.1.1", SimBehaviour::Normal);
        // The delay holds the first upload open long enough for the cancel to arrive during it.
        // With a parallel limit of 1 the other two miners are still waiting then.
        slow.uploadDelayMs = 1500;
        for (const char *address : { "127.5.1.1", "127.5.1.2", "127.5.1.3" }) {
            slow.address = QHostAddress(QString::fromLatin1(address));
            QVERIFY2(_sim->addMiner(slow), qPrintable(_sim->errorString()));
        }
        MinerManager manager;
        const QString path = _home.filePath(u"cancel/update-history.jsonl"_s);
        UpdateHistoryRecorder recorder(manager, u"bexa-cli"_s, UpdateHistory(path));
        manager.setMinerPort(_sim->minerPort());
        QCoro::waitFor(manager.findMiners(MinerScanRange::fromInterval(
            QHostAddress(u"127.5.1.1"_s), QHostAddress(u"127.5.1.3"_s))));
        QCoro::waitFor(manager.waitForRefreshes());
        manager.selectAll();

        recorder.prepareRun(u"latest"_s, 1, false, password);
        // The task starts running at the call and is kept in a variable, so that the test can act
        // while the event loop drives it.
        auto running = manager.updateSelection(password, u"latest"_s, 1);
        // Cancelling before the first upload has begun would leave no miner to end as "uploaded".
        QTRY_VERIFY_WITH_TIMEOUT(_sim->uploadCount(QHostAddress(u"127.5.1.1"_s)) > 0, 20000);
        recorder.recordEvent(u"paused"_s, u"by the operator"_s);
        manager.cancelUpdate();
        QCOMPARE(QCoro::waitFor(std::move(running)), false);

        // The selection is still in place, so this run covers the same three miners. It completes,
        // and neither the channel nor the pause event of the first run carries over.
        QCoro::waitFor(manager.updateSelection(password, u"latest"_s, 1)); // not prepared: no channel
        const QList<HistoryRun> runs = recorder.history().runs();
        QCOMPARE(runs.size(), 2);
        QCOMPARE(runs.at(0).ending, u"cancelled"_s);
        QCOMPARE(runs.at(0).source, u"bexa-cli"_s);
        QStringList outcomes;
        for (const HistoryMiner &miner : runs.at(0).miners)
            outcomes << miner.outcome;
        QCOMPARE(outcomes, (QStringList { u"uploaded"_s, u"cancelled"_s, u"cancelled"_s }));
        // A miner cancelled while waiting has an outcome but no start time.
        QVERIFY(!runs.at(0).miners.at(1).start.isValid());
        QCOMPARE(runs.at(0).events.size(), 1);
        QCOMPARE(runs.at(0).events.first().event, u"paused"_s);
        QCOMPARE(runs.at(0).events.first().reason, u"by the operator"_s);
        QVERIFY(runs.at(1).events.isEmpty());
        QCOMPARE(runs.at(1).channel, QString());
        QCOMPARE(runs.at(1).ending, u"completed"_s);
        QCOMPARE(runs.at(1).miners.size(), 3);
    }

    // The history's word for each way a miner's update ends; none while it runs.
    void outcomeWords_data()
    {
        QTest::addColumn<UpdateOutcome>("outcome");
        QTest::addColumn<QString>("word");
        using Kind = UpdateOutcome::Kind;
        // Rebooting is a state in passing, so it has no word yet.
        QTest::newRow("rebooting") << UpdateOutcome::of(Kind::Rebooting) << QString();
        QTest::newRow("uploaded") << UpdateOutcome::of(Kind::Uploaded) << u"uploaded"_s;
        QTest::newRow("could not check") << UpdateOutcome::of(Kind::CouldNotCheck) << u"could not check"_s;
        QTest::newRow("no update") << UpdateOutcome::of(Kind::NoUpdateInChannel) << u"no update"_s;
        QTest::newRow("unreachable") << UpdateOutcome::of(Kind::Unreachable) << u"unreachable"_s;
        // The kind alone doesn't settle the word. Cancelled reads "not verified" here, where the
        // miner was already being watched, "not started" in the next row, and "cancelled" in the
        // run above.
        UpdateOutcome watched = UpdateOutcome::of(Kind::Cancelled, u"not verified: cancelled"_s);
        watched.watched = true;
        QTest::newRow("cancelled while watched") << watched << u"not verified"_s;
        QTest::newRow("rollout stopped")
            << UpdateOutcome::of(Kind::Cancelled, u"not started: rollout stopped after 1 failure"_s)
            << u"not started"_s;
    }
    void outcomeWords()
    {
        QFETCH(UpdateOutcome, outcome);
        QFETCH(QString, word);
        QCOMPARE(UpdateHistoryRecorder::outcomeWord(outcome), word);
    }

private:
    // Shared by all tests and removed with the object. Each run writes to a subdirectory of its
    // own, "run" or "cancel", so the counts of recorded runs don't mix.
    QTemporaryDir _home;
    std::unique_ptr<MinerSimulator> _sim;
};

QTEST_GUILESS_MAIN(TestUpdateHistoryRecorder)
#include "test_update_history_recorder.moc"
