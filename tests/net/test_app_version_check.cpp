/*
 * Checks the application's update check against a canned HTTP server: which prompt it returns,
 * which version it stores and what it writes to the event log. Each row of answers_data()
 * describes one server answer, and answers() runs the check twice against it, first as at program
 * start and then as from the drawer. The log and the service base address are shared by the whole
 * process, so the log is emptied before each test and the base is reset after it. Two further
 * tests cover a refused connection and the download address, which needs no server.
 */
#include "net/app_version_check.h"

#include "eventlog/event_log.h"
#include "net/service_url.h"
#include "support/canned_http_server.h"

#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QTest>

using AppVersionCheck::Prompt;
// Lets Prompt be stored in a QVariant, which the data columns and QFETCH rely on. It has to stand
// at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Prompt)

namespace
{

// The run's records as "info: text" / "error: text".
QStringList recordTexts()
{
    QStringList texts;
    for (const EventRecord &record : EventLog::instance().records()) {
        // Records that hold no message are skipped, so the expected lists count messages alone.
        if (const MessageRecord *m = record.message())
            texts << (m->isError ? u"error: "_qs : u"info: "_qs) + m->message;
    }
    return texts;
}

// Expected entries ending in "…" only fix the beginning of the record.
void compareRecords(const QStringList &actual, const QStringList &expected)
{
    // Equal sizes are established first because the loop indexes both lists. A failed comparison
    // leaves only this helper; the calling test goes on, though it is already marked as failed.
    QCOMPARE(actual.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        // The ellipsis is a single QString character, so chopped(1) removes just that: "info:
        // Response body: …" accepts any body after the colon and space.
        if (expected[i].endsWith(u'…'))
            QVERIFY2(actual[i].startsWith(expected[i].chopped(1)), qPrintable(actual[i]));
        else
            QCOMPARE(actual[i], expected[i]);
    }
}

AppVersionCheck::Result runCheck(bool fromDrawer)
{
    // The network manager lives until waitFor() has returned, which covers the whole request.
    // 0.0.25 is the running version that every row is measured against.
    QNetworkAccessManager nam;
    return QCoro::waitFor(AppVersionCheck::run(nam, u"0.0.25"_qs, fromDrawer, EventLog::instance()));
}

} // namespace

class TestAppVersionCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { EventLog::instance().clear(); }
    // Otherwise the next test could inherit the address of a server that no longer exists.
    void cleanup() { ServiceUrl::setBase({}); }

    void answers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("records");
        QTest::addColumn<QString>("latest"); // null: none stored
        QTest::addColumn<Prompt>("atStart");
        QTest::addColumn<Prompt>("fromDrawer");

        const QByteArray json = "application/json";
        const QString err = u"error: Error checking for updates: …"_qs;
        // Being up to date is silent at start and reported only when the user asked from the
        // drawer.
        QTest::newRow("same version") << 200 << json << QByteArray(R"({"version":"0.0.25"})")
                                      << QStringList { u"info: Response code: 200"_qs,
                                             u"info: Response body: {\"version\":\"0.0.25\"}"_qs }
                                      << u"0.0.25"_qs << Prompt::None << Prompt::NoUpdate;
        // An older version is offered as well: 0.0.24 differs from 0.0.25, and a difference is
        // enough. The extra member is ignored.
        QTest::newRow("older version") << 200 << json << QByteArray(R"({"version":"0.0.24","notes":1})")
                                       << QStringList { u"info: Response code: 200"_qs, u"info: Response body: …"_qs }
                                       << u"0.0.24"_qs << Prompt::UpdateAvailable << Prompt::UpdateAvailable;
        // The trailing space is neither trimmed nor overlooked, so the text counts as a different
        // version and is stored with its space.
        QTest::newRow("same number with a suffix")
            << 200 << json << QByteArray(R"({"version":"0.0.25 "})")
            << QStringList { u"info: Response code: 200"_qs, u"info: Response body: …"_qs } << u"0.0.25 "_qs
            << Prompt::UpdateAvailable << Prompt::UpdateAvailable;
        // An error status is recorded with its body as plain information. There is no error
        // record, and the user isn't prompted even from the drawer.
        QTest::newRow("404") << 404 << QByteArray("text/html") << QByteArray("<h1>Not Found</h1>")
                             << QStringList { u"info: Response code: 404"_qs,
                                    u"info: Response body: <h1>Not Found</h1>"_qs }
                             << QString() << Prompt::None << Prompt::None;
        // The status decides before the body does: a well-formed 0.0.30 isn't stored when it comes
        // with a 500.
        QTest::newRow("500 with a version")
            << 500 << json << QByteArray(R"({"version":"0.0.30"})")
            << QStringList { u"info: Response code: 500"_qs, u"info: Response body: …"_qs } << QString() << Prompt::None
            << Prompt::None;
        // A number isn't converted to text. The body is already in the log by then, so the error
        // follows as the third record.
        QTest::newRow("version is a number")
            << 200 << json << QByteArray(R"({"version":26})")
            << QStringList { u"info: Response code: 200"_qs, u"info: Response body: {\"version\":26}"_qs, err }
            << QString() << Prompt::None << Prompt::None;
        QTest::newRow("no version member") << 200 << json << QByteArray(R"({"v":"0.0.26"})")
                                           << QStringList { u"info: Response code: 200"_qs, u"info: …"_qs, err }
                                           << QString() << Prompt::None << Prompt::None;
        QTest::newRow("array") << 200 << json << QByteArray(R"(["0.0.26"])")
                               << QStringList { u"info: Response code: 200"_qs, u"info: …"_qs, err } << QString()
                               << Prompt::None << Prompt::None;
        QTest::newRow("not json") << 200 << QByteArray("text/html") << QByteArray("<html>0.0.26</html>")
                                  << QStringList { u"info: Response code: 200"_qs, u"info: …"_qs, err } << QString()
                                  << Prompt::None << Prompt::None;
        // Bytes invalid in the named charset fail before the body is recorded.
        QTest::newRow("broken utf-8") << 200 << QByteArray("application/json; charset=utf-8")
                                      << QByteArray("{\"version\":\"0.0.2\xff\"}")
                                      << QStringList { u"info: Response code: 200"_qs, err } << QString()
                                      << Prompt::None << Prompt::None;
        // Byte 0xE9 lies above 127 and is no ASCII character, so decoding fails and the body
        // record is missing. The next row sends the same byte with no charset named and succeeds.
        QTest::newRow("non-ascii under ascii")
            << 200 << QByteArray("application/json; charset=us-ascii") << QByteArray("{\"version\":\"0.0.2\xe9\"}")
            << QStringList { u"info: Response code: 200"_qs, err } << QString() << Prompt::None << Prompt::None;
        // No charset: ISO-8859-1, every byte valid.
        QTest::newRow("latin-1 by default")
            << 200 << QByteArray("application/json") << QByteArray("{\"version\":\"0.0.2\xe9\"}")
            << QStringList { u"info: Response code: 200"_qs, u"info: Response body: {\"version\":\"0.0.2é\"}"_qs }
            << u"0.0.2é"_qs << Prompt::UpdateAvailable << Prompt::UpdateAvailable;
        // The charset name is accepted in quotes, in capitals and without a space after the
        // semicolon.
        QTest::newRow("utf-8 named") << 200 << QByteArray("application/json;charset=\"UTF-8\"")
                                     << QByteArray("{\"version\":\"0.0.25\"}")
                                     << QStringList { u"info: Response code: 200"_qs, u"info: …"_qs } << u"0.0.25"_qs
                                     << Prompt::None << Prompt::NoUpdate;
    }
    void answers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, records);
        QFETCH(QString, latest);
        QFETCH(Prompt, atStart);
        QFETCH(Prompt, fromDrawer);

        CannedHttpServer server;
        server.respond(status, body, contentType);
        ServiceUrl::setBase(server.baseUrl());

        const auto start = runCheck(false);
        // Compared before the second check runs, since that one appends to the same log.
        compareRecords(recordTexts(), records);
        // Null, not empty, marks a version that must not have been stored.
        QCOMPARE(start.latestVersion.has_value(), !latest.isNull());
        if (start.latestVersion)
            QCOMPARE(*start.latestVersion, latest);
        QCOMPARE(start.prompt, atStart);
        QCOMPARE(runCheck(true).prompt, fromDrawer);
        QCOMPARE(server.requests().first(), QByteArray("GET /updater/version.php HTTP/1.1"));
    }

    void noServerGivesOneErrorRecord()
    {
        quint16 port = 0;
        {
            // The probe closes at the end of the block, before the check runs, so the connection
            // is refused rather than left waiting.
            QTcpServer probe; // a port that was free a moment ago and now refuses
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        ServiceUrl::setBase(QUrl(u"http://127.0.0.1:%1"_qs.arg(port)));
        const auto result = runCheck(true);
        // No response code is recorded, as there was no response; the error is the only entry.
        // Even a check from the drawer then gives no prompt.
        compareRecords(recordTexts(), { u"error: Error checking for updates: Connection refused"_qs });
        QVERIFY(!result.latestVersion);
        QCOMPARE(result.prompt, Prompt::None);
    }

    void downloadAddressFollowsTheServiceBase()
    {
        ServiceUrl::setBase(QUrl(u"http://127.0.0.1:8080"_qs));
        QCOMPARE(AppVersionCheck::downloadUrl(), QUrl(u"http://127.0.0.1:8080/files/tools/bexa_mac.zip"_qs));
    }
};

QTEST_GUILESS_MAIN(TestAppVersionCheck)
#include "test_app_version_check.moc"
