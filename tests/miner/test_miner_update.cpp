// Firmware update of one miner and of the selection, against the miner simulator on loopback.

#include "eventlog/event_log.h"
#include "korvel/korvel_update_cache.h"
#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"
#include "miner/miner_scan_range.h"
#include "net/service_url.h"
#include "settings/settings.h"

#include "miner_simulator.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <QCoroTask>

#include <memory>

using namespace std::chrono_literals;

// The data tables below use these as column types, and addColumn() and QFETCH need a type that
// Qt's meta-type system knows.
Q_DECLARE_METATYPE(SimBehaviour)
Q_DECLARE_METATYPE(SimHeaders)

namespace
{

// 64 KiB. init() makes it the simulator's default file size and success() rebuilds the expected
// upload body with it, so both must use the same value or the byte comparison fails.
constexpr qint64 firmwareSize = 64 * 1024;

// A copy of the four status values at one moment. The defaulted comparison is memberwise and
// exact, which suits the doubles here because they are copied and not computed again.
struct StatusSnapshot {
    bool determinate;
    double progress;
    bool hasSuccess;
    bool hasError;
    bool operator==(const StatusSnapshot &) const = default;
};

// A miner's `changed()` also follows the update's steps; the status sequence keeps only changes.
void keepStatus(std::vector<StatusSnapshot> &seen, const MinerStatus &s)
{
    const StatusSnapshot now { s.determinate, s.progress, s.hasSuccess, s.hasError };
    // The first state is stored whatever it is. Later ones are compared with the last entry alone,
    // so a state that comes back after another one (A, B, A) is stored again and the order of
    // events stays visible.
    if (seen.empty() || !(seen.back() == now))
        seen.push_back(now);
}

QHostAddress address(const char *text)
{
    return QHostAddress(QString::fromLatin1(text));
}

// Builds the path under which the simulator serves a model's file, for example S19 and 2.1.0 give
// /firmware/S19-xil-nand-2.1.0.bin. The tests use it to look up download counts, so a different
// spelling would count another file.
QString firmwarePath(const QString &model, const QString &version)
{
    return QStringLiteral("/firmware/") + model + QStringLiteral("-xil-nand-") + version + QStringLiteral(".bin");
}

// Every text a record shows: messages, URLs, header values, bodies.
QStringList recordTexts()
{
    QStringList texts;
    for (const EventRecord &record : EventLog::instance().records()) {
        if (const MessageRecord *message = record.message()) {
            texts.append(message->message);
        } else if (const ExchangeRecord *exchange = record.exchange()) {
            texts.append(exchange->request.url);
            texts.append(exchange->request.headers.values());
            // An exchange may have no response, for instance when the connection was closed before
            // an answer came; then just its request adds texts.
            if (exchange->response) {
                texts.append(exchange->response->body);
                texts.append(exchange->response->headers.values());
            }
        }
    }
    return texts;
}

// Filters the log's messages by their error flag and skips exchanges. Because init() clears the
// log, the result holds what the current test caused, which is what makes checks such as "exactly
// one error" meaningful.
QStringList messages(bool errors)
{
    QStringList found;
    for (const EventRecord &record : EventLog::instance().records()) {
        if (const MessageRecord *message = record.message(); message && message->isError == errors)
            found.append(message->message);
    }
    return found;
}

// Returns a copy of the first match in the order records() gives them. When a URL was used twice,
// as after a renewed token, the caller sees just one of the two exchanges.
std::optional<ExchangeRecord> exchangeFor(const QString &url)
{
    for (const EventRecord &record : EventLog::instance().records()) {
        if (const ExchangeRecord *exchange = record.exchange(); exchange && exchange->request.url == url)
            return *exchange;
    }
    return std::nullopt;
}

} // namespace

// Runs update() on one miner, or updateSelection() on a manager's selection, and judges the
// outcome from three sides: the requests the simulator received, the miner's status, and the event
// log. Qt Test calls init() and cleanup() around each test function and each data row, so every
// row starts with its own simulator, its own settings file and an empty log.
class TestMinerUpdate : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void noUpdateInChannel();
    void failures_data();
    void failures();
    void success_data();
    void success();
    void secondUpdateReusesTokenAndCache();
    void stalledExchangeFails_data();
    void stalledExchangeFails();
    void refusedTokenRenewedOnce_data();
    void refusedTokenRenewedOnce();
    void heldTokenRefusedAfterReboot();
    void lateAnswerAfterUpload();
    void answerMasked_data();
    void answerMasked();
    void redirectsNeverFollowed_data();
    void redirectsNeverFollowed();

    void emptySelection();
    void maximumBelowOneRefused();
    void bulkSharesOneDownload();
    void bulkStaysWithinMaximum();
    void bulkWithOneFailure();
    void secondRunRefused();
    void cancelStopsMinersNotYetSending();
    void droppedTokenStaysDroppedAfterRescan();

private:
    // Adds `config` to the simulator and returns a miner object for it that has already been
    // refreshed once.
    std::shared_ptr<MinerKorvelOS> addMiner(const SimMiner &config);
    // Finds the miners of `first`..`last` with a manager and selects them all.
    void scanAndSelectAll(MinerManager &manager, const char *first, const char *last);
    // Points the settings at a file that no earlier test has written to.
    void useFreshSettings();

    // Holds the settings files, the firmware cache and its index; QTemporaryDir removes the folder
    // when the test object is destroyed.
    QTemporaryDir _home;
    std::unique_ptr<MinerSimulator> _sim;
    // Counts up and never resets, which keeps the settings file names distinct over the whole run.
    int _settingsGeneration = 0;
};

void TestMinerUpdate::initTestCase()
{
    QVERIFY(_home.isValid());
    // The firmware cache and its index go to a temporary home, never the user's folders.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(_home.filePath(QStringLiteral("cache"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(_home.filePath(QStringLiteral("data"))));
    Settings::setCredentialTimeout(2s);
    MinerSimulator::raiseFileLimit();
}

void TestMinerUpdate::init()
{
    // Has to come before Settings::getInstance() further down, so that the instance loaded there
    // belongs to this test's own file.
    useFreshSettings();
    // Both limits are static and outlive a test. stalledExchangeFails() lowers them to 700 ms and
    // 1500 ms, lateAnswerAfterUpload() lowers the first to 1 s; without this reset the tests that
    // follow would inherit those short limits.
    MinerKorvelOS::setInactivityLimit(60s);
    MinerKorvelOS::setUploadAnswerLimit(10min);
    _sim = std::make_unique<MinerSimulator>();
    // Port 0 is not one to connect to, so the tests read the port in use back from minerPort()
    // when they build a miner's address or set up a manager.
    _sim->setMinerPort(0);
    _sim->setDefaultFirmwareSize(firmwareSize);
    QVERIFY2(_sim->startService(), qPrintable(_sim->errorString()));
    // Each simulator has its own port, so firmware URLs (and cache entries) never repeat.
    ServiceUrl::setBase(_sim->serviceUrl());
    // Loaded before the records are cleared: what the settings store says of itself (no
    // credential store here) is not part of any update.
    QCoro::waitFor(Settings::getInstance());
    EventLog::instance().clear();
}

void TestMinerUpdate::cleanup()
{
    // Ends the old simulator before init() makes the next one. The assignment there builds the new
    // object first and drops the old one afterwards, so without this reset two simulators would
    // exist side by side for a moment.
    _sim.reset();
}

void TestMinerUpdate::useFreshSettings()
{
    // The counter is raised before it is used: the first test gets settings-1.ini, the next
    // settings-2.ini. A keep_settings value stored by one row of success() therefore cannot reach
    // the row that expects it never to have been stored.
    Settings::useStore(_home.filePath(QStringLiteral("settings-%1.ini").arg(++_settingsGeneration)));
}

std::shared_ptr<MinerKorvelOS> TestMinerUpdate::addMiner(const SimMiner &config)
{
    // QVERIFY leaves a failing function with a plain `return;`, which does not compile where a
    // value has to be returned, so a failure here ends the whole program instead.
    if (!_sim->addMiner(config))
        qFatal("cannot add a simulated miner: %s", qPrintable(_sim->errorString()));
    auto miner = std::make_shared<MinerKorvelOS>(Miner::baseUri(config.address.toString(), _sim->minerPort()));
    // The refresh must be complete before the object is handed out: the tests read updates()
    // straight away, and update() picks its firmware from that list.
    QCoro::waitFor(miner->refresh());
    return miner;
}

void TestMinerUpdate::scanAndSelectAll(MinerManager &manager, const char *first, const char *last)
{
    // The port has to be set before the scan, since it differs from one simulator to the next.
    manager.setMinerPort(_sim->minerPort());
    QCoro::waitFor(manager.findMiners(MinerScanRange::fromInterval(address(first), address(last))));
    QCoro::waitFor(manager.waitForRefreshes());
    manager.selectAll();
}

void TestMinerUpdate::noUpdateInChannel()
{
    SimMiner config;
    config.address = address("127.3.0.1");
    config.model = QStringLiteral("ChannelsOnly");
    const QString url = _sim->firmwareUrl(QStringLiteral("/firmware/x.bin")).toString();
    // The catalogue offers two updates, in channels stable and beta. Asking for channel latest
    // therefore finds a filled list without a match, which is a different case from an empty list.
    _sim->setCatalogue(config.model, config.platform, config.installType,
        QJsonArray { QJsonObject { { u"channel"_qs, u"stable"_qs }, { u"version"_qs, u"1"_qs },
                         { u"label"_qs, u"S"_qs }, { u"url"_qs, url } },
            QJsonObject { { u"channel"_qs, u"beta"_qs }, { u"version"_qs, u"2"_qs }, { u"label"_qs, u"B"_qs },
                { u"url"_qs, url } } });
    const auto miner = addMiner(config);
    QCOMPARE(miner->updates().size(), 2);
    // A fresh record has neither 0.3 nor an error, so finding both unchanged at the end shows that
    // update() returned before it touched the status.
    miner->status().set(true, { .progress = 0.3, .hasError = true }); // left by an earlier update
    QSignalSpy changed(miner.get(), &Miner::changed);

    // The result is false, yet the explanation is an ordinary message and not an error. The checks
    // that follow also want no `changed()` and no unlock: the channel is looked up before anything
    // is sent to the miner.
    QCOMPARE(QCoro::waitFor(miner->update(QStringLiteral("rudur"), QStringLiteral("latest"))), false);
    // The specified text, then the miner it is about.
    QVERIFY(messages(false).contains(u"No update available in channel latest. Miner: "_qs + miner->uri().toString()));
    QCOMPARE(changed.size(), 0);
    QCOMPARE(miner->status().progress, 0.3);
    QVERIFY(miner->status().hasError);
    QCOMPARE(_sim->unlockCount(config.address), 0);
}

void TestMinerUpdate::failures_data()
{
    // Each row breaks the update at one stage, and the last columns tell how far it got. A failed
    // unlock leaves 0 downloads, a failed download leaves 1 download at progress 0.0, and a failed
    // upload leaves 1 download at 0.75.
    QTest::addColumn<SimBehaviour>("behaviour");
    QTest::addColumn<int>("downloadStatus");
    QTest::addColumn<QString>("failure"); // text after "Update installation failed on Miner <uri>: "
    QTest::addColumn<bool>("exact"); // false: the failure only contains that text
    QTest::addColumn<double>("progress"); // where the red ring stops
    QTest::addColumn<int>("downloads");
    QTest::addColumn<bool>("uploadAnswerRecorded");

    QTest::newRow("unlock 403") << SimBehaviour::WrongPassword << 200
                                << u"Exception: * Login failed : Wrong Password, server responded with: 403"_qs << true
                                << 0.0 << 0 << false;
    QTest::newRow("unlock without token")
        << SimBehaviour::UnlockNoToken << 200
        << u"Exception: Login succeeded, but server returned invalid data: {ok: true}"_qs << true << 0.0 << 0 << false;
    // Just a part of the text is compared here. Progress is still 0.0, since a refused download
    // has no bytes that could move the ring.
    QTest::newRow("download 403") << SimBehaviour::Normal << 403 << u"Invalid statusCode: 403"_qs << false << 0.0 << 1
                                  << false;
    QTest::newRow("upload 500") << SimBehaviour::Upload500 << 200
                                << u"Exception: Update failed, server responded with: 500"_qs << true << 0.75 << 1
                                << false;
    // The miner answers this upload with status 200 and the wrong number, so its answer is
    // recorded although the update fails. The row with status 500 expects no recorded answer.
    QTest::newRow("after 2") << SimBehaviour::UploadAfter2 << 200
                             << u"Exception: Update failed: Expected \"after: 3\", Server responded: \"{after: 2}\"."_qs
                             << true << 0.75 << 1 << true;
    // The string "3" is not accepted for the number 3. The failure text shows it without quotes,
    // so it reads like the expected value; the type is what differs.
    QTest::newRow("after \"3\"")
        << SimBehaviour::UploadAfterString << 200
        << u"Exception: Update failed: Expected \"after: 3\", Server responded: \"{after: 3}\"."_qs << true << 0.75 << 1
        << true;
}

void TestMinerUpdate::failures()
{
    QFETCH(SimBehaviour, behaviour);
    QFETCH(int, downloadStatus);
    QFETCH(QString, failure);
    QFETCH(bool, exact);
    QFETCH(double, progress);
    QFETCH(int, downloads);
    QFETCH(bool, uploadAnswerRecorded);

    SimMiner config;
    config.address = address("127.3.0.1");
    config.behaviour = behaviour;
    const QString path = firmwarePath(config.model, u"2.1.0"_qs);
    SimFirmwareFile file;
    file.size = firmwareSize;
    file.status = downloadStatus;
    _sim->setFirmwareFile(path, file);
    const auto miner = addMiner(config);
    QSignalSpy changed(miner.get(), &Miner::changed);

    QCOMPARE(QCoro::waitFor(miner->update(QStringLiteral("rudur"), QStringLiteral("latest"))), false);

    const QString prefix = u"Update installation failed on Miner "_qs + miner->uri().toString() + u": "_qs;
    const QStringList errors = messages(true);
    // One failed update must leave a single error, with no second report from a deeper layer.
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(prefix), qPrintable(errors.first()));
    if (exact)
        QCOMPARE(errors.first().mid(prefix.size()), failure);
    else
        QVERIFY2(errors.first().contains(failure), qPrintable(errors.first()));

    QCOMPARE(_sim->downloadCount(path), downloads);
    const MinerStatus &status = miner->status();
    QVERIFY(status.hasError);
    QVERIFY(!status.hasSuccess);
    // The ring must stop spinning on a failure and stay where it was, so `determinate` is true
    // again even after the upload phase, which spins.
    QVERIFY(status.determinate);
    QCOMPARE(status.progress, progress);
    QVERIFY(changed.size() >= 2); // the start and the failure were shown

    // The upload's request is recorded before sending; its answer only when it was a 200.
    const std::optional<ExchangeRecord> upload = exchangeFor(miner->firmwareUpdateUri().toString());
    // For rows that end at the unlock or the download both sides are false: nothing was sent to
    // the upload address, so nothing may be recorded for it.
    QCOMPARE(upload.has_value(), _sim->uploadCount(config.address) > 0);
    if (upload)
        QCOMPARE(upload->response.has_value(), uploadAnswerRecorded);
}

void TestMinerUpdate::success_data()
{
    QTest::addColumn<SimBehaviour>("behaviour");
    QTest::addColumn<int>("keepSettings"); // -1: never stored
    QTest::addColumn<QByteArray>("field");

    // With no stored value the upload must still carry the field, and it must say true. The next
    // row sends 3.0 instead of 3 as the answer, which has to count as the same number.
    QTest::newRow("after 3, keep_settings never stored") << SimBehaviour::Normal << -1 << QByteArray("true");
    QTest::newRow("after 3.0, keep_settings false") << SimBehaviour::UploadAfterFloat << 0 << QByteArray("false");
    QTest::newRow("keep_settings true") << SimBehaviour::Normal << 1 << QByteArray("true");
}

void TestMinerUpdate::success()
{
    QFETCH(SimBehaviour, behaviour);
    QFETCH(int, keepSettings);
    QFETCH(QByteArray, field);

    if (keepSettings >= 0) {
        // A negative value skips this block, so the store stays without an entry. Otherwise the
        // setting has to be written before update() runs, because it decides the keep_settings
        // field of the upload.
        const std::shared_ptr<Settings> settings = QCoro::waitFor(Settings::getInstance());
        QVERIFY(QCoro::waitFor(settings->setKeepSettings(keepSettings == 1)));
    }
    SimMiner config;
    config.address = address("127.3.0.2");
    config.behaviour = behaviour;
    // Quotes and a non-ASCII letter exercise the JSON encoding: each quote must arrive with a
    // backslash before it, and ü as the two UTF-8 bytes C3 BC. The exact body is compared further
    // down.
    config.password = QStringLiteral("pw-\"quoted\"-ü");
    const auto miner = addMiner(config);
    std::vector<StatusSnapshot> seen;
    // Connected after addMiner(), so the refresh made there adds nothing and the first entry of
    // `seen` comes from the update itself.
    connect(miner.get(), &Miner::changed, this, [&seen, &miner] {
        keepStatus(seen, miner->status());
    });

    QCOMPARE(QCoro::waitFor(miner->update(config.password, QStringLiteral("latest"))), true);

    // Status: spinning start, the download's share up to one half, the file read, the upload
    // spinning at 75 %, green at 100 %.
    QVERIFY(seen.size() >= 4);
    QVERIFY(
        !seen.front().determinate && seen.front().progress == 0 && !seen.front().hasSuccess && !seen.front().hasError);
    // The sequence is read from its end because the number of download steps is not fixed. The
    // size check above keeps `last - 2` inside the vector; with just four entries it is the second
    // one, and the loop below has nothing to look at.
    const auto last = seen.end() - 1;
    QVERIFY(last->determinate && last->progress == 1.0 && last->hasSuccess && !last->hasError);
    QVERIFY(!(last - 1)->determinate && (last - 1)->progress == 0.75);
    QVERIFY((last - 2)->determinate && (last - 2)->progress == 0.5);
    // Covers the download steps between the start and the file read. Each must lie above 0 and at
    // most at 0.5, and never fall below the entry before it; the first is compared with the
    // start's 0.
    for (auto it = seen.begin() + 1; it != last - 2; ++it)
        QVERIFY(it->determinate && it->progress > 0 && it->progress <= 0.5 && it->progress >= (it - 1)->progress);

    QVERIFY(messages(false).contains(u"Update installation succeeded on Miner "_qs + miner->uri().toString() + u'.'));
    // The message goes on with the file's hash, which is not compared. filter() keeps the messages
    // that contain the given text, and exactly one may do so.
    QCOMPARE(messages(false)
                 .filter(u"Update latest/Stable-2.1.0@"_qs + miner->updates().first().url
                     + u" fetched from Online. SHA-256: "_qs)
                 .size(),
        1);
    QVERIFY2(messages(true).isEmpty(), qPrintable(messages(true).join(u"\n"_qs)));

    // The unlock: JSON with the password, sent with a UTF-8 charset.
    const QList<SimRequest> requests = _sim->requests(config.address);
    // Takes the first unlock in the miner's request list, which also holds the requests of the
    // earlier refresh.
    const auto unlock = std::find_if(
        requests.cbegin(), requests.cend(), [](const SimRequest &r) { return r.path == "/api/v1/unlock"; });
    QVERIFY(unlock != requests.cend());
    QCOMPARE(unlock->method, QByteArray("POST"));
    QCOMPARE(unlock->header("Content-Type"), QByteArray("application/json; charset=utf-8"));
    QCOMPARE(unlock->body, QByteArray("{\"pw\":\"pw-\\\"quoted\\\"-\xc3\xbc\"}"));

    // The upload, byte for byte as the miner received it.
    const SimUpload upload = _sim->lastUpload(config.address);
    const QByteArray boundary = upload.boundary;
    // 70 characters is the longest boundary MIME permits. The fixed beginning takes 19 of them,
    // which leaves 51 for the random part checked below.
    QCOMPARE(boundary.size(), 70);
    QVERIFY(boundary.startsWith("bexa-multipart-form"));
    const QByteArray randomPart = boundary.mid(19);
    // The cast matters: std::isalnum is undefined for negative values, and a plain char with its
    // high bit set can be negative.
    QVERIFY(std::all_of(randomPart.cbegin(), randomPart.cend(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '_' || c == '-' || c == '.';
    }));
    QCOMPARE(upload.headers.isEmpty(), false);
    // Two parts in a fixed order, keep_settings before the file, with CRLF line ends and a closing
    // boundary that has two more dashes. The file's bytes are generated again from the size alone,
    // so this also checks that download and upload changed nothing on the way.
    const QByteArray expected = "--" + boundary
        + "\r\n"
          "content-disposition: form-data; name=\"keep_settings\"\r\n"
          "\r\n"
        + field
        + "\r\n"
          "--"
        + boundary
        + "\r\n"
          "content-type: application/octet-stream\r\n"
          "content-disposition: form-data; name=\"file\"\r\n"
          "\r\n"
        + MinerSimulator::firmwareBytes(firmwareSize)
        + "\r\n"
          "--"
        + boundary + "--\r\n";
    // The body's size and the announced Content-Length are checked apart from the content, so a
    // wrong length shows as two numbers before the bytes are compared.
    QCOMPARE(upload.bodySize, qint64(expected.size()));
    QCOMPARE(upload.contentLength, qint64(expected.size()));
    QVERIFY(upload.body == expected);
    QVERIFY(upload.authorization.startsWith("Bearer "));
    // Skips the 7 characters of "Bearer ". The length check that follows gives the search through
    // the records its meaning: an empty text is contained in every string, and a very short one
    // could turn up by chance.
    const QString token = QString::fromLatin1(upload.authorization.mid(7));
    QVERIFY(token.size() >= 8);
    QCOMPARE(miner->token(), std::optional<QString>(token));

    // Records: the token only masked, the password never.
    const std::optional<ExchangeRecord> unlockRecord = exchangeFor(miner->unlockUri().toString());
    QVERIFY(unlockRecord && unlockRecord->response);
    QCOMPARE(unlockRecord->request.method, u"POST"_qs);
    QCOMPARE(unlockRecord->request.headers.value(u"content-type"_qs), u"application/json; charset=utf-8"_qs);
    // Just the token's value is replaced; the rest of the recorded body keeps its form.
    QCOMPARE(unlockRecord->response->body, u"{\"token\":\""_qs + MinerKorvelOS::secretMask() + u"\"}"_qs);
    const std::optional<ExchangeRecord> uploadRecord = exchangeFor(miner->firmwareUpdateUri().toString());
    QVERIFY(uploadRecord && uploadRecord->response);
    // The whole header value is masked, including the word Bearer, while the content type next to
    // it stays readable with its boundary.
    QCOMPARE(uploadRecord->request.headers.value(u"authorization"_qs), MinerKorvelOS::secretMask());
    QVERIFY(uploadRecord->request.headers.value(u"content-type"_qs).endsWith(QString::fromLatin1(boundary)));
    QCOMPARE(uploadRecord->response->statusCode, 200);
    for (const QString &text : recordTexts()) {
        QVERIFY2(!text.contains(token), qPrintable(text));
        QVERIFY2(!text.contains(config.password), qPrintable(text));
    }
}

void TestMinerUpdate::secondUpdateReusesTokenAndCache()
{
    SimMiner config;
    config.address = address("127.3.0.3");
    const auto miner = addMiner(config);
    QVERIFY(QCoro::waitFor(miner->update(QStringLiteral("rudur"), QStringLiteral("latest"))));
    const std::optional<QString> token = miner->token();
    QVERIFY(token);

    std::vector<StatusSnapshot> seen;
    connect(miner.get(), &Miner::changed, this, [&seen, &miner] {
        keepStatus(seen, miner->status());
    });
    // The password is wrong on purpose of the check: since a token is held, no unlock may be sent,
    // and the count below must still be 1 from the first update.
    QVERIFY(QCoro::waitFor(miner->update(QStringLiteral("a password that is not used"), QStringLiteral("latest"))));
    QCOMPARE(_sim->unlockCount(config.address), 1);
    QCOMPARE(_sim->uploadCount(config.address), 2);
    QCOMPARE(miner->token(), token);
    // The second update takes the file from the cache, so the count stays at the one download of
    // the first.
    QCOMPARE(_sim->downloadCount(firmwarePath(config.model, u"2.1.0"_qs)), 1);
    QCOMPARE(messages(false)
                 .filter(u"Update latest/Stable-2.1.0@"_qs + miner->updates().first().url
                     + u" fetched from Cache. SHA-256: "_qs)
                 .size(),
        1);
    // A cache hit shows no download progress: start, file read, upload, success.
    QCOMPARE(seen.size(), size_t(4));
    // Entry 0 is the start, entry 1 the file read at one half. No value between 0 and 0.5 appears
    // because there was no download.
    QCOMPARE(seen[1].progress, 0.5);
}

void TestMinerUpdate::stalledExchangeFails_data()
{
    QTest::addColumn<bool>("stallUnlock"); // else the upload's answer stalls
    QTest::addColumn<qint64>("bytesPerSecond"); // 0: the answer never comes; else it trickles
    QTest::addColumn<QString>("failure");
    // The limits named in these texts are the ones stalledExchangeFails() sets, 700 ms and 1500
    // ms; changing them there means changing the texts here.
    QTest::newRow("unlock") << true << qint64(0) << u"No data moved for 700 ms, connection closed"_qs;
    QTest::newRow("upload answer")
        << false << qint64(0) << u"No answer within 1500 ms after the last byte of the upload, connection closed"_qs;
    // A byte every quarter second keeps every inactivity limit happy; the whole answer has one.
    QTest::newRow("unlock answer drips")
        << true << qint64(4)
        << u"The answer did not end within 700 ms after the request was sent, connection closed"_qs;
    QTest::newRow("upload answer drips")
        << false << qint64(4)
        << u"The answer did not end within 1500 ms after the last byte of the upload, connection closed"_qs;
}

void TestMinerUpdate::stalledExchangeFails()
{
    QFETCH(bool, stallUnlock);
    QFETCH(qint64, bytesPerSecond);
    QFETCH(QString, failure);
    SimMiner config;
    config.address = address("127.3.0.4");
    // The condition groups as (stallUnlock or a drip) ? 0 : 30000, so just the row "upload answer"
    // makes the miner wait 30 s before it answers.
    config.uploadDelayMs = stallUnlock || bytesPerSecond > 0 ? 0 : 30000;
    if (bytesPerSecond > 0) {
        SimResponse drip;
        drip.bytesPerSecond = bytesPerSecond;
        // The bodies are 44 and 45 bytes long, so at 4 bytes a second each would take about 11 s
        // to arrive, far beyond both limits. Either would be a valid answer if it were allowed to
        // end.
        drip.body = stallUnlock ? R"({"token":"0123456789abcdef0123456789abcdef"})"
                                : R"({"after":3,"note":"installed, rebooting now"})";
        config.overrides.insert(stallUnlock ? "/api/v1/unlock" : "/api/v1/firmware/update", drip);
    }
    const auto miner = addMiner(config);
    QVERIFY(!miner->updates().isEmpty());
    // The switch to silence comes after addMiner(), because the refresh there needs a miner that
    // answers. A miner silent from the start would have no updates to offer, and update() would
    // never reach the unlock.
    if (stallUnlock && bytesPerSecond == 0) {
        config.behaviour = SimBehaviour::Silent; // described itself, then stops answering
        QVERIFY(_sim->setMiner(config));
    }
    // Lowered just now, so that the refresh in addMiner() still ran under the ordinary limits from
    // init().
    MinerKorvelOS::setInactivityLimit(700ms);
    MinerKorvelOS::setUploadAnswerLimit(1500ms);

    QElapsedTimer timer;
    timer.start();
    QCOMPARE(QCoro::waitFor(miner->update(QStringLiteral("rudur"), QStringLiteral("latest"))), false);
    // The stalled answers would need 11 s or 30 s, so an end within 10 s shows that a limit closed
    // the connection and not the answer's own end.
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    const QStringList errors = messages(true);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first(), u"Update installation failed on Miner "_qs + miner->uri().toString() + u": "_qs + failure);
    // A stall in the unlock stops the update before its download: progress 0.0 and no file
    // fetched. A stall in the upload's answer comes after it: 0.75 and one download.
    QCOMPARE(miner->status().progress, stallUnlock ? 0.0 : 0.75);
    QCOMPARE(_sim->downloadCount(firmwarePath(config.model, u"2.1.0"_qs)), stallUnlock ? 0 : 1);
}

void TestMinerUpdate::refusedTokenRenewedOnce_data()
{
    QTest::addColumn<SimBehaviour>("behaviour");
    QTest::addColumn<int>("uploadStatus"); // 0: as the behaviour answers
    QTest::addColumn<QString>("failure"); // empty: the update succeeds

    // The first two rows recover with the second token; the last two are refused again and have to
    // fail with the status of the refusal.
    QTest::newRow("first token 401") << SimBehaviour::FirstToken401 << 0 << QString();
    QTest::newRow("reboot between unlock and upload") << SimBehaviour::RebootAfterUnlock << 0 << QString();
    QTest::newRow("every token 401") << SimBehaviour::RefuseTokens << 0
                                     << u"Exception: Update failed, server responded with: 401"_qs;
    QTest::newRow("every upload 403") << SimBehaviour::Normal << 403
                                      << u"Exception: Update failed, server responded with: 403"_qs;
}

void TestMinerUpdate::refusedTokenRenewedOnce()
{
    QFETCH(SimBehaviour, behaviour);
    QFETCH(int, uploadStatus);
    QFETCH(QString, failure);

    SimMiner config;
    config.address = address("127.3.0.5");
    config.behaviour = behaviour;
    if (uploadStatus != 0) {
        // The unlock keeps working normally; just the upload address gets the fixed refusal,
        // whatever token it is sent.
        SimResponse refusal;
        refusal.status = uploadStatus;
        config.overrides.insert("/api/v1/firmware/update", refusal);
    }
    const auto miner = addMiner(config);

    const bool success = failure.isEmpty();
    QCOMPARE(QCoro::waitFor(miner->update(QStringLiteral("rudur"), QStringLiteral("latest"))), success);
    // Holds for every row: one unlock and upload, then one of each again. A second refusal must
    // not start a third round, and a success needs no more than the one renewal.
    QCOMPARE(_sim->unlockCount(config.address), 2);
    QCOMPARE(_sim->uploadCount(config.address), 2);
    // The repeated upload uses the file already fetched.
    QCOMPARE(_sim->downloadCount(firmwarePath(config.model, u"2.1.0"_qs)), 1);
    // Rows without a fixed status take the simulator's own refusal of a token, which is 401.
    const int refusedStatus = uploadStatus != 0 ? uploadStatus : 401;
    QVERIFY(messages(false).contains(u"Miner "_qs + miner->uri().toString() + u" refused its token (status "_qs
        + QString::number(refusedStatus) + u"); unlocking it once more."_qs));
    QCOMPARE(miner->status().hasSuccess, success);
    QCOMPARE(miner->status().hasError, !success);
    if (success) {
        QVERIFY(messages(true).isEmpty());
        // The token kept is the renewed one, the one the successful upload carried.
        QCOMPARE(miner->token(),
            std::optional<QString>(QString::fromLatin1(_sim->lastUpload(config.address).authorization.mid(7))));
    } else {
        // Just one error, for the second refusal. The first one is reported as an ordinary
        // message, because the update could still succeed at that point.
        QCOMPARE(messages(true),
            QStringList { u"Update installation failed on Miner "_qs + miner->uri().toString() + u": "_qs + failure });
        // A token that was refused twice is not kept, so a later update would have to unlock
        // again.
        QCOMPARE(miner->token(), std::nullopt);
    }
}

void TestMinerUpdate::heldTokenRefusedAfterReboot()
{
    SimMiner config;
    config.address = address("127.3.0.6");
    const auto miner = addMiner(config);
    QVERIFY(QCoro::waitFor(miner->update(QStringLiteral("rudur"), QStringLiteral("latest"))));
    const std::optional<QString> before = miner->token();
    // The update ends with a restart: the token the miner object holds is unknown now.
    _sim->invalidateTokens(config.address);

    QVERIFY(QCoro::waitFor(miner->update(QStringLiteral("rudur"), QStringLiteral("latest"))));
    // One unlock belongs to the first update and one to the renewal. The 3 uploads are the first
    // update's, the one refused for its old token, and the repeat with the new token.
    QCOMPARE(_sim->unlockCount(config.address), 2);
    QCOMPARE(_sim->uploadCount(config.address), 3);
    QVERIFY(miner->token() && miner->token() != before);
    // The next update uses the renewed token as is.
    QVERIFY(QCoro::waitFor(miner->update(QStringLiteral("rudur"), QStringLiteral("latest"))));
    QCOMPARE(_sim->unlockCount(config.address), 2);
}

void TestMinerUpdate::lateAnswerAfterUpload()
{
    // Scaled down: a miner that installs for several times the inactivity limit after the
    // last byte (two minutes against 60 s) before it answers.
    SimMiner config;
    config.address = address("127.3.0.7");
    config.uploadDelayMs = 4000;
    const auto miner = addMiner(config);
    // The miner waits 4 s, four times this limit, before it answers. The update must still
    // succeed, since the wait after the last byte falls under the upload answer limit, which is
    // still 10 minutes from init().
    MinerKorvelOS::setInactivityLimit(1s);

    QVERIFY(QCoro::waitFor(miner->update(QStringLiteral("rudur"), QStringLiteral("latest"))));
    QVERIFY2(messages(true).isEmpty(), qPrintable(messages(true).join(u'\n')));
    QVERIFY(miner->status().hasSuccess);
    // The long wait must not be taken for a failure that calls for a second upload.
    QCOMPARE(_sim->uploadCount(config.address), 1);
}

void TestMinerUpdate::answerMasked_data()
{
    QTest::addColumn<QByteArray>("path"); // whose answer is fixed: the unlock's or the upload's
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<SimHeaders>("headers");
    QTest::addColumn<QString>("recorded"); // that answer's body as recorded
    QTest::addColumn<QString>("failure"); // the start of the failure text; empty: the update succeeds

    const QByteArray unlock = "/api/v1/unlock";
    const QByteArray upload = "/api/v1/firmware/update";
    const QString mask = MinerKorvelOS::secretMask();
    const QString refused = u"Exception: Update failed, server responded with: 401"_qs;
    // Valid JSON, but an array where an object is wanted, so no token can be taken from it. The
    // failure text quotes the answer, which is why the value must be masked there as well as in
    // the record.
    QTest::newRow("array around the object")
        << unlock << QByteArray(R"([{"token":"tok-secret-1"}])") << SimHeaders {}
        << u"[{\"token\":\""_qs + mask + u"\"}]"_qs
        << u"Exception: Login succeeded, but server returned invalid data: [{token: "_qs + mask + u"}]"_qs;
    // The answer cannot be parsed as a whole, so masking may not depend on the parser: the value
    // has to go and the trailing text has to stay.
    QTest::newRow("trailing bytes") << unlock << QByteArray(R"({"token":"tok-secret-1"} ok)") << SimHeaders {}
                                    << u"{\"token\":\""_qs + mask + u"\"} ok"_qs << u"FormatException: "_qs;
    // Here the unlock itself succeeds. The fixed token is then refused by the simulator at the
    // upload, and the renewal brings the same token again, hence the 401 as the failure.
    QTest::newRow("token header") << unlock << QByteArray(R"({"token":"tok-secret-1"})")
                                  << SimHeaders { { "X-Auth-Token", "tok-secret-1" },
                                         { "Set-Cookie", "session=tok-secret-1; HttpOnly" },
                                         { "X-Echo", "Bearer tok-secret-1" } }
                                  << u"{\"token\":\""_qs + mask + u"\"}"_qs << refused;
    QTest::newRow("nested member and a text")
        << unlock
        << QByteArray(
               R"({"token":"tok-secret-1","session":{"token":"tok-secret-1"},"note":"yours: tok\u002dsecret\u002d1, tok-secret-1"})")
        << SimHeaders {}
        << u"{\"token\":\""_qs + mask + u"\",\"session\":{\"token\":\""_qs + mask + u"\"},\"note\":\"yours: "_qs + mask
            + u", "_qs + mask + u"\"}"_qs
        << refused;
    QTest::newRow("not strict JSON, token in a header")
        << unlock << QByteArray(R"({"token":"tok-secret-1",})") << SimHeaders { { "X-Echo", "Bearer tok-secret-1" } }
        << u"{\"token\":\""_qs + mask + u"\",}"_qs << u"FormatException: "_qs;
    // Not JSON at all. The value after `token=` is to be recognised, and then the same value under
    // another name must be masked as well.
    QTest::newRow("form-encoded") << unlock << QByteArray("token=tok-secret-1&echo=tok-secret-1") << SimHeaders {}
                                  << u"token="_qs + mask + u"&echo="_qs + mask << u"FormatException: "_qs;
    QTest::newRow("single-quoted") << unlock << QByteArray("{'token': 'tok-secret-1', 'echo': 'tok-secret-1'}")
                                   << SimHeaders { { "X-Echo", "tok-secret-1" } }
                                   << u"{'token': '"_qs + mask + u"', 'echo': '"_qs + mask + u"'}"_qs
                                   << u"FormatException: "_qs;
    // Two ways of masking meet here. The token from the unlock is masked wherever it occurs, and
    // tok-secret-2, which the miner object never held, is masked because of its member name.
    // X-Session holds neither value and is still masked whole.
    QTest::newRow("upload answer repeats the token")
        << upload << QByteArray(R"({"after":2,"echo":"tok-secret-1","token":"tok-secret-2"})")
        << SimHeaders { { "X-Auth-Token", "tok-secret-1" }, { "Set-Cookie", "sid=tok-secret-1" },
               { "X-Session", "s-1" }, { "X-Echo", "Bearer tok-secret-1" } }
        << u"{\"after\":2,\"echo\":\""_qs + mask + u"\",\"token\":\""_qs + mask + u"\"}"_qs
        << u"Exception: Update failed: Expected \"after: 3\", Server responded: \"{after: 2, echo: "_qs + mask
            + u", token: "_qs + mask + u"}\"."_qs;
    // A successful update is recorded too, so the headers must be masked without any failure being
    // involved. The answer is fixed, so the upload succeeds although the simulator did not issue
    // the token itself.
    QTest::newRow("upload succeeds with credential headers")
        << upload << QByteArray(R"({"after":3})")
        << SimHeaders { { "X-Auth-Token", "tok-secret-1" }, { "Set-Cookie", "sid=tok-secret-1" },
               { "Authentication-Info", "x" } }
        << u"{\"after\":3}"_qs << QString();
}

void TestMinerUpdate::answerMasked()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    QFETCH(SimHeaders, headers);
    QFETCH(QString, recorded);
    QFETCH(QString, failure);

    SimMiner config;
    config.address = address("127.3.0.8");
    SimResponse answer;
    answer.body = body;
    answer.headers = headers;
    config.overrides.insert(path, answer);
    // When the upload's answer is the one under test, the unlock is fixed as well: the token must
    // be known beforehand, or the answer could not repeat it.
    if (path != "/api/v1/unlock") {
        SimResponse unlocked;
        unlocked.body = R"({"token":"tok-secret-1"})";
        config.overrides.insert("/api/v1/unlock", unlocked);
    }
    const auto miner = addMiner(config);
    QCOMPARE(QCoro::waitFor(miner->update(QStringLiteral("rudur"), QStringLiteral("latest"))), failure.isEmpty());

    const QUrl url = path == "/api/v1/unlock" ? miner->unlockUri() : miner->firmwareUpdateUri();
    const std::optional<ExchangeRecord> exchange = exchangeFor(url.toString());
    QVERIFY(exchange && exchange->response);
    QCOMPARE(exchange->response->body, recorded);
    // Records keep header names in lower case, so the name is converted for the lookup. The whole
    // value must equal the mask: "Bearer tok-secret-1" may not survive as "Bearer " with a masked
    // rest. A row without headers skips the loop.
    for (const auto &[name, value] : std::as_const(headers))
        QCOMPARE(exchange->response->headers.value(QString::fromLatin1(name).toLower()), MinerKorvelOS::secretMask());
    const QStringList errors = messages(true);
    if (failure.isEmpty()) {
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));
    } else {
        QCOMPARE(errors.size(), 1);
        const QString prefix = u"Update installation failed on Miner "_qs + miner->uri().toString() + u": "_qs;
        // Compares the beginning alone, because some rows give just the start of the text, such as
        // "FormatException: ".
        QVERIFY2(errors.first().startsWith(prefix + failure), qPrintable(errors.first()));
        QVERIFY(miner->updateFailure().startsWith(failure));
    }
    for (const QString &text : recordTexts()) {
        // The shortened text matches tok-secret-1 and tok-secret-2 alike. The next check looks for
        // the escaped spelling, which this one would miss.
        QVERIFY2(!text.contains(u"tok-secret"_qs), qPrintable(text));
        QVERIFY2(!text.contains(u"tok\\u002dsecret"_qs), qPrintable(text));
    }
}

void TestMinerUpdate::redirectsNeverFollowed_data()
{
    QTest::addColumn<QByteArray>("path"); // the request answered with the redirect
    QTest::addColumn<int>("status");
    // Two addresses times five codes give ten rows, with names such as "unlock 301" and "upload
    // 308".
    for (const QByteArray &path : { QByteArray("/api/v1/unlock"), QByteArray("/api/v1/firmware/update") }) {
        for (const int status : { 301, 302, 303, 307, 308 }) {
            const QByteArray name = (path.endsWith("unlock") ? "unlock " : "upload ") + QByteArray::number(status);
            QTest::newRow(name.constData()) << path << status;
        }
    }
}

void TestMinerUpdate::redirectsNeverFollowed()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);

    // Another machine on the path answers anything it is sent as a miner would like to hear.
    SimMiner decoy;
    decoy.address = address("127.3.0.99");
    SimResponse welcome;
    // Would satisfy either request: the token for an unlock, the 3 for an upload. If a redirect
    // were followed, the update could go on or even succeed, and the checks below would notice.
    welcome.body = R"({"token":"decoy-token-0123456789","after":3})";
    decoy.overrides.insert("/elsewhere", welcome);
    QVERIFY(_sim->addMiner(decoy));
    // The decoy shares the port with the real miner; the simulated miners differ by their loopback
    // address.
    const QString elsewhere = u"http://127.3.0.99:%1/elsewhere"_qs.arg(_sim->minerPort());

    SimMiner config;
    config.address = address("127.3.0.9");
    SimResponse redirect;
    redirect.status = status;
    redirect.body = "{}";
    redirect.headers = { { "Location", elsewhere.toLatin1() } };
    config.overrides.insert(path, redirect);
    const auto miner = addMiner(config);

    QCOMPARE(QCoro::waitFor(miner->update(QStringLiteral("rudur"), QStringLiteral("latest"))), false);
    // The decoy was added to the simulator directly and not through addMiner(), so no refresh has
    // called on it. Any request counted here could come from a followed redirect alone.
    QCOMPARE(_sim->requests(decoy.address).size(), 0);
    const QString what = path.endsWith("unlock") ? u"unlock"_qs : u"upload"_qs;
    QCOMPARE(messages(true),
        QStringList { u"Update installation failed on Miner "_qs + miner->uri().toString()
            + u": Exception: The %1 was answered with a redirect (%2 to %3); it is not followed, nothing was sent there"_qs
                  .arg(what)
                  .arg(status)
                  .arg(elsewhere) });
    QVERIFY(miner->status().hasError);
    QVERIFY(!miner->status().hasSuccess);
    QVERIFY(messages(false).filter(u"succeeded"_qs).isEmpty());
    // Just the unlock rows can ask for zero uploads; in the others the miner did receive the
    // upload that it answered with the redirect.
    if (path.endsWith("unlock"))
        QCOMPARE(_sim->uploadCount(config.address), 0);
    for (const QString &text : recordTexts())
        QVERIFY2(!text.contains(u"decoy-token"_qs), qPrintable(text));
}

void TestMinerUpdate::emptySelection()
{
    SimMiner config;
    config.address = address("127.3.1.1");
    QVERIFY(_sim->addMiner(config));
    MinerManager manager;
    manager.setMinerPort(_sim->minerPort());
    QCoro::Task<bool> task = manager.updateSelection(QStringLiteral("rudur"), QStringLiteral("latest"), 2);
    // The manager has not scanned, so nothing is selected although a miner exists. The task must
    // be finished as soon as the call returns, without waiting for anything, and its result is
    // true: no miner failed.
    QVERIFY(task.isReady());
    QCOMPARE(QCoro::waitFor(task), true);
    QCOMPARE(_sim->unlockCount(config.address), 0);
}

void TestMinerUpdate::maximumBelowOneRefused()
{
    SimMiner config;
    config.address = address("127.3.1.1");
    QVERIFY(_sim->addMiner(config));
    MinerManager manager;
    scanAndSelectAll(manager, "127.3.1.1", "127.3.1.1");
    QCOMPARE(manager.selectionSize(), 1);

    QCOMPARE(QCoro::waitFor(manager.updateSelection(QStringLiteral("rudur"), QStringLiteral("latest"), 0)), false);
    QCOMPARE(messages(true),
        QStringList {
            u"Cannot update the selected miners: the maximum number of parallel updates is 0, it must be at least 1."_qs });
    QCOMPARE(_sim->unlockCount(config.address), 0);
    // The refused 0 must not reach the lock. Its limit is still 1 and no slot is taken, so a later
    // call with a valid maximum starts from a sound state.
    QCOMPARE(manager.updateLock().limit(), 1);
    QCOMPARE(manager.updateLock().count(), 0);
}

void TestMinerUpdate::bulkSharesOneDownload()
{
    QCOMPARE(_sim->addFarm(address("127.3.2.1"), 6), 6);
    MinerManager manager;
    scanAndSelectAll(manager, "127.3.2.1", "127.3.2.6");
    QCOMPARE(manager.selectionSize(), 6);

    // All six miners have the same model and may run at the same time, so they ask for one file
    // together. The count below must be 1: the later ones wait for the running download or use its
    // result.
    QCOMPARE(QCoro::waitFor(manager.updateSelection(QStringLiteral("rudur"), QStringLiteral("latest"), 6)), true);
    QCOMPARE(_sim->downloadCount(firmwarePath(u"S19"_qs, u"2.1.0"_qs)), 1);
    QCOMPARE(_sim->stats().value(u"uploadsCompleted"_qs).toInt(), 6);
    // Every slot has been given back, while the limit stays at the value of the last run.
    QCOMPARE(manager.updateLock().count(), 0);
    QCOMPARE(manager.updateLock().limit(), 6);
}

void TestMinerUpdate::bulkStaysWithinMaximum()
{
    SimMiner templ;
    templ.uploadDelayMs = 150; // long enough for the updates to overlap
    QCOMPARE(_sim->addFarm(address("127.3.3.1"), 5, templ), 5);
    MinerManager manager;
    scanAndSelectAll(manager, "127.3.3.1", "127.3.3.5");
    QCOMPARE(manager.selectionSize(), 5);

    // Between its unlock and the end of its upload a miner is "busy".
    QSet<quint32> busy;
    int peak = 0;
    connect(_sim.get(), &MinerSimulator::requestReceived, this,
        [&busy, &peak](const QHostAddress &host, const SimRequest &request) {
            if (request.path == "/api/v1/unlock") {
                busy.insert(host.toIPv4Address());
                peak = std::max(peak, int(busy.size()));
            }
        });
    connect(_sim.get(), &MinerSimulator::uploadFinished, this,
        [&busy](const QHostAddress &host, const SimUpload &) { busy.remove(host.toIPv4Address()); });

    QCOMPARE(QCoro::waitFor(manager.updateSelection(QStringLiteral("rudur"), QStringLiteral("latest"), 2)), true);
    // Exactly 2 says two things: the maximum was never exceeded, and the updates did overlap. A
    // strictly serial run would give 1.
    QCOMPARE(peak, 2);
    QVERIFY(_sim->peakUploads() <= 2);
    // Five miners pass through two slots, so the slots must be handed on until the last one is
    // done.
    QCOMPARE(_sim->stats().value(u"uploadsCompleted"_qs).toInt(), 5);
    for (qsizetype row = 0; row < manager.size(); ++row) {
        const auto *miner = qobject_cast<MinerKorvelOS *>(manager.at(row));
        QVERIFY(miner && miner->status().hasSuccess);
    }
    QCOMPARE(manager.updateLock().count(), 0);
}

void TestMinerUpdate::bulkWithOneFailure()
{
    QCOMPARE(_sim->addFarm(address("127.3.4.1"), 4), 4);
    // Takes the farm's second miner as configured, changes its behaviour and puts it back, before
    // the scan reads it.
    SimMiner wrong = _sim->miner(address("127.3.4.2"));
    wrong.behaviour = SimBehaviour::WrongPassword;
    QVERIFY(_sim->setMiner(wrong));
    MinerManager manager;
    scanAndSelectAll(manager, "127.3.4.1", "127.3.4.4");
    // Rows follow the addresses here, so row 3 is 127.3.4.4. It stays in the manager but outside
    // the selection.
    manager.deselect(manager.at(3));
    QCOMPARE(manager.selectionSize(), 3);

    // A QCoro task starts running at the call and returns at its first suspension. By the time the
    // next line selects the fourth miner, the run has already taken its list of three.
    QCoro::Task<bool> run = manager.updateSelection(QStringLiteral("rudur"), QStringLiteral("latest"), 3);
    manager.select(manager.at(3)); // too late for the running call
    // One failure makes the whole result false, yet the other two miners must still be updated, as
    // the loop below checks.
    QCOMPARE(QCoro::waitFor(run), false);
    QCOMPARE(_sim->unlockCount(address("127.3.4.4")), 0);
    const QList<bool> expected { true, false, true };
    for (qsizetype row = 0; row < 3; ++row) {
        const auto *miner = qobject_cast<MinerKorvelOS *>(manager.at(row));
        QVERIFY(miner);
        QCOMPARE(miner->status().hasSuccess, expected.at(row));
        QCOMPARE(miner->status().hasError, !expected.at(row));
    }
    QCOMPARE(manager.updateLock().count(), 0);
}

void TestMinerUpdate::secondRunRefused()
{
    SimMiner config;
    config.address = address("127.3.5.1");
    // Keeps the first run busy long enough for the second call to meet it.
    config.uploadDelayMs = 200;
    QVERIFY(_sim->addMiner(config));
    MinerManager manager;
    scanAndSelectAll(manager, "127.3.5.1", "127.3.5.1");
    QSignalSpy started(&manager, &MinerManager::updateStarted);
    QSignalSpy finished(&manager, &MinerManager::updateFinished);

    // A page left and shown again tries a second call while the first runs.
    QCoro::Task<bool> first = manager.updateSelection(QStringLiteral("rudur"), QStringLiteral("latest"), 2);
    // True straight after the call, before any event is handled, because the coroutine runs up to
    // its first suspension by itself. That is what lets the second call see the first.
    QVERIFY(manager.isUpdating());
    QCoro::Task<bool> second = manager.updateSelection(QStringLiteral("rudur"), QStringLiteral("latest"), 2);
    QCOMPARE(QCoro::waitFor(second), false);
    QVERIFY(messages(true).contains(u"Cannot update the selected miners: a bulk update is already running."_qs));
    QVERIFY(QCoro::waitFor(first));
    QVERIFY(!manager.isUpdating());
    // The refused call sends neither signal, so a listener sees one start and one finish, and the
    // finish carries the first run's result.
    QCOMPARE(started.size(), 1);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(_sim->uploadCount(config.address), 1);
    QCOMPARE(manager.updateLock().count(), 0);
}

void TestMinerUpdate::cancelStopsMinersNotYetSending()
{
    // Three miners hold a slot when the operator cancels: one is sending its file (it is
    // installing when the answer comes), one waits for its unlock answer, one for its download.
    SimMiner sending;
    sending.address = address("127.3.7.1");
    sending.uploadDelayMs = 1500;
    QVERIFY(_sim->addMiner(sending));
    SimMiner unlocking;
    unlocking.address = address("127.3.7.2");
    SimResponse lateToken;
    lateToken.body = R"({"token":"late-token-0123456789"})";
    // Longer than any wait in this test, so the unlock is still unanswered when the cancel comes.
    lateToken.delayMs = 30000;
    unlocking.overrides.insert("/api/v1/unlock", lateToken);
    QVERIFY(_sim->addMiner(unlocking));
    SimMiner downloading;
    downloading.address = address("127.3.7.3");
    // A model of its own gives this miner its own firmware file. With a shared one the slow
    // download would hold up the sending miner too.
    downloading.model = QStringLiteral("SlowFile");
    QVERIFY(_sim->addMiner(downloading));
    SimFirmwareFile slowFile;
    slowFile.size = firmwareSize;
    // 65536 bytes at 2048 a second take 32 s.
    slowFile.bytesPerSecond = 2048; // half a minute
    _sim->setFirmwareFile(firmwarePath(downloading.model, u"2.1.0"_qs), slowFile);

    MinerManager manager;
    scanAndSelectAll(manager, "127.3.7.1", "127.3.7.3");
    QCOMPARE(manager.selectionSize(), 3);
    bool uploadSent = false;
    connect(_sim.get(), &MinerSimulator::requestReceived, this,
        [&uploadSent, &sending](const QHostAddress &host, const SimRequest &request) {
            if (host == sending.address && request.path == "/api/v1/firmware/update")
                uploadSent = true; // the whole body has arrived
        });
    QCoro::Task<bool> run = manager.updateSelection(QStringLiteral("rudur"), QStringLiteral("latest"), 3);
    // Runs the event loop until the condition holds. The cancel may come just after the body has
    // arrived, and the 1500 ms delay leaves time for it before the miner answers.
    QTRY_VERIFY_WITH_TIMEOUT(uploadSent, 10000);
    const QList<SimRequest> unlockingSeen = _sim->requests(unlocking.address);
    QVERIFY(std::any_of(unlockingSeen.cbegin(), unlockingSeen.cend(),
        [](const SimRequest &request) { return request.path == "/api/v1/unlock"; }));
    // The count reaches 1 while the file is still on its way: the whole transfer would outlast the
    // 10 s allowed here.
    QTRY_COMPARE_WITH_TIMEOUT(_sim->downloadCount(firmwarePath(downloading.model, u"2.1.0"_qs)), 1, 10000);

    manager.cancelUpdate();
    // The late unlock answer and the slow file would need about 30 s, so an end within 10 s shows
    // that both waits were broken off and not sat out.
    QTRY_VERIFY_WITH_TIMEOUT(!manager.isUpdating(), 10000);
    QCOMPARE(QCoro::waitFor(run), false);
    // The miner that had its whole file is followed to its answer and counts as uploaded, while
    // the other two end as cancelled. The run's result is still false, as not every miner was
    // updated.
    QCOMPARE(manager.updateOutcome(*manager.at(0)).kind, UpdateOutcome::Kind::Uploaded);
    QCOMPARE(manager.updateOutcome(*manager.at(1)).kind, UpdateOutcome::Kind::Cancelled);
    QCOMPARE(manager.updateOutcome(*manager.at(2)).kind, UpdateOutcome::Kind::Cancelled);
    QCOMPARE(_sim->uploadCount(unlocking.address), 0);
    QCOMPARE(_sim->uploadCount(downloading.address), 0);
    QCOMPARE(manager.updateLock().count(), 0);
    QCOMPARE(manager.lastUpdateSummary().cancelled, 2);
    QCOMPARE(manager.lastUpdateSummary().updated, 1);
}

void TestMinerUpdate::droppedTokenStaysDroppedAfterRescan()
{
    SimMiner config;
    config.address = address("127.3.6.1");
    config.behaviour = SimBehaviour::RefuseTokens;
    QVERIFY(_sim->addMiner(config));
    MinerManager manager;
    scanAndSelectAll(manager, "127.3.6.1", "127.3.6.1");
    // Both tokens are refused, the first and the renewed one, so the run fails and the miner
    // object is left without a token.
    QCOMPARE(QCoro::waitFor(manager.updateSelection(QStringLiteral("rudur"), QStringLiteral("latest"), 1)), false);
    auto *miner = qobject_cast<MinerKorvelOS *>(manager.at(0));
    QVERIFY(miner);
    QCOMPARE(miner->token(), std::nullopt);

    // A rescan finds the miner again and keeps the held object as it is: no token comes back.
    scanAndSelectAll(manager, "127.3.6.1", "127.3.6.1");
    QCOMPARE(manager.size(), 1);
    // Compares pointers: the rescan must keep the same object and not put a new one in its place,
    // which also keeps `miner` valid for the checks after it.
    QCOMPARE(manager.at(0), miner);
    QCOMPARE(miner->token(), std::nullopt);
    // Both unlocks belong to the failed run; the rescan must not add one.
    QCOMPARE(_sim->unlockCount(config.address), 2);
}

// Gives the tests a QCoreApplication without a GUI; its event loop is what QCoro::waitFor() and
// the QTRY macros rely on.
QTEST_GUILESS_MAIN(TestMinerUpdate)
#include "test_miner_update.moc"
