// The refresh of a miner's description and available updates, against the miner simulator.

#include "eventlog/event_log.h"
#include "miner/miner_quillonos.h"
#include "net/service_url.h"

#include "miner_simulator.h"

#include <QSignalSpy>
#include <QTest>

#include <QCoroTask>

using namespace Qt::StringLiterals;

namespace
{

// The tests refresh miners directly, without a manager, and compare the details, firmware and
// updates they then hold with what reached the global event log. errorMessages() walks that log in
// order and keeps the texts of error messages, passing over exchanges and other messages. One
// simulator serves the whole class and is not reset, so tests use separate addresses and take back
// catalogue answers they set. Only the log is cleared before each test function and data row.
QStringList errorMessages()
{
    QStringList errors;
    for (const EventRecord &record : EventLog::instance().records()) {
        // message() gives null for a record of another kind, so the pointer is tested before
        // isError is read.
        if (const MessageRecord *message = record.message(); message && message->isError)
            errors.append(message->message);
    }
    return errors;
}

} // namespace

class TestMinerRefresh : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Port 0 lets the system choose a free port, so it must be set before the start, and the
        // real one is read later through minerPort().
        _sim.setMinerPort(0);
        QVERIFY2(_sim.startService(), qPrintable(_sim.errorString()));
        // Has to happen before the first refresh, which asks this service for the available
        // updates.
        ServiceUrl::setBase(_sim.serviceUrl());
    }

    // The log is one instance for the process; without this, the counts and first records checked
    // below would include those of earlier tests.
    void init() { EventLog::instance().clear(); }

    // details lists model, platform, installation type, build name and host name, in that order.
    // Rows that fail leave it empty, because a new miner has nothing to fall back on.
    void description_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("details"); // empty: the refresh fails
        QTest::addColumn<QString>("firmware"); // null: none
        QTest::addColumn<QString>("error"); // after "Failed to refresh Miner <uri>: "; empty: no error

        const QString unknown = u"unknown"_s;
        // "unknown" occurs twice and must stay twice, as the values are told apart by position.
        // The body has no build name, so its default "korvel" appears.
        QTest::newRow("equal texts keep their places")
            << 200
            << QByteArray(R"({"model":"S19","platform":"unknown","install_type":"unknown",)"
                          R"("system":{"network_status":{"hostname":"rig1"}},"fw_version":"1.2.3"})")
            << QStringList { u"S19"_s, unknown, unknown, u"korvel"_s, u"rig1"_s } << u"1.2.3"_s << QString();
        QTest::newRow("only the required objects")
            << 200 << QByteArray(R"({"system":{"network_status":{}}})")
            << QStringList { unknown, unknown, unknown, u"korvel"_s, unknown } << QString() << QString();
        // A null counts as a missing value, whereas a value of the wrong type fails the refresh,
        // as the rows below show.
        QTest::newRow("nulls take the defaults")
            << 200
            << QByteArray(
                   R"({"model":null,"build_name":null,"system":{"network_status":{"hostname":null}},"fw_version":null})")
            << QStringList { unknown, unknown, unknown, u"korvel"_s, unknown } << QString() << QString();
        QTest::newRow("no system object") << 200 << QByteArray(R"({"model":"S19"})") << QStringList() << QString()
                                          << u"Invalid description: \"system\" is missing"_s;
        QTest::newRow("model as a number")
            << 200 << QByteArray(R"({"model":19,"system":{"network_status":{}}})") << QStringList() << QString()
            << u"Invalid description: \"model\" is a number, not a string"_s;
        QTest::newRow("host name as an object")
            << 200 << QByteArray(R"({"system":{"network_status":{"hostname":{}}}})") << QStringList() << QString()
            << u"Invalid description: \"hostname\" is an object, not a string"_s;
        QTest::newRow("firmware as a number")
            << 200 << QByteArray(R"({"system":{"network_status":{}},"fw_version":1})") << QStringList() << QString()
            << u"Invalid description: \"fw_version\" is a number, not a string"_s;
        QTest::newRow("network status as text")
            << 200 << QByteArray(R"({"system":{"network_status":"up"}})") << QStringList() << QString()
            << u"Invalid description: \"network_status\" is a string, not an object"_s;
        QTest::newRow("a list") << 200 << QByteArray("[]") << QStringList() << QString()
                                << u"Invalid description: the answer is a list, not an object"_s;
        // Only the start of the error is compared, so the parser's own wording after the colon is
        // left open.
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << QStringList() << QString() << u"FormatException:"_s;
        // %1 stands for the miner's base address, which is known only once the simulator has its
        // port.
        QTest::newRow("status 401") << 401 << QByteArray("{}") << QStringList() << QString()
                                    << u"[%1api/v1/info] server returned 401"_s;
        QTest::newRow("status 500") << 500 << QByteArray() << QStringList() << QString()
                                    << u"[%1api/v1/info] server returned 500"_s;
    }
    void description()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, details);
        QFETCH(QString, firmware);
        QFETCH(QString, error);

        SimMiner sim;
        sim.address = QHostAddress(u"127.42.0.%1"_s.arg(++_nextHost));
        // Replaces the answer to the description request only; the catalogue answers as usual.
        sim.overrides.insert("/api/v1/info", SimResponse { status, "application/json", body, {}, 0 });
        QVERIFY(_sim.addMiner(sim));
        MinerKorvelOS miner(Miner::baseUri(sim.address.toString(), _sim.minerPort()));
        const QString base = miner.uri().toString();
        // Created before the refresh so that it counts every signal the refresh sends.
        QSignalSpy changed(&miner, &Miner::changed);

        QCoro::waitFor(miner.refresh());

        QCOMPARE(miner.details(), details);
        // A null text in the row means that no version is held, which differs from holding an
        // empty one.
        QCOMPARE(miner.firmwareVersion().has_value(), !firmware.isNull());
        QCOMPARE(miner.firmwareVersion().value_or(QString()), firmware);
        QVERIFY(!miner.isRefreshing());
        if (error.isEmpty()) {
            QCOMPARE(errorMessages(), QStringList());
            QCOMPARE(miner.updates().size(), 2); // the simulator's catalogue: latest and beta
            QCOMPARE(changed.count(), 2); // description, then updates
        } else {
            // arg() is called only where %1 occurs, because Qt warns about an argument without a
            // place marker.
            const QString expected
                = u"Failed to refresh Miner "_s + base + u": "_s + (error.contains(u"%1"_s) ? error.arg(base) : error);
            QCOMPARE(errorMessages().size(), 1);
            QVERIFY2(errorMessages().front().startsWith(expected), qPrintable(errorMessages().front()));
            // A failed description ends the refresh before any updates are stored, and with
            // nothing new stored there is no signal.
            QCOMPARE(miner.updates().size(), 0);
            QCOMPARE(changed.count(), 0);
        }
        // The exchange is recorded before anything is checked, with its response.
        const QList<EventRecord> records = EventLog::instance().records();
        QVERIFY(!records.isEmpty());
        // The exchange comes first in the log and the error after it, even when the status or the
        // body is rejected.
        const ExchangeRecord *exchange = records.front().exchange();
        QVERIFY(exchange);
        QCOMPARE(exchange->request.url, miner.infoUri().toString());
        QVERIFY(exchange->response);
        QCOMPARE(exchange->response->statusCode, status);
        // The shared id ties a response to its request.
        QCOMPARE(exchange->response->id, exchange->request.id);
    }

    // Bytes invalid in the named charset fail after the request was recorded; its response is not.
    void badCharset()
    {
        SimMiner sim;
        sim.address = QHostAddress(u"127.42.1.1"_s);
        // Unlike a bad status or bad JSON, this fails while the body is being decoded, so the
        // exchange is left without a response.
        sim.behaviour = SimBehaviour::InfoBadUtf8;
        QVERIFY(_sim.addMiner(sim));
        MinerKorvelOS miner(Miner::baseUri(sim.address.toString(), _sim.minerPort()));
        QCoro::waitFor(miner.refresh());
        QVERIFY(miner.details().isEmpty());
        QCOMPARE(errorMessages().size(), 1);
        QVERIFY(errorMessages().front().startsWith(u"Failed to refresh Miner "_s + miner.uri().toString() + u": "_s));
        const ExchangeRecord *exchange = EventLog::instance().at(0).exchange();
        QVERIFY(exchange);
        QVERIFY(!exchange->response);
    }

    // A failed refresh keeps what the last good one read; a failed catalogue query keeps the
    // new description and the old updates.
    void failuresKeepEarlierValues()
    {
        SimMiner sim;
        sim.address = QHostAddress(u"127.42.2.1"_s);
        // The space and the slash must survive encoding, as the model is sent in the catalogue
        // query.
        sim.model = u"M 7/2"_s;
        QVERIFY(_sim.addMiner(sim));
        MinerKorvelOS miner(Miner::baseUri(sim.address.toString(), _sim.minerPort()));
        QCoro::waitFor(miner.refresh());
        QCOMPARE(miner.details().value(0), u"M 7/2"_s);
        // Kept as the reference for both failures that follow.
        const QList<KorvelUpdate> firstUpdates = miner.updates();
        QCOMPARE(firstUpdates.size(), 2);

        // First failure: the description itself, so neither details nor updates may change.
        sim.behaviour = SimBehaviour::Info500;
        QVERIFY(_sim.setMiner(sim));
        QCoro::waitFor(miner.refresh());
        QCOMPARE(miner.details().value(0), u"M 7/2"_s);
        QCOMPARE(miner.updates(), firstUpdates);

        // Second failure: the description is good and carries new values, but the catalogue query
        // after it fails.
        sim.behaviour = SimBehaviour::Normal;
        sim.model = u"S21"_s;
        sim.fwVersion = u"2.0.0"_s;
        QVERIFY(_sim.setMiner(sim));
        _sim.setCatalogueResponseForAll(SimResponse { 500, "text/plain", "down", {}, 0 });
        // Removes the error of the previous step, so that exactly one is expected below.
        EventLog::instance().clear();
        QSignalSpy changed(&miner, &Miner::changed);
        QCoro::waitFor(miner.refresh());
        // Done before the checks, because a failing QCOMPARE leaves the function at once and later
        // tests would then still get the 500.
        _sim.clearCatalogueResponses();
        QCOMPARE(miner.details().value(0), u"S21"_s);
        QCOMPARE(miner.firmwareVersion().value_or(QString()), u"2.0.0"_s);
        QCOMPARE(miner.updates(), firstUpdates);
        // One signal for the new description and none for updates; a full refresh sends two.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(errorMessages().size(), 1);
        // Checks the start and the end of the message and leaves the remaining query parameters
        // open. The new model S21 in it shows that the query uses the description just read.
        const QString prefix = u"Failed to refresh Miner "_s + miner.uri().toString() + u": Exception: ["_s
            + _sim.serviceUrl().toString() + u"/updater/btcdev.php?minerName=S21&"_s;
        QVERIFY2(errorMessages().front().startsWith(prefix), qPrintable(errorMessages().front()));
        QVERIFY(errorMessages().front().endsWith(u"] server returned 500"_s));
    }

    // A refused connection is no exchange: only the error record.
    void noConnection()
    {
        // No simulated miner was added at this address, so nothing listens there.
        MinerKorvelOS miner(Miner::baseUri(u"127.42.3.1"_s, _sim.minerPort()));
        QCoro::waitFor(miner.refresh());
        QCOMPARE(EventLog::instance().size(), 1);
        QCOMPARE(errorMessages(),
            QStringList { u"Failed to refresh Miner "_s + miner.uri().toString() + u": Connection refused"_s });
    }

    // A miner dropped by its holder while refreshing finishes the refresh safely.
    void refreshOutlivesItsHolder()
    {
        SimMiner sim;
        sim.address = QHostAddress(u"127.42.4.1"_s);
        QVERIFY(_sim.addMiner(sim));
        std::weak_ptr<MinerKorvelOS> weak;
        {
            // create() starts a refresh by itself, while the miners built directly in the other
            // tests wait for refresh().
            const std::shared_ptr<MinerKorvelOS> miner
                = MinerKorvelOS::create(Miner::baseUri(sim.address.toString(), _sim.minerPort()));
            QVERIFY(miner->isRefreshing());
            // A weak pointer watches the miner without keeping it alive; the only holder in this
            // test goes at the end of the block.
            weak = miner;
        }
        // The event loop has not run since, so the refresh is still pending and must itself be
        // keeping the miner alive.
        QVERIFY(!weak.expired());
        // Runs the event loop until the refresh ends and lets go of the miner. If something held
        // on to it for good, this would time out.
        QTRY_VERIFY(weak.expired());
        QCOMPARE(errorMessages(), QStringList());
        QCOMPARE(EventLog::instance().size(), 1); // its info exchange
    }

private:
    MinerSimulator _sim;
    // Counted up before use, so the first host is 1. It is the last part of an IPv4 address and
    // must stay within 255.
    int _nextHost = 0;
};

QTEST_GUILESS_MAIN(TestMinerRefresh)
#include "test_miner_refresh.moc"
