// The bexa-simulator executable: a 2,000-miner farm in a /16 of 127.x, its "ready" line,
// its counters over standard input, over HTTP and at SIGTERM, and its farm file.

#include "sim_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace
{

struct Ready {
    quint16 port = 0;
    QUrl service;
    int miners = 0;
};

// Waits for the "ready ..." line; fills `listed` with the lines before it.
std::optional<Ready> waitReady(QProcess &process, QList<QByteArray> *listed = nullptr, int timeoutMs = 30000)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (!process.canReadLine() && !process.waitForReadyRead(500)) {
            if (process.state() == QProcess::NotRunning)
                return std::nullopt;
            continue;
        }
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (!line.startsWith("ready ")) {
                if (listed)
                    listed->append(line);
                continue;
            }
            Ready ready;
            for (const QByteArray &field : line.split(' ')) {
                if (field.startsWith("port="))
                    ready.port = quint16(field.mid(5).toUInt());
                else if (field.startsWith("service="))
                    ready.service = QUrl(QString::fromUtf8(field.mid(8)));
                else if (field.startsWith("miners="))
                    ready.miners = field.mid(7).toInt();
            }
            return ready;
        }
    }
    return std::nullopt;
}

QJsonObject readJsonLine(QProcess &process)
{
    QElapsedTimer clock;
    clock.start();
    while (!process.canReadLine() && clock.elapsed() < 10000)
        process.waitForReadyRead(200);
    return QJsonDocument::fromJson(process.readLine()).object();
}

} // namespace

class TestSimulatorProcess : public QObject
{
    Q_OBJECT

private:
    QString _program;
    QNetworkAccessManager _nam;

private Q_SLOTS:
    void initTestCase()
    {
        _program = qEnvironmentVariable("BEXA_SIMULATOR");
        QVERIFY2(QFileInfo::exists(_program), "BEXA_SIMULATOR must name the simulator binary");
    }

    void largeFarmWithCounters()
    {
        QProcess sim;
        sim.start(_program,
            { u"--miners"_qs, u"2000"_qs, u"--in"_qs, u"127.78.0.0/16"_qs, u"--port"_qs, u"0"_qs, u"--service"_qs,
                u"127.0.0.1:0"_qs, u"--mix"_qs, u"normal:9,info500:1"_qs, u"--firmware-bytes"_qs, u"4096"_qs });
        const auto ready = waitReady(sim);
        QVERIFY2(ready, sim.readAllStandardError().constData());
        QCOMPARE(ready->miners, 2000);
        QVERIFY(ready->port > 0);
        QCOMPARE(ready->service.host(), u"127.0.0.1"_qs);

        // First and last address of the farm answer; the one after it does not.
        auto root = [&](const QString &host) {
            return simFetch(_nam, "GET", QUrl(u"http://%1:%2/"_qs.arg(host).arg(ready->port)), {}, {}, 5000);
        };
        QVERIFY(root(u"127.78.0.1"_qs).body.contains("QuillonOS"));
        QVERIFY(root(u"127.78.7.208"_qs).body.contains("QuillonOS")); // the 2,000th
        QCOMPARE(root(u"127.78.7.209"_qs).error, QNetworkReply::ConnectionRefusedError);

        const QUrl update = QUrl(QJsonDocument::fromJson(
            simFetch(_nam, "GET",
                QUrl(ready->service.toString()
                    + u"/updater/btcdev.php?minerName=S19&platform=xil&installationType=nand"_qs))
                .body)
                                     .array()
                                     .at(0)[u"url"_qs]
                                     .toString());
        QCOMPARE(simFetch(_nam, "GET", update).body.size(), 4096);

        const QJsonObject http
            = QJsonDocument::fromJson(simFetch(_nam, "GET", QUrl(ready->service.toString() + u"/_sim/stats"_qs)).body)
                  .object();
        QCOMPARE(http.value(u"miners"_qs).toInt(), 2000);
        QCOMPARE(http.value(u"downloads"_qs).toObject().value(update.path()).toInt(), 1);

        sim.write("stats\n");
        const QJsonObject stdinStats = readJsonLine(sim);
        QCOMPARE(stdinStats.value(u"downloads"_qs).toObject().value(update.path()).toInt(), 1);

        ::kill(pid_t(sim.processId()), SIGTERM);
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.exitCode(), 0);
        const QJsonObject last = QJsonDocument::fromJson(sim.readAllStandardOutput().trimmed()).object();
        QCOMPARE(last.value(u"miners"_qs).toInt(), 2000);
    }

    void farmFileAndEndOfInput()
    {
        QTemporaryDir dir;
        QFile farm(dir.filePath(u"farm.json"_qs));
        QVERIFY(farm.open(QIODevice::WriteOnly));
        farm.write(R"({"port": 0, "miners": [
            {"address": "127.79.0.1", "count": 2, "model": "S21", "fwVersion": "2.0.0"},
            {"address": "127.79.0.3", "behaviour": "info500"},
            {"address": "127.79.0.4", "behaviour": "refused"}],
          "firmwareFiles": {"/firmware/gone.bin": {"status": 403}, "/firmware/s21.bin": {"size": 1234}},
          "catalogue": [{"minerName": "S21", "platform": "xil", "installationType": "nand",
                         "updates": [{"channel": "latest", "version": "2.0.1", "label": "Fix",
                                      "url": "{service}/firmware/s21.bin"}]}]})");
        farm.close();

        QProcess sim;
        sim.start(_program, { u"--farm-file"_qs, farm.fileName(), u"--list"_qs, u"--service"_qs, u"127.0.0.1:0"_qs });
        QList<QByteArray> listed;
        const auto ready = waitReady(sim, &listed);
        QVERIFY2(ready, sim.readAllStandardError().constData());
        QCOMPARE(listed,
            (QList<QByteArray> { "miner 127.79.0.1 normal S21", "miner 127.79.0.2 normal S21",
                "miner 127.79.0.3 info500 S19", "miner 127.79.0.4 refused S19" }));
        const QJsonArray updates = QJsonDocument::fromJson(
            simFetch(_nam, "GET",
                QUrl(ready->service.toString()
                    + u"/updater/btcdev.php?minerName=S21&platform=xil&installationType=nand"_qs))
                .body)
                                       .array();
        const QUrl file(updates.at(0)[u"url"_qs].toString());
        QCOMPARE(file, QUrl(ready->service.toString() + u"/firmware/s21.bin"_qs));
        QCOMPARE(simFetch(_nam, "GET", file).body.size(), 1234);
        QCOMPARE(simFetch(_nam, "GET", QUrl(ready->service.toString() + u"/firmware/gone.bin"_qs)).status, 403);
        const auto info = [&](int last) {
            return simFetch(_nam, "GET", QUrl(u"http://127.79.0.%1:%2/api/v1/info"_qs.arg(last).arg(ready->port)));
        };
        QCOMPARE(QJsonDocument::fromJson(info(2).body)[u"fw_version"_qs].toString(), u"2.0.0"_qs);
        QCOMPARE(info(3).status, 500);
        QCOMPARE(info(4).error, QNetworkReply::ConnectionRefusedError);

        // A test that dies closes the pipe: the simulator must not outlive it.
        sim.closeWriteChannel();
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(sim.exitCode(), 0);
    }

    void badArguments()
    {
        QProcess sim;
        sim.start(_program, { u"--farm"_qs, u"192.168.1.2-192.168.1.9"_qs });
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(sim.exitCode(), 2);
        QVERIFY(sim.readAllStandardError().contains("127.0.0.0/8"));
        QVERIFY(sim.readAllStandardOutput().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestSimulatorProcess)
#include "test_simulator_process.moc"
