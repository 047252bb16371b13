#include "http_fixture.h"
#include "task_outcome.h"

#include "korvel/korvel_update_api.h"
#include "net/service_url.h"

#include <QJsonDocument>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

namespace
{

FixtureResponse json(const QByteArray &body, const QByteArray &contentType = "application/json")
{
    FixtureResponse response;
    response.body = body;
    if (!contentType.isEmpty())
        response.headers.append({ "Content-Type", contentType });
    return response;
}

const QByteArray twoEntries = R"([
  {"channel":"latest","version":"2.1","label":"Fix","url":"https://files.example/a.tar","size":1},
  {"channel":"latest","version":"2.0","label":"Old","url":"https://files.example/b.tar"}
])";

// A one-entry catalogue answer whose label is the given raw bytes.
QByteArray entryWithLabel(const QByteArray &label)
{
    return QByteArray("[{\"channel\":\"c\",\"version\":\"1\",\"label\":\"") + label + QByteArray("\",\"url\":\"u\"}]");
}

using Outcome = std::shared_ptr<TaskOutcome<QList<KorvelUpdate>>>;

// Runs one catalogue call to its end.
Outcome fetch(const QString &model, const QString &platform, const QString &install)
{
    Outcome out = runTask(KorvelUpdateAPI::getAvailableUpdates(model, platform, install));
    QElapsedTimer clock;
    clock.start();
    while (!out->done && clock.elapsed() < 10000)
        QTest::qWait(5);
    return out;
}

} // namespace

class TestKorvelUpdateApi : public QObject
{
    Q_OBJECT

    std::unique_ptr<HttpFixture> _server;

private Q_SLOTS:
    void init()
    {
        _server = std::make_unique<HttpFixture>();
        ServiceUrl::setBase(_server->url(QString()));
    }

    void cleanup() { ServiceUrl::setBase(QUrl()); }

    void textForm()
    {
        const KorvelUpdate update { .channel = u"beta"_s, .version = u"2.1"_s, .label = u"Fix"_s, .url = u"u"_s };
        QCOMPARE(update.toString(), u"beta/Fix-2.1@u"_s);
    }

    void queryEncoding_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("install");
        QTest::addColumn<QByteArray>("target");

        QTest::newRow("plain") << u"S19"_s << u"xil"_s << u"nand"_s
                               << QByteArray("/updater/btcdev.php?minerName=S19&platform=xil&installationType=nand");
        QTest::newRow("space and slash")
            << u"M 7/2"_s << u"xil"_s << u"sd"_s
            << QByteArray("/updater/btcdev.php?minerName=M+7%2F2&platform=xil&installationType=sd");
        QTest::newRow("empty value is the bare name")
            << u"S19"_s << QString() << u"nand"_s
            << QByteArray("/updater/btcdev.php?minerName=S19&platform&installationType=nand");
        QTest::newRow("reserved and non-ASCII") << u"a+b&c=d"_s << u"Ä~-._*"_s << u"100%"_s
                                                << QByteArray("/updater/btcdev.php?minerName=a%2Bb%26c%3Dd"
                                                              "&platform=%C3%84~-._%2A&installationType=100%25");
    }

    void queryEncoding()
    {
        QFETCH(QString, model);
        QFETCH(QString, platform);
        QFETCH(QString, install);
        QFETCH(QByteArray, target);
        _server->handler = [](const FixtureRequest &) { return json("[]"); };
        const auto out = fetch(model, platform, install);
        QVERIFY2(out->error.isEmpty(), qPrintable(out->error));
        QCOMPARE(_server->requests.size(), 1);
        QCOMPARE(_server->requests[0].method, QByteArray("GET"));
        QCOMPARE(_server->requests[0].target, target);
    }

    void parsesEntriesInOrder()
    {
        _server->handler = [](const FixtureRequest &) { return json(twoEntries); };
        const auto out = fetch(u"S19"_s, u"xil"_s, u"nand"_s);
        QVERIFY2(out->error.isEmpty(), qPrintable(out->error));
        const QList<KorvelUpdate> updates = *out->value;
        QCOMPARE(updates.size(), 2);
        QCOMPARE(updates[0], (KorvelUpdate { u"latest"_s, u"2.1"_s, u"Fix"_s, u"https://files.example/a.tar"_s }));
        QCOMPARE(updates[1].label, u"Old"_s); // same channel twice: both kept, in order
    }

    void decodesByCharset_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("label"); // empty: the call fails with a decode error

        const QByteArray utf8 = entryWithLabel("\xc3\x84");
        const QByteArray latin1 = entryWithLabel("\xc4");
        QTest::newRow("utf-8 named") << QByteArray("application/json; charset=utf-8") << utf8 << u"Ä"_s;
        QTest::newRow("no charset is Latin-1") << QByteArray("application/json") << latin1 << u"Ä"_s;
        QTest::newRow("no content type is Latin-1") << QByteArray() << latin1 << u"Ä"_s;
        QTest::newRow("UTF-8 bytes read as Latin-1") << QByteArray("application/json") << utf8 << u"Ã\u0084"_s;
        QTest::newRow("invalid UTF-8") << QByteArray("application/json; charset=utf-8") << latin1 << QString();
    }

    void decodesByCharset()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, label);
        _server->handler = [&](const FixtureRequest &) { return json(body, contentType); };
        const auto out = fetch(u"S19"_s, u"xil"_s, u"nand"_s);
        if (label.isEmpty()) {
            QCOMPARE(out->errorKind, u"DecodeException"_s);
            return;
        }
        QVERIFY2(out->error.isEmpty(), qPrintable(out->error));
        QCOMPARE(out->value->value(0).label, label);
    }

    void failures_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text"); // contained in the failure text

        QTest::newRow("not JSON") << QByteArray("<html>") << u"DecodeException"_s << u"FormatException"_s;
        QTest::newRow("object, not array") << QByteArray(R"({"channel":"c"})") << u"BexaException"_s << u"array"_s;
        QTest::newRow("element not an object") << QByteArray(R"([1])") << u"BexaException"_s << u"object"_s;
        QTest::newRow("version is a number") << QByteArray(R"([{"channel":"c","version":"1","label":"l","url":"u"},
                             {"channel":"c","version":5,"label":"l","url":"u"}])")
                                             << u"BexaException"_s << u"\"version\" is a number"_s;
        QTest::newRow("label missing") << QByteArray(R"([{"channel":"c","version":"1","url":"u"}])")
                                       << u"BexaException"_s << u"\"label\" is missing"_s;
        QTest::newRow("url null") << QByteArray(R"([{"channel":"c","version":"1","label":"l","url":null}])")
                                  << u"BexaException"_s << u"\"url\" is null"_s;
    }

    void failures()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        _server->handler = [&](const FixtureRequest &) { return json(body); };
        const auto out = fetch(u"S19"_s, u"xil"_s, u"nand"_s);
        QVERIFY(!out->value);
        QCOMPARE(out->errorKind, kind);
        QVERIFY2(out->error.contains(text), qPrintable(out->error));
    }

    void statusOtherThan200_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("500") << 500;
        QTest::newRow("404") << 404;
        QTest::newRow("202") << 202;
    }

    void statusOtherThan200()
    {
        QFETCH(int, status);
        _server->handler = [&](const FixtureRequest &) {
            FixtureResponse response = json("[]");
            response.status = status;
            return response;
        };
        const auto out = fetch(u"M 7/2"_s, QString(), u"nand"_s);
        QCOMPARE(out->errorKind, u"BexaException"_s);
        QCOMPARE(out->error,
            u"Exception: [http://127.0.0.1:"_s + QString::number(_server->port())
                + u"/updater/btcdev.php?minerName=M+7%2F2&platform&installationType=nand] server returned "_s
                + QString::number(status));
    }

    void defaultPortIsNotWritten()
    {
        ServiceUrl::setBase(QUrl(u"https://updates.example:443/"_s));
        QCOMPARE(KorvelUpdateAPI::requestUrl(u"S19"_s, u"xil"_s, u"nand"_s).toString(QUrl::FullyEncoded),
            u"https://updates.example/updater/btcdev.php?minerName=S19&platform=xil&installationType=nand"_s);
    }

    void redirectsAreFollowedUpToFive_data()
    {
        QTest::addColumn<int>("hops");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("one") << 1 << true;
        QTest::newRow("five") << 5 << true;
        QTest::newRow("six") << 6 << false;
    }

    void redirectsAreFollowedUpToFive()
    {
        QFETCH(int, hops);
        QFETCH(bool, succeeds);
        _server->handler = [&](const FixtureRequest &request) {
            const int hop = _server->requests.size();
            if (hop <= hops) {
                FixtureResponse response;
                response.status = 302;
                response.headers.append({ "Location", "/updater/btcdev.php?hop=" + QByteArray::number(hop) });
                return response;
            }
            Q_UNUSED(request);
            return json(twoEntries);
        };
        const auto out = fetch(u"S19"_s, u"xil"_s, u"nand"_s);
        if (succeeds) {
            QVERIFY2(out->error.isEmpty(), qPrintable(out->error));
            QCOMPARE(out->value->size(), 2);
        } else {
            QCOMPARE(out->errorKind, u"BexaException"_s);
            QVERIFY2(out->error.endsWith(u"] server returned 302"_s), qPrintable(out->error));
            QVERIFY2(out->error.contains(u"minerName=S19"_s), qPrintable(out->error)); // the URL first asked
        }
    }

    void connectionRefused()
    {
        const QUrl base = _server->url(QString());
        _server.reset(); // nothing listens there now
        ServiceUrl::setBase(base);
        const auto out = fetch(u"S19"_s, u"xil"_s, u"nand"_s);
        QCOMPARE(out->errorKind, u"other"_s);
        QVERIFY(!out->error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestKorvelUpdateApi)
#include "test_korvel_update_api.moc"
