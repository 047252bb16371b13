// What the manager keeps of each miner: the outcome of its last refresh and of its last
// update, the summary of a bulk update, the failed miners selected again, miners already on
// the offered version, and the table as CSV. Against the miner simulator on loopback.

#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"
#include "miner/miner_table_csv.h"
#include "support/sim_farm_fixture.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

// The tests put simulated miners into one shared farm fixture, let a MinerManager scan and select
// an address range, and compare the outcomes, summaries and texts it reports with fixed values. A
// slot ending in _data supplies rows to the slot of the same name, and init() resets the farm
// before each test function and each row. Managers are local to a test, so no outcome passes from
// one to the next. The CSV helpers are tested first on single texts, then on a whole table built
// from a manager's outcomes.
Q_DECLARE_METATYPE(SimBehaviour)
Q_DECLARE_METATYPE(RefreshOutcome::Kind)

namespace QTest
{
// QCOMPARE uses this specialisation to print a cause by name when two causes differ. It has to be
// declared before the first QCOMPARE on that type.
template <>
char *toString(const UpdateFailureCause &cause)
{
    // QTest releases the text with delete[], so it must be a heap copy; the buffer behind
    // qPrintable dies with the temporary at the end of this statement.
    return qstrdup(qPrintable(causeName(cause)));
}
}

class TestMinerOutcome : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once; if the set-up fails here, QTest runs none of the tests.
    void initTestCase() { QVERIFY(_farm.setUp()); }
    void init() { QVERIFY2(_farm.reset(), qPrintable(_farm.sim().errorString())); }

    // csvCell holds only the fixed start of the cell. The failure text after it is known at run
    // time and is appended in the test.
    void refreshOutcome_data()
    {
        QTest::addColumn<SimBehaviour>("behaviour");
        QTest::addColumn<bool>("catalogueFails");
        QTest::addColumn<RefreshOutcome::Kind>("kind");
        QTest::addColumn<QString>("csvCell");
        QTest::newRow("read") << SimBehaviour::Normal << false << RefreshOutcome::Kind::Ok << u"ok"_s;
        QTest::newRow("description failed")
            << SimBehaviour::Info500 << false << RefreshOutcome::Kind::DescriptionFailed << u"description failed: "_s;
        QTest::newRow("catalogue failed")
            << SimBehaviour::Normal << true << RefreshOutcome::Kind::CatalogueFailed << u"catalogue failed: "_s;
    }
    void refreshOutcome()
    {
        QFETCH(SimBehaviour, behaviour);
        QFETCH(bool, catalogueFails);
        QFETCH(RefreshOutcome::Kind, kind);
        QFETCH(QString, csvCell);

        SimMiner config;
        config.address = QHostAddress(u"127.64.1.1"_s);
        config.behaviour = behaviour;
        QVERIFY(_farm.sim().addMiner(config));
        // The description is still read normally here, so the refresh gets as far as its second
        // step and fails there.
        if (catalogueFails) {
            SimResponse failure;
            failure.status = 500;
            failure.body = "{}";
            _farm.sim().setCatalogueResponseForAll(failure);
        }
        MinerManager manager;
        // The spy has to exist before the scan, because the signals come while the scan and its
        // refresh run.
        QSignalSpy outcomeChanged(&manager, &MinerManager::outcomeChanged);
        // First and last address are equal, so the manager holds one miner, at row 0.
        _farm.scanAndSelectAll(manager, u"127.64.1.1"_s, u"127.64.1.1"_s);
        // The row is told when the refresh has ended, whether or not any data changed.
        QVERIFY(!outcomeChanged.isEmpty());
        QCOMPARE(outcomeChanged.last().at(0).value<qsizetype>(), 0);

        const RefreshOutcome outcome = manager.refreshOutcome(*manager.at(0));
        QCOMPARE(outcome.kind, kind);
        // The time is set for a success as well as for a failure.
        QVERIFY(outcome.at.isValid());
        QCOMPARE(outcome.failed(), kind != RefreshOutcome::Kind::Ok);
        if (outcome.failed()) {
            // The same text as the error record.
            const QString record
                = u"Failed to refresh Miner "_s + manager.at(0)->uri().toString() + u": "_s + outcome.text;
            QVERIFY2(SimFarmFixture::messages(true).contains(record), qPrintable(record));
        } else {
            QVERIFY(outcome.text.isEmpty());
        }
        // For Ok the text is empty and the cell is just "ok"; for a failure it is the prefix
        // followed by the text.
        QCOMPARE(outcomeText(outcome), csvCell + outcome.text);
    }

    // A mixed bulk update: each miner keeps its own outcome; the summary counts them; the
    // failed one is selected for a retry.
    void updateOutcomes()
    {
        MinerSimulator &sim = _farm.sim();
        SimMiner config;
        QCOMPARE(sim.addFarm(QHostAddress(u"127.64.2.1"_s), 4, config), 4);
        // config is a copy, so each change takes effect only through setMiner.
        config = sim.miner(QHostAddress(u"127.64.2.2"_s));
        config.behaviour = SimBehaviour::WrongPassword;
        QVERIFY(sim.setMiner(config));
        config = sim.miner(QHostAddress(u"127.64.2.3"_s));
        config.model = u"BetaOnly"_s;
        QVERIFY(sim.setMiner(config));
        // A model of its own gives this miner its own catalogue, so removing the entry for latest
        // leaves the other miners' offers alone.
        QJsonArray betaOnly = sim.defaultCatalogue(u"BetaOnly"_s, config.platform, config.installType);
        betaOnly.removeFirst();
        sim.setCatalogue(u"BetaOnly"_s, config.platform, config.installType, betaOnly);
        config = sim.miner(QHostAddress(u"127.64.2.4"_s));
        // Equals the version offered in latest but not the one in beta, which is why row 3 is up
        // to date in one channel only.
        config.fwVersion = u"2.1.0"_s;
        QVERIFY(sim.setMiner(config));
        // Its description cannot be read, so nothing can be picked for it: a failure.
        config.address = QHostAddress(u"127.64.2.5"_s);
        config.behaviour = SimBehaviour::Info500;
        // The address lies outside the farm of four, so the miner is added rather than replaced.
        // It keeps the other values of the fourth miner, which cannot be read from it anyway.
        QVERIFY(sim.addMiner(config));

        MinerManager manager;
        _farm.scanAndSelectAll(manager, u"127.64.2.1"_s, u"127.64.2.5"_s);
        QCOMPARE(manager.size(), 5);
        QVERIFY(!manager.lastUpdateSummary().any);
        // Covers the four readable miners; row 4 is left out because its refresh failed.
        for (qsizetype row = 0; row < 4; ++row)
            QCOMPARE(manager.updateOutcome(*manager.at(row)).kind, UpdateOutcome::Kind::None);
        QVERIFY(!manager.isUpToDate(*manager.at(0), u"latest"_s));
        QVERIFY(manager.isUpToDate(*manager.at(3), u"latest"_s));
        QVERIFY(!manager.isUpToDate(*manager.at(3), u"beta"_s));
        QVERIFY(!manager.isUpToDate(*manager.at(2), u"latest"_s)); // no update in that channel

        // Collects the kind at each signal for row 0, as the manager's current outcome shows only
        // the latest step. The exact list also catches a step that is skipped, repeated or out of
        // order.
        QList<UpdateOutcome::Kind> firstRow;
        connect(&manager, &MinerManager::outcomeChanged, this, [&](qsizetype row) {
            if (row == 0)
                firstRow.append(manager.updateOutcome(*manager.at(0)).kind);
        });
        QSignalSpy started(&manager, &MinerManager::updateStarted);
        QSignalSpy finished(&manager, &MinerManager::updateFinished);
        // The result is false as soon as some miners fail, even though others were updated.
        QCOMPARE(QCoro::waitFor(manager.updateSelection(u"rudur"_s, u"latest"_s, 2)), false);
        // Start and finish are signalled once for the whole run, not once for each miner.
        QCOMPARE(started.size(), 1);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QCOMPARE(firstRow,
            (QList<UpdateOutcome::Kind> { UpdateOutcome::Kind::Queued, UpdateOutcome::Kind::Unlocking,
                UpdateOutcome::Kind::Downloading, UpdateOutcome::Kind::Uploading, UpdateOutcome::Kind::Uploaded }));

        const UpdateOutcome uploaded = manager.updateOutcome(*manager.at(0));
        QCOMPARE(uploaded.kind, UpdateOutcome::Kind::Uploaded);
        QCOMPARE(uploaded.version, u"2.1.0"_s);
        QVERIFY(uploaded.succeeded());
        const UpdateOutcome failed = manager.updateOutcome(*manager.at(1));
        QCOMPARE(failed.kind, UpdateOutcome::Kind::Failed);
        QCOMPARE(failed.text, u"Exception: * Login failed : Wrong Password, server responded with: 403"_s);
        QVERIFY(failed.at.isValid());
        QCOMPARE(outcomeText(failed), u"failed: "_s + failed.text);
        QCOMPARE(failureCause(failed), UpdateFailureCause::WrongPassword);
        // A failed update still tells which version was to be installed.
        QCOMPARE(failed.expected, u"2.1.0"_s);
        QCOMPARE(manager.updateOutcome(*manager.at(2)).kind, UpdateOutcome::Kind::NoUpdateInChannel);
        // The record of a miner without update says which miner.
        QVERIFY(SimFarmFixture::messages(false).contains(
            u"No update available in channel latest. Miner: "_s + manager.at(2)->uri().toString()));
        // This miner already ran 2.1.0, yet it is uploaded to again: updateSelection does not skip
        // miners that are up to date.
        QCOMPARE(manager.updateOutcome(*manager.at(3)).kind, UpdateOutcome::Kind::Uploaded);
        const UpdateOutcome unread = manager.updateOutcome(*manager.at(4));
        QCOMPARE(unread.kind, UpdateOutcome::Kind::CouldNotCheck);
        // The reason is carried over from the failed refresh.
        QCOMPARE(unread.text, manager.refreshOutcome(*manager.at(4)).text);
        QCOMPARE(outcomeText(unread), u"Could not check for updates: "_s + unread.text);
        QCOMPARE(failureCause(unread), UpdateFailureCause::CouldNotCheck);
        QVERIFY(SimFarmFixture::messages(true).contains(
            u"Could not check for updates on Miner "_s + manager.at(4)->uri().toString() + u": "_s + unread.text));

        const UpdateSummary summary = manager.lastUpdateSummary();
        QVERIFY(summary.any);
        // Rows 0 and 3 are updated, rows 1 and 4 failed, row 2 had no update: 2 + 2 + 1 makes the
        // five miners. couldNotCheck is a part of failed, not a further group, so adding it would
        // count row 4 twice.
        QCOMPARE(summary.updated, 2);
        QCOMPARE(summary.failed, 2);
        QCOMPARE(summary.couldNotCheck, 1);
        QCOMPARE(summary.noUpdate, 1);
        QCOMPARE(summary.cancelled + summary.unchanged + summary.unreachable, 0);

        // Replaces the selection of all five. Row 2 stays out, since having no update in the
        // channel is not a failure.
        manager.selectFailed();
        QCOMPARE(manager.selection(), (QList<Miner *> { manager.at(1), manager.at(4) }));

        // A retry queues them: neither the last run's failure nor its red ring shows until
        // their turn; the failure stays as history.
        QCoro::Task<bool> retry = manager.updateSelection(u"rudur"_s, u"latest"_s, 1);
        QVERIFY(manager.updateOutcome(*manager.at(1)).inProgress()); // its turn came at once
        // The task runs up to its first suspension when called, so this state is visible before
        // the event loop turns. With 1 as the last argument, row 4 waits while row 1 is being
        // handled.
        const UpdateOutcome queued = manager.updateOutcome(*manager.at(4));
        QCOMPARE(queued.kind, UpdateOutcome::Kind::Queued);
        QVERIFY(!queued.failed());
        QCOMPARE(manager.previousUpdateOutcome(*manager.at(4)).kind, UpdateOutcome::Kind::CouldNotCheck);
        QVERIFY(!qobject_cast<MinerKorvelOS *>(manager.at(1))->status().hasError);
        QCOMPARE(manager.updateOutcome(*manager.at(0)).kind, UpdateOutcome::Kind::Uploaded); // not in the run
        // The task must end before the manager goes out of scope. It fails again because the
        // simulated faults are still in place.
        QCOMPARE(QCoro::waitFor(retry), false);
        QCOMPARE(manager.updateOutcome(*manager.at(1)).kind, UpdateOutcome::Kind::Failed);
    }

    // --- CSV ------------------------------------------------------------------------------

    void csvField_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("field");
        QTest::newRow("plain") << u"S19 Pro"_s << u"S19 Pro"_s;
        QTest::newRow("empty") << QString() << QString();
        QTest::newRow("comma") << u"a,b"_s << u"\"a,b\""_s;
        // Inner quotes are doubled and the whole is wrapped: the 8 characters of say "hi" become
        // 12.
        QTest::newRow("quote") << u"say \"hi\""_s << u"\"say \"\"hi\"\"\""_s;
        QTest::newRow("line feed") << u"a\nb"_s << u"\"a\nb\""_s;
        QTest::newRow("carriage return") << u"a\rb"_s << u"\"a\rb\""_s;
    }
    void csvField()
    {
        QFETCH(QString, text);
        QFETCH(QString, field);
        // The leading :: is needed, as the slot of the same name hides the free function.
        QCOMPARE(::csvField(text), field);
    }

    // An apostrophe goes in front when the first character could start a formula or is a tab or
    // carriage return. The same character further in, as in rig=1, changes nothing.
    void neutralised_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cell");
        QTest::newRow("equals") << u"=1+2"_s << u"'=1+2"_s;
        QTest::newRow("plus") << u"+1"_s << u"'+1"_s;
        QTest::newRow("minus") << u"-1"_s << u"'-1"_s;
        QTest::newRow("at") << u"@SUM(A1)"_s << u"'@SUM(A1)"_s;
        QTest::newRow("tab") << u"\t=1+2"_s << u"'\t=1+2"_s;
        QTest::newRow("carriage return") << u"\r=1+2"_s << u"'\r=1+2"_s;
        QTest::newRow("inside") << u"rig=1"_s << u"rig=1"_s;
        QTest::newRow("plain") << u"2.1.0"_s << u"2.1.0"_s;
        QTest::newRow("empty") << QString() << QString();
    }
    void neutralised()
    {
        QFETCH(QString, text);
        QFETCH(QString, cell);
        QCOMPARE(neutralisedForSpreadsheet(text), cell);
    }

    // Every column, the rows in the order given, device texts quoted and neutralised.
    void minersCsv()
    {
        SimMiner config;
        config.address = QHostAddress(u"127.64.3.1"_s);
        // Needs both treatments, in this order: first the apostrophe, then the quoting, so the
        // apostrophe ends up inside the quotes.
        config.hostname = u"=HYPERLINK(\"http://x\")"_s;
        config.model = u"S19, \"pro\""_s;
        QVERIFY(_farm.sim().addMiner(config));
        // Host name and model are still set from the first miner, but the failed description keeps
        // them out of the table.
        config.address = QHostAddress(u"127.64.3.2"_s);
        config.behaviour = SimBehaviour::Info500;
        QVERIFY(_farm.sim().addMiner(config));
        MinerManager manager;
        _farm.scanAndSelectAll(manager, u"127.64.3.1"_s, u"127.64.3.2"_s);
        QCOMPARE(manager.size(), 2);
        const RefreshOutcome failed = manager.refreshOutcome(*manager.at(1));
        QCOMPARE(failed.kind, RefreshOutcome::Kind::DescriptionFailed);

        // The rows are passed in reverse to show that the list, not the manager's order, decides.
        const QByteArray csv = ::minersCsv({ manager.at(1), manager.at(0) }, manager, u"beta"_s);
        // Ten columns. The unread miner has its address, seven empty cells, the refresh failure
        // and an empty update cell; the available version of the other one comes from the beta
        // channel.
        const QString expected = u"Address,Host name,Model,Platform,Installation type,Build name,Firmware version,"
                                 "Available version,Refresh,Update\r\n"
                                 "127.64.3.2,,,,,,,,"_s
            + ::csvField(u"description failed: "_s + failed.text)
            + u",\r\n"
              "127.64.3.1,\"'=HYPERLINK(\"\"http://x\"\")\",\"S19, \"\"pro\"\"\",xil,nand,korvel,1.0.0,2.2.0-beta.1,ok,\r\n"_s;
        QCOMPARE(QString::fromUtf8(csv), expected);
        // Without miners the header line remains.
        QVERIFY(::minersCsv({}, manager, u"beta"_s).endsWith("Update\r\n"));
        // With the byte-order mark, before the same text.
        QCOMPARE(::minersCsv({ manager.at(1), manager.at(0) }, manager, u"beta"_s, true), "\xEF\xBB\xBF" + csv);
    }

private:
    SimFarmFixture _farm;
};

QTEST_GUILESS_MAIN(TestMinerOutcome)
#include "test_miner_outcome.moc"
