// The simulator answers as a QuillonOS farm and as the maker's service: probe, info, catalogue,
// unlock and multipart upload, firmware downloads, counters. In-process, on 127.61.0.0/16.

#include "farm_options.h"
#include "miner_simulator.h"
#include "sim_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTest>
#include <QTimeZone>

namespace
{

const QByteArray kBoundary = "BexaFormBoundary123abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXY";

QByteArray formBody(const QByteArray &boundary, const QByteArray &keepSettings, const QByteArray &file)
{
    return "--" + boundary + "\r\n" + "content-disposition: form-data; name=\"keep_settings\"\r\n\r\n" + keepSettings
        + "\r\n--" + boundary + "\r\n" + "content-type: application/octet-stream\r\n"
        + "content-disposition: form-data; name=\"file\"\r\n\r\n" + file + "\r\n--" + boundary + "--\r\n";
}

QJsonObject jsonObject(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

} // namespace

class TestSimulator : public QObject
{
    Q_OBJECT

private:
    MinerSimulator *_sim = nullptr;
    QNetworkAccessManager _nam;
    quint32 _next = QHostAddress(u"127.61.0.1"_qs).toIPv4Address();

    QHostAddress addMiner(SimBehaviour behaviour, const std::function<void(SimMiner &)> &tweak = {})
    {
        SimMiner miner;
        miner.address = QHostAddress(_next++);
        miner.behaviour = behaviour;
        if (tweak)
            tweak(miner);
        if (!_sim->addMiner(miner))
            qFatal("addMiner: %s", qPrintable(_sim->errorString()));
        return miner.address;
    }

    QUrl url(const QHostAddress &address, const QString &path) const
    {
        return QUrl(u"http://%1:%2%3"_qs.arg(address.toString()).arg(_sim->minerPort()).arg(path));
    }

    QUrl service(const QString &pathAndQuery) const { return QUrl(_sim->serviceUrl().toString() + pathAndQuery); }

    QByteArray unlock(const QHostAddress &address)
    {
        const SimReply reply = simFetch(_nam, "POST", url(address, u"/api/v1/unlock"_qs), R"({"pw":"rudur"})",
            { { "Content-Type", "application/json; charset=utf-8" } });
        return jsonObject(reply.body).value(u"token"_qs).toString().toLatin1();
    }

    SimReply upload(const QHostAddress &address, const QByteArray &token, const QByteArray &body,
        const QByteArray &boundary = kBoundary)
    {
        return simFetch(_nam, "POST", url(address, u"/api/v1/firmware/update"_qs), body,
            { { "Authorization", "Bearer " + token },
                { "Content-Type", "multipart/form-data; boundary=" + boundary } });
    }

private Q_SLOTS:
    void initTestCase()
    {
        MinerSimulator::raiseFileLimit();
        _sim = new MinerSimulator(this);
        _sim->setMinerPort(0);
        QVERIFY2(_sim->startService(), qPrintable(_sim->errorString()));
    }

    void rootPage_data()
    {
        QTest::addColumn<SimBehaviour>("behaviour");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("namesQuillon");
        QTest::addColumn<QByteArray>("contentType");
        QTest::newRow("normal") << SimBehaviour::Normal << 200 << true << QByteArray("text/html; charset=utf-8");
        QTest::newRow("other page") << SimBehaviour::OtherPage << 200 << false
                                    << QByteArray("text/html; charset=utf-8");
        QTest::newRow("404 naming it") << SimBehaviour::NotFoundNamed << 404 << true
                                       << QByteArray("text/html; charset=utf-8");
        QTest::newRow("latin-1") << SimBehaviour::RootLatin1 << 200 << true << QByteArray("text/html");
        QTest::newRow("bad utf-8") << SimBehaviour::RootBadUtf8 << 200 << true
                                   << QByteArray("text/html; charset=utf-8");
        QTest::newRow("info 500 keeps its page")
            << SimBehaviour::Info500 << 200 << true << QByteArray("text/html; charset=utf-8");
    }

    void rootPage()
    {
        QFETCH(SimBehaviour, behaviour);
        QFETCH(int, status);
        QFETCH(bool, namesQuillon);
        QFETCH(QByteArray, contentType);
        const QHostAddress host = addMiner(behaviour);
        const SimReply reply = simFetch(_nam, "GET", url(host, u"/"_qs));
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.contentType, contentType);
        QCOMPARE(reply.body.contains("QuillonOS"), namesQuillon);
        if (behaviour == SimBehaviour::OtherPage)
            QVERIFY(reply.body.toLower().contains("quillonos"));
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8.decode(reply.body);
        QCOMPARE(utf8.hasError(), behaviour == SimBehaviour::RootBadUtf8 || behaviour == SimBehaviour::RootLatin1);

        const QList<SimRequest> seen = _sim->requests(host);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].method, QByteArray("GET"));
        QCOMPARE(seen[0].path, QByteArray("/"));
        QVERIFY(seen[0].header("host").startsWith(host.toString().toLatin1()));
    }

    void hostsThatDoNotAnswer()
    {
        const QHostAddress refused = addMiner(SimBehaviour::Refused);
        const QHostAddress silent = addMiner(SimBehaviour::Silent);
        const QHostAddress slow = addMiner(SimBehaviour::Slow, [](SimMiner &m) { m.delayMs = 400; });

        QCOMPARE(simFetch(_nam, "GET", url(refused, u"/"_qs)).error, QNetworkReply::ConnectionRefusedError);

        const SimReply quiet = simFetch(_nam, "GET", url(silent, u"/"_qs), {}, {}, 800);
        QCOMPARE(quiet.error, QNetworkReply::TimeoutError);
        QCOMPARE(_sim->requests(silent).size(), 1); // it did read the request

        const SimReply late = simFetch(_nam, "GET", url(slow, u"/api/v1/info"_qs));
        QCOMPARE(late.status, 200);
        QVERIFY2(late.elapsedMs >= 380, qPrintable(QString::number(late.elapsedMs)));
        QVERIFY(late.body.contains("\"system\""));

        // A miner can stop answering (and start again) while the test runs.
        SimMiner back = _sim->miner(refused);
        back.behaviour = SimBehaviour::Normal;
        QVERIFY(_sim->setMiner(back));
        QCOMPARE(simFetch(_nam, "GET", url(refused, u"/"_qs)).status, 200);
        back.behaviour = SimBehaviour::Refused;
        QVERIFY(_sim->setMiner(back));
        QCOMPARE(simFetch(_nam, "GET", url(refused, u"/"_qs)).error, QNetworkReply::ConnectionRefusedError);
    }

    void info_data()
    {
        QTest::addColumn<SimBehaviour>("behaviour");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("check"); // "key=value" on the decoded object, or "-" for none
        QTest::newRow("normal") << SimBehaviour::Normal << 200 << QByteArray("application/json; charset=utf-8")
                                << u"hostname=rig-test"_qs;
        QTest::newRow("500") << SimBehaviour::Info500 << 500 << QByteArray("application/json") << u"-"_qs;
        QTest::newRow("no system") << SimBehaviour::InfoNoSystem << 200 << QByteArray("application/json")
                                   << u"system=<absent>"_qs;
        QTest::newRow("wrong types") << SimBehaviour::InfoWrongTypes << 200 << QByteArray("application/json")
                                     << u"model=<number>"_qs;
        QTest::newRow("utf-8") << SimBehaviour::InfoUtf8 << 200 << QByteArray("application/json; charset=utf-8")
                               << u"hostname=rig-Ä-ж"_qs;
        QTest::newRow("latin-1") << SimBehaviour::InfoLatin1 << 200 << QByteArray("application/json")
                                 << u"latin1=rig-Ä"_qs;
        QTest::newRow("bad utf-8") << SimBehaviour::InfoBadUtf8 << 200 << QByteArray("application/json; charset=utf-8")
                                   << u"invalid"_qs;
    }

    void info()
    {
        QFETCH(SimBehaviour, behaviour);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, check);
        const QHostAddress host = addMiner(behaviour, [](SimMiner &m) {
            m.model = u"S19 Pro"_qs;
            m.hostname = u"rig-test"_qs;
            m.buildName = QString(); // left out of the JSON
        });
        const SimReply reply = simFetch(_nam, "GET", url(host, u"/api/v1/info"_qs));
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.contentType, contentType);
        const QJsonObject info = jsonObject(reply.body);
        if (check == u"hostname=rig-test") {
            QCOMPARE(info.value(u"model"_qs).toString(), u"S19 Pro"_qs);
            QCOMPARE(info.value(u"platform"_qs).toString(), u"xil"_qs);
            QCOMPARE(info.value(u"install_type"_qs).toString(), u"nand"_qs);
            QCOMPARE(info.value(u"fw_version"_qs).toString(), u"1.0.0"_qs);
            QVERIFY(!info.contains(u"build_name"_qs));
            QCOMPARE(info[u"system"_qs][u"network_status"_qs][u"hostname"_qs].toString(), u"rig-test"_qs);
        } else if (check == u"system=<absent>") {
            QCOMPARE(info.keys(), QStringList { u"model"_qs });
        } else if (check == u"model=<number>") {
            QVERIFY(info.value(u"model"_qs).isDouble());
            QVERIFY(info.contains(u"system"_qs));
        } else if (check == u"hostname=rig-Ä-ж") {
            QCOMPARE(info[u"system"_qs][u"network_status"_qs][u"hostname"_qs].toString(), u"rig-Ä-ж"_qs);
        } else if (check == u"latin1=rig-Ä") {
            QVERIFY(reply.body.contains("rig-\xC4\""));
            QCOMPARE(QString::fromLatin1(reply.body).contains(u"rig-Ä"_qs), true);
        } else if (check == u"invalid") {
            QStringDecoder utf8(QStringDecoder::Utf8);
            const QString text = utf8.decode(reply.body);
            QVERIFY(utf8.hasError());
        }
    }

    void catalogueAndVersion()
    {
        // The client's own encoding: space as "+", "/" as %2F, an empty value as the bare name.
        const SimReply reply = simFetch(
            _nam, "GET", service(u"/updater/btcdev.php?minerName=M+7%2F2&platform&installationType=nand"_qs));
        QCOMPARE(reply.status, 200);
        const QJsonArray updates = QJsonDocument::fromJson(reply.body).array();
        QCOMPARE(updates, _sim->defaultCatalogue(u"M 7/2"_qs, QString(), u"nand"_qs));
        QCOMPARE(updates.size(), 2);
        QCOMPARE(updates[0][u"channel"_qs].toString(), u"latest"_qs);
        const QUrl file(updates[0][u"url"_qs].toString());
        QCOMPARE(file.host(), _sim->serviceUrl().host());
        QCOMPARE(file.port(), _sim->serviceUrl().port());
        QCOMPARE(simFetch(_nam, "GET", file).status, 200); // the url leads to a real file
        QCOMPARE(
            _sim->serviceRequests().constFirst().query, QByteArray("minerName=M+7%2F2&platform&installationType=nand"));

        const QJsonArray fixed { QJsonObject { { u"channel"_qs, u"beta"_qs }, { u"version"_qs, 5 } } };
        _sim->setCatalogue(u"S19"_qs, u"xil"_qs, u"nand"_qs, fixed);
        SimResponse failure;
        failure.status = 500;
        failure.body = "oops";
        _sim->setCatalogueResponse(u"S21"_qs, u"xil"_qs, u"nand"_qs, failure);
        const QString query = u"/updater/btcdev.php?minerName=%1&platform=xil&installationType=nand"_qs;
        QCOMPARE(QJsonDocument::fromJson(simFetch(_nam, "GET", service(query.arg(u"S19"_qs))).body).array(), fixed);
        QCOMPARE(simFetch(_nam, "GET", service(query.arg(u"S21"_qs))).status, 500);
        _sim->setCatalogueResponseForAll(failure);
        QCOMPARE(simFetch(_nam, "GET", service(query.arg(u"S19"_qs))).status, 500);
        _sim->clearCatalogueResponses();
        QCOMPARE(simFetch(_nam, "GET", service(query.arg(u"S21"_qs))).status, 200);

        QCOMPARE(
            simFetch(_nam, "GET", service(u"/updater/version.php"_qs)).body, QByteArray(R"({"version":"0.0.25"})"));
        _sim->setVersion(u"0.0.26"_qs);
        QCOMPARE(
            jsonObject(simFetch(_nam, "GET", service(u"/updater/version.php"_qs)).body).value(u"version"_qs).toString(),
            u"0.0.26"_qs);
        QCOMPARE(simFetch(_nam, "GET", service(u"/nothing"_qs)).status, 404);
    }

    void unlock_data()
    {
        QTest::addColumn<SimBehaviour>("behaviour");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("token");
        QTest::newRow("right password") << SimBehaviour::Normal << QByteArray(R"({"pw":"rudur"})") << 200 << true;
        QTest::newRow("wrong password") << SimBehaviour::Normal << QByteArray(R"({"pw":"nope"})") << 403 << false;
        QTest::newRow("always 403") << SimBehaviour::WrongPassword << QByteArray(R"({"pw":"rudur"})") << 403 << false;
        QTest::newRow("no token") << SimBehaviour::UnlockNoToken << QByteArray(R"({"pw":"rudur"})") << 200 << false;
        QTest::newRow("not json") << SimBehaviour::Normal << QByteArray("pw=rudur") << 400 << false;
    }

    void unlock()
    {
        QFETCH(SimBehaviour, behaviour);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(bool, token);
        const QHostAddress host = addMiner(behaviour);
        const SimReply reply = simFetch(_nam, "POST", url(host, u"/api/v1/unlock"_qs), body,
            { { "Content-Type", "application/json; charset=utf-8" } });
        QCOMPARE(reply.status, status);
        QCOMPARE(jsonObject(reply.body).value(u"token"_qs).isString(), token);
        if (behaviour == SimBehaviour::UnlockNoToken)
            QCOMPARE(reply.body, QByteArray(R"({"ok":true})"));
        QCOMPARE(_sim->unlockCount(host), 1);
        QCOMPARE(_sim->requests(host).constLast().body, body);
    }

    void uploadIsParsedByteForByte()
    {
        const QHostAddress host = addMiner(SimBehaviour::Normal);
        const QByteArray token = unlock(host);
        QVERIFY(!token.isEmpty());
        const QByteArray firmware = MinerSimulator::firmwareBytes(5000) + "\r\n--almost";
        const QByteArray body = formBody(kBoundary, "false", firmware);
        QSignalSpy finished(_sim, &MinerSimulator::uploadFinished);

        const SimReply reply = upload(host, token, body);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.body, QByteArray(R"({"after":3})"));
        QCOMPARE(finished.size(), 1);

        const SimUpload seen = _sim->lastUpload(host);
        QCOMPARE(seen.body, body);
        QCOMPARE(seen.bodySize, body.size());
        QCOMPARE(seen.contentLength, body.size());
        QCOMPARE(seen.boundary, kBoundary);
        QCOMPARE(seen.authorization, "Bearer " + token);
        QVERIFY(seen.error.isEmpty());
        QCOMPARE(seen.status, 200);
        QCOMPARE(seen.parts.size(), 2);
        QCOMPARE(seen.parts[0].name, QByteArray("keep_settings"));
        QCOMPARE(seen.parts[0].data, QByteArray("false"));
        QCOMPARE(seen.parts[1].name, QByteArray("file"));
        QVERIFY(seen.parts[1].filename.isNull());
        const SimHeaders fileHeaders { { "content-type", "application/octet-stream" },
            { "content-disposition", "form-data; name=\"file\"" } };
        QCOMPARE(seen.parts[1].headers, fileHeaders);
        QCOMPARE(seen.parts[1].data, firmware);
        QCOMPARE(seen.parts[1].checksum, MinerSimulator::checksum(firmware));
        QCOMPARE(_sim->uploadCount(host), 1);
        QCOMPARE(_sim->uploadsInProgress(), 0);

        // Larger than what is kept: only counted, sized and summed.
        const qint64 big = 3 * 1024 * 1024 + 17;
        QCOMPARE(upload(host, token, formBody(kBoundary, "true", MinerSimulator::firmwareBytes(big))).status, 200);
        const SimUpload large = _sim->lastUpload(host);
        QVERIFY(large.body.isEmpty());
        QCOMPARE(large.parts[1].size, big);
        QCOMPARE(large.parts[1].data.size(), 1024 * 1024);
        QCOMPARE(large.parts[1].checksum, MinerSimulator::firmwareChecksum(big));
    }

    void uploadRefusals()
    {
        const QHostAddress host = addMiner(SimBehaviour::Normal);
        const QByteArray token = unlock(host);
        const QByteArray body = formBody(kBoundary, "true", "abc");
        QCOMPARE(upload(host, "not-a-token", body).status, 401);
        QCOMPARE(upload(host, token, body.chopped(8)).status, 400); // no closing delimiter
        QCOMPARE(upload(host, token, body, "another-boundary").status, 400); // boundary never seen
        QVERIFY(!_sim->lastUpload(host).error.isEmpty());
        QCOMPARE(upload(host, token, body).status, 200);
        _sim->invalidateTokens(host);
        QCOMPARE(upload(host, token, body).status, 401);
    }

    void uploadAnswers_data()
    {
        QTest::addColumn<SimBehaviour>("behaviour");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("500") << SimBehaviour::Upload500 << 500 << QByteArray(R"({"error":"flash failed"})");
        QTest::newRow("after 2") << SimBehaviour::UploadAfter2 << 200 << QByteArray(R"({"after":2})");
        QTest::newRow("after 3.0") << SimBehaviour::UploadAfterFloat << 200 << QByteArray(R"({"after":3.0})");
        QTest::newRow("after \"3\"") << SimBehaviour::UploadAfterString << 200 << QByteArray(R"({"after":"3"})");
    }

    void uploadAnswers()
    {
        QFETCH(SimBehaviour, behaviour);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        const QHostAddress host = addMiner(behaviour);
        const SimReply reply = upload(host, unlock(host), formBody(kBoundary, "true", "firmware"));
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.body, answer);
        QCOMPARE(_sim->lastUpload(host).parts.size(), 2);
    }

    void peakUploadsCountOverlap()
    {
        _sim->resetCounters();
        QList<QHostAddress> hosts;
        for (int i = 0; i < 3; ++i)
            hosts.append(addMiner(SimBehaviour::Normal, [](SimMiner &m) { m.uploadDelayMs = 500; }));
        QList<QNetworkReply *> replies;
        for (const QHostAddress &host : hosts) {
            QNetworkRequest request(url(host, u"/api/v1/firmware/update"_qs));
            request.setRawHeader("Authorization", "Bearer " + unlock(host));
            request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + kBoundary);
            replies.append(_nam.post(request, formBody(kBoundary, "true", MinerSimulator::firmwareBytes(200000))));
        }
        QTRY_COMPARE(_sim->uploadsInProgress(), 3);
        QTRY_VERIFY(std::all_of(replies.cbegin(), replies.cend(), [](QNetworkReply *r) { return r->isFinished(); }));
        for (QNetworkReply *reply : replies) {
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
            reply->deleteLater();
        }
        QCOMPARE(_sim->uploadsInProgress(), 0);
        QCOMPARE(_sim->peakUploads(), 3);
        const QJsonObject stats = _sim->stats();
        QCOMPARE(stats.value(u"peakUploads"_qs).toInt(), 3);
        QCOMPARE(stats.value(u"uploadsCompleted"_qs).toInt(), 3);
        QCOMPARE(stats.value(u"unlocks"_qs).toObject().value(hosts[0].toString()).toInt(), 1);
    }

    void firmwareDownload()
    {
        SimFirmwareFile file;
        file.size = 5 * 1024 * 1024 + 3;
        file.cacheControl = "max-age=60";
        file.etag = "\"v1\"";
        file.lastModified = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), QTimeZone::utc());
        _sim->setFirmwareFile(u"/firmware/a.bin"_qs, file);
        QSignalSpy finished(_sim, &MinerSimulator::downloadFinished);

        const SimReply whole = simFetch(_nam, "GET", service(u"/firmware/a.bin"_qs));
        QCOMPARE(whole.status, 200);
        QCOMPARE(whole.body.size(), file.size);
        QCOMPARE(MinerSimulator::checksum(whole.body), MinerSimulator::firmwareChecksum(file.size));
        QCOMPARE(whole.header("Content-Length"), QByteArray::number(file.size));
        QCOMPARE(whole.header("Cache-Control"), QByteArray("max-age=60"));
        QCOMPARE(whole.header("Last-Modified"), QByteArray("Fri, 02 Jan 2026 03:04:05 GMT"));
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished[0][1].toLongLong(), file.size);

        QCOMPARE(
            simFetch(_nam, "GET", service(u"/firmware/a.bin"_qs), {}, { { "If-None-Match", "\"v1\"" } }).status, 304);
        QCOMPARE(
            simFetch(_nam, "GET", service(u"/firmware/a.bin"_qs), {}, { { "If-None-Match", "\"v0\"" } }).status, 200);
        QCOMPARE(simFetch(_nam, "GET", service(u"/firmware/a.bin"_qs), {},
                     { { "If-Modified-Since", "Fri, 02 Jan 2026 03:04:05 GMT" } })
                     .status,
            304);
        QCOMPARE(simFetch(_nam, "GET", service(u"/firmware/a.bin"_qs), {},
                     { { "If-Modified-Since", "Thu, 01 Jan 2026 00:00:00 GMT" } })
                     .status,
            200);
        QCOMPARE(_sim->downloadCount(u"/firmware/a.bin"_qs), 5);

        // Paths not set one by one are generated at the default size.
        _sim->setDefaultFirmwareSize(1000);
        QCOMPARE(simFetch(_nam, "GET", service(u"/firmware/other.bin"_qs)).body, MinerSimulator::firmwareBytes(1000));
        QCOMPARE(_sim->stats().value(u"downloads"_qs).toObject().value(u"/firmware/other.bin"_qs).toInt(), 1);
    }

    void firmwareFailures_data()
    {
        QTest::addColumn<int>("fileStatus");
        QTest::addColumn<qint64>("truncateAfter");
        QTest::addColumn<bool>("announceLength");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("networkError");
        QTest::addColumn<qint64>("received");
        QTest::newRow("403") << 403 << qint64(-1) << true << 403 << true << qint64(-1);
        QTest::newRow("404") << 404 << qint64(-1) << true << 404 << true << qint64(-1);
        QTest::newRow("truncated") << 200 << qint64(70000) << true << 200 << true << qint64(70000);
        QTest::newRow("no length") << 200 << qint64(-1) << false << 200 << false << qint64(300000);
    }

    void firmwareFailures()
    {
        QFETCH(int, fileStatus);
        QFETCH(qint64, truncateAfter);
        QFETCH(bool, announceLength);
        QFETCH(int, status);
        QFETCH(bool, networkError);
        QFETCH(qint64, received);
        SimFirmwareFile file;
        file.size = 300000;
        file.status = fileStatus;
        file.truncateAfter = truncateAfter;
        file.announceLength = announceLength;
        const QString path
            = u"/firmware/%1.bin"_qs.arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
        _sim->setFirmwareFile(path, file);
        const SimReply reply = simFetch(_nam, "GET", service(path));
        QCOMPARE(reply.status, status);
        // A connection closed before the announced length is an error for the client, but Qt's
        // client, when loaded, sometimes ends such a reply quietly: then the short body says it.
        if (networkError)
            QVERIFY(reply.error != QNetworkReply::NoError || (status == 200 && reply.body.size() < file.size));
        else
            QCOMPARE(reply.error, QNetworkReply::NoError);
        if (received >= 0) {
            QCOMPARE(reply.body.size(), received);
            QCOMPARE(reply.body, MinerSimulator::firmwareBytes(received));
        }
        QVERIFY(announceLength || reply.header("Content-Length").isNull());
    }

    void endlessBodyNeverEnds()
    {
        const QHostAddress host = addMiner(SimBehaviour::EndlessBody);
        QNetworkReply *reply = _nam.get(QNetworkRequest(url(host, u"/"_qs)));
        QByteArray head;
        qint64 total = 0;
        connect(reply, &QNetworkReply::readyRead, this, [&] {
            const QByteArray chunk = reply->readAll();
            if (head.size() < 4096)
                head += chunk.left(4096);
            total += chunk.size();
            if (total > 3 * 1024 * 1024)
                reply->abort();
        });
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 20000);
        QVERIFY(total > 3 * 1024 * 1024);
        QVERIFY(head.contains("QuillonOS"));
        QVERIFY(reply->header(QNetworkRequest::ContentLengthHeader).isNull());
        reply->deleteLater();
    }

    void chunkedBodiesAndKeepAlive()
    {
        const QHostAddress host = addMiner(SimBehaviour::Normal);
        // The server runs on this thread: wait through the event loop, never block it.
        QTcpSocket socket;
        QByteArray all;
        connect(&socket, &QTcpSocket::readyRead, this, [&] { all += socket.readAll(); });
        socket.connectToHost(host, _sim->minerPort());
        socket.write("POST /api/v1/unlock HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\n{\"pw\"\r\n9;ext=1\r\n:\"rudur\"}\r\n0\r\n\r\n"
                     "GET /api/v1/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(all.count("HTTP/1.1 200 OK"), 2);
        QVERIFY(all.contains("\"token\":"));
        QVERIFY(all.contains("\"network_status\""));
        QCOMPARE(_sim->requests(host).constFirst().body, QByteArray(R"({"pw":"rudur"})"));
    }

    void listensOnlyOnLoopback()
    {
        MinerSimulator other;
        other.setMinerPort(0);
        SimMiner miner;
        miner.address = QHostAddress(u"10.0.0.1"_qs);
        QVERIFY(!other.addMiner(miner));
        QVERIFY(other.errorString().contains(u"127.0.0.0/8"_qs));
        miner.address = QHostAddress(u"::1"_qs);
        QVERIFY(!other.addMiner(miner));
        QVERIFY(!other.startService(QHostAddress::Any, 0));
        QVERIFY(!other.startService(QHostAddress(u"192.168.1.2"_qs), 0));
    }

    void farmOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error"); // part of the message, or empty when accepted
        QTest::newRow("range") << QStringList { u"--farm"_qs, u"127.20.0.1-127.20.0.40"_qs } << QString();
        QTest::newRow("network") << QStringList { u"--miners"_qs, u"2000"_qs, u"--in"_qs, u"127.20.0.0/16"_qs }
                                 << QString();
        QTest::newRow("private range") << QStringList { u"--farm"_qs, u"192.168.1.2-192.168.1.254"_qs }
                                       << u"127.0.0.0/8"_qs;
        QTest::newRow("private network") << QStringList { u"--miners"_qs, u"5"_qs, u"--in"_qs, u"10.0.0.0/16"_qs }
                                         << u"127.0.0.0/8"_qs;
        QTest::newRow("any address service")
            << QStringList { u"--service"_qs, u"0.0.0.0:8080"_qs } << u"127.0.0.0/8"_qs;
        QTest::newRow("too many") << QStringList { u"--miners"_qs, u"300"_qs, u"--in"_qs, u"127.20.0.0/24"_qs }
                                  << u"--miners"_qs;
        QTest::newRow("backwards") << QStringList { u"--farm"_qs, u"127.20.0.9-127.20.0.1"_qs } << u"upward"_qs;
        QTest::newRow("unknown behaviour")
            << QStringList { u"--farm"_qs, u"127.20.0.1"_qs, u"--mix"_qs, u"normal:3,flaky:1"_qs } << u"flaky"_qs;
        QTest::newRow("nothing") << QStringList { u"--port"_qs, u"8080"_qs } << u"nothing to simulate"_qs;
    }

    void farmOptions()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        QString message;
        bool help = false;
        const auto options = FarmOptions::parse(QStringList { u"bexa-simulator"_qs } + arguments, &message, &help);
        QCOMPARE(options.has_value(), error.isEmpty());
        if (!error.isEmpty()) {
            QVERIFY2(message.contains(error), qPrintable(message));
            return;
        }
        for (const SimMiner &miner : options->miners)
            QCOMPARE(miner.address.toIPv4Address() >> 24, 127u);
        QCOMPARE(options->miners.constFirst().address, QHostAddress(u"127.20.0.1"_qs));
    }

    void mixIsSpreadByWeight()
    {
        QString error;
        const auto weights = parseMix(u"normal:36,info500:1,wrongpassword:1,upload500:1,silent"_qs, &error);
        QVERIFY2(weights, qPrintable(error));
        const QList<SimBehaviour> farm = spreadMix(*weights, 40);
        QCOMPARE(farm.size(), 40);
        QCOMPARE(farm.count(SimBehaviour::Normal), 36);
        for (SimBehaviour failing :
            { SimBehaviour::Info500, SimBehaviour::WrongPassword, SimBehaviour::Upload500, SimBehaviour::Silent })
            QCOMPARE(farm.count(failing), 1);
        // Spread, not gathered at one end.
        QCOMPARE(spreadMix({ { SimBehaviour::Normal, 3 }, { SimBehaviour::Silent, 1 } }, 8),
            (QList<SimBehaviour> { SimBehaviour::Normal, SimBehaviour::Normal, SimBehaviour::Silent,
                SimBehaviour::Normal, SimBehaviour::Normal, SimBehaviour::Normal, SimBehaviour::Silent,
                SimBehaviour::Normal }));
    }
};

QTEST_GUILESS_MAIN(TestSimulator)
#include "test_simulator.moc"
