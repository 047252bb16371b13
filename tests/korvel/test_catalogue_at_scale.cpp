// The catalogue as a farm uses it: many miners asking the same few questions at once, and a
// maker's service that may stall.

#include "task_outcome.h"

#include "eventlog/event_log.h"
#include "korvel/korvel_update_api.h"
#include "miner/miner.h"
#include "miner/miner_quillonos.h"
#include "net/service_url.h"

#include "miner_simulator.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

namespace
{

using Outcome = std::shared_ptr<TaskOutcome<QList<KorvelUpdate>>>;

bool waitAll(const QList<Outcome> &outs, int timeoutMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    const auto allDone
        = [&outs] { return std::all_of(outs.begin(), outs.end(), [](const Outcome &o) { return o->done; }); };
    while (!allDone() && clock.elapsed() < timeoutMs)
        QTest::qWait(5);
    return allDone();
}

// A catalogue whose one entry names the question it answers, so that a mixed-up answer shows.
QJsonArray catalogueFor(const QString &model)
{
    return QJsonArray { QJsonObject { { u"channel"_s, u"latest"_s }, { u"version"_s, u"2.1.0"_s },
        { u"label"_s, model }, { u"url"_s, QString(u"http://127.0.0.1:9/firmware/"_s + model + u".bin"_s) } } };
}

// Accepts connections and reads what is sent, never answers.
class StalledService final : public QObject
{
public:
    StalledService()
    {
        QVERIFY(_server.listen(QHostAddress::LocalHost));
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                ++accepted;
                connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->readAll(); });
            }
        });
    }
    QUrl url() const { return QUrl(u"http://127.0.0.1:%1"_s.arg(_server.serverPort())); }
    int accepted = 0;

private:
    QTcpServer _server;
};

} // namespace

class TestCatalogueAtScale : public QObject
{
    Q_OBJECT

    std::unique_ptr<MinerSimulator> _sim;

    int catalogueRequests() const
    {
        const QList<SimRequest> requests = _sim->serviceRequests();
        return int(std::count_if(
            requests.begin(), requests.end(), [](const SimRequest &r) { return r.path == "/updater/btcdev.php"; }));
    }

    // The catalogue answers `model`'s question after `delayMs`.
    void answerAfter(const QString &model, int delayMs, int status = 200)
    {
        SimResponse response;
        response.status = status;
        response.body = QJsonDocument(catalogueFor(model)).toJson(QJsonDocument::Compact);
        response.delayMs = delayMs;
        _sim->setCatalogueResponse(model, u"xil"_s, u"nand"_s, response);
    }

private Q_SLOTS:
    void init()
    {
        _sim = std::make_unique<MinerSimulator>();
        QVERIFY2(_sim->startService(), qPrintable(_sim->errorString()));
        ServiceUrl::setBase(_sim->serviceUrl());
        KorvelUpdateAPI::setTimeLimit(KorvelUpdateAPI::defaultTimeLimit);
    }

    void cleanup()
    {
        ServiceUrl::setBase(QUrl());
        KorvelUpdateAPI::setTimeLimit(KorvelUpdateAPI::defaultTimeLimit);
        _sim.reset();
    }

    void requestAllowsHttp2AndRedirects()
    {
        const QNetworkRequest request = KorvelUpdateAPI::request(QUrl(u"https://updates.example/updater/btcdev.php"_s));
        QCOMPARE(request.attribute(QNetworkRequest::Http2AllowedAttribute).toBool(), true);
        QCOMPARE(request.maximumRedirectsAllowed(), 5);
        QCOMPARE(KorvelUpdateAPI::defaultTimeLimit, std::chrono::milliseconds(30000));
    }

    void identicalQuestionsInFlightShareOneRequest()
    {
        const QStringList models { u"S19"_s, u"S21"_s, u"T19"_s };
        for (const QString &model : models)
            answerAfter(model, 300);

        // 60 miners of three kinds ask at once; ten more of the first kind join while it runs.
        QList<Outcome> outs;
        QStringList asked;
        for (int i = 0; i < 60; ++i) {
            asked.append(models[i % 3]);
            outs.append(runTask(KorvelUpdateAPI::getAvailableUpdates(asked.last(), u"xil"_s, u"nand"_s)));
        }
        QTRY_VERIFY_WITH_TIMEOUT(catalogueRequests() >= 1, 5000);
        for (int i = 0; i < 10; ++i) {
            asked.append(models[0]);
            outs.append(runTask(KorvelUpdateAPI::getAvailableUpdates(asked.last(), u"xil"_s, u"nand"_s)));
        }
        QVERIFY(waitAll(outs));
        for (qsizetype i = 0; i < outs.size(); ++i) {
            QVERIFY2(outs[i]->error.isEmpty(), qPrintable(outs[i]->error));
            QCOMPARE(outs[i]->value->size(), 1);
            QCOMPARE(outs[i]->value->first().label, asked[i]); // each got the answer to its own question
        }
        QCOMPARE(catalogueRequests(), 3);

        // Each caller holds its own list: changing one leaves the others as they came.
        outs[0]->value->clear();
        QCOMPARE(outs[3]->value->size(), 1);

        // Nothing is kept once the answer is in: the next question goes to the service again.
        Outcome later = runTask(KorvelUpdateAPI::getAvailableUpdates(models[0], u"xil"_s, u"nand"_s));
        QVERIFY(waitAll({ later }));
        QCOMPARE(catalogueRequests(), 4);
    }

    void sharedFailureReachesEveryCaller()
    {
        answerAfter(u"S19"_s, 200, 500);
        QList<Outcome> outs;
        for (int i = 0; i < 5; ++i)
            outs.append(runTask(KorvelUpdateAPI::getAvailableUpdates(u"S19"_s, u"xil"_s, u"nand"_s)));
        QVERIFY(waitAll(outs));
        for (const Outcome &out : outs) {
            QCOMPARE(out->errorKind, u"BexaException"_s);
            QVERIFY2(out->error.endsWith(u"] server returned 500"_s), qPrintable(out->error));
        }
        QCOMPARE(catalogueRequests(), 1);
    }

    void stalledServiceEndsAtTheTimeLimit()
    {
        StalledService stalled;
        ServiceUrl::setBase(stalled.url());
        KorvelUpdateAPI::setTimeLimit(std::chrono::milliseconds(800));

        QElapsedTimer clock;
        clock.start();
        QList<Outcome> outs;
        for (int i = 0; i < 3; ++i)
            outs.append(runTask(KorvelUpdateAPI::getAvailableUpdates(u"S19"_s, u"xil"_s, u"nand"_s)));
        QVERIFY(waitAll(outs));
        QVERIFY(clock.elapsed() >= 700);
        for (const Outcome &out : outs) {
            QCOMPARE(out->errorKind, u"other"_s);
            QVERIFY2(out->error.startsWith(u"["_s + stalled.url().toString()), qPrintable(out->error));
            QVERIFY2(out->error.endsWith(u"] no answer within 800 ms"_s), qPrintable(out->error));
        }
        QCOMPARE(stalled.accepted, 1);
    }

    void stalledCatalogueFailsTheRefresh()
    {
        StalledService stalled;
        ServiceUrl::setBase(stalled.url());
        KorvelUpdateAPI::setTimeLimit(std::chrono::milliseconds(500));
        _sim->setMinerPort(0);
        SimMiner config;
        config.address = QHostAddress(u"127.61.0.1"_s);
        QVERIFY2(_sim->addMiner(config), qPrintable(_sim->errorString()));

        auto miner = std::make_shared<MinerKorvelOS>(Miner::baseUri(config.address.toString(), _sim->minerPort()));
        auto done = runTask([](std::shared_ptr<MinerKorvelOS> m) -> QCoro::Task<bool> {
            co_await m->refresh();
            co_return true;
        }(miner));
        QTRY_VERIFY_WITH_TIMEOUT(done->done, 20000);

        QCOMPARE(miner->details().size(), 5); // the description arrived; only the catalogue failed
        QVERIFY(miner->updates().isEmpty());
        const QList<EventRecord> records = EventLog::instance().records();
        const auto failure = std::find_if(records.crbegin(), records.crend(), [](const EventRecord &record) {
            return record.message() && record.message()->message.startsWith(u"Failed to refresh Miner "_s);
        });
        QVERIFY(failure != records.crend());
        QVERIFY2(failure->message()->message.endsWith(u"] no answer within 500 ms"_s),
            qPrintable(failure->message()->message));
    }
};

QTEST_GUILESS_MAIN(TestCatalogueAtScale)
#include "test_catalogue_at_scale.moc"
