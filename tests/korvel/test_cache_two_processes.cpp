// The firmware cache shared by two processes: this test holds the cache while bexa-cli, run as
// an operator runs it, downloads into the same folder, reads it and clears it.

#include "task_outcome.h"

#include "korvel/korvel_update_cache.h"

#include "miner_simulator.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

namespace
{

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

const char *const folders[] = { "HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME" };

QCoro::Task<QList<CacheEvent>> collect(std::unique_ptr<CacheEventStream> stream)
{
    QList<CacheEvent> events;
    while (std::optional<CacheEvent> event = co_await stream->next())
        events.append(*event);
    co_return events;
}

} // namespace

class TestCacheTwoProcesses : public QObject
{
    Q_OBJECT

    QTemporaryDir _home;
    std::unique_ptr<MinerSimulator> _sim;

    // bexa-cli with `args`, fed `input`, while this process's event loop keeps serving the
    // simulator and the cache's own downloads.
    Run run(const QStringList &args, const QByteArray &input = {})
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(u"BEXA_SERVICE_URL"_s);
        process.setProcessEnvironment(env);
        QSignalSpy finished(&process, &QProcess::finished);
        process.start(QStringLiteral(BEXA_CLI_PATH), args);
        if (!process.waitForStarted())
            qFatal("bexa-cli did not start");
        process.write(input);
        process.closeWriteChannel();
        if (!finished.wait(60000))
            qFatal("bexa-cli did not finish");
        return { process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError() };
    }

    QList<CacheEvent> fetch(KorvelUpdateCache &cache, const QUrl &url)
    {
        auto out = runTask(collect(cache.fileEvents(url, false)));
        QElapsedTimer clock;
        clock.start();
        while (!out->done && clock.elapsed() < 20000)
            QTest::qWait(5);
        return out->value.value_or(QList<CacheEvent> {});
    }

    static QString sourceOf(const QList<CacheEvent> &events)
    {
        if (events.isEmpty())
            return u"nothing"_s;
        if (const auto *file = std::get_if<CachedFile>(&events.last()))
            return cacheSourceName(file->source);
        return u"error: "_s + std::get<CacheError>(events.last()).message;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_home.isValid());
        QVERIFY(QFile::exists(QStringLiteral(BEXA_CLI_PATH)));
        // This process and the command find the cache where the application keeps it.
        for (const char *name : folders) {
            const QString path = _home.filePath(QString::fromLatin1(name));
            QVERIFY(QDir().mkpath(path));
            qputenv(name, path.toUtf8());
        }
        QCoreApplication::setOrganizationName(u"Korvel"_s);
        QCoreApplication::setOrganizationDomain(u"korvel.example"_s);
        QCoreApplication::setApplicationName(u"Bexa"_s);
    }

    void init()
    {
        _sim = std::make_unique<MinerSimulator>();
        _sim->setMinerPort(0);
        _sim->setDefaultFirmwareSize(512 * 1024);
        QVERIFY2(_sim->startService(), qPrintable(_sim->errorString()));
    }

    void cleanup() { _sim.reset(); }

    void commandAndApplicationShareTheCacheLosingNothing()
    {
        KorvelUpdateCache::Config config;
        config.cleanupDelay = std::chrono::hours(1); // swept below, when the test says
        KorvelUpdateCache cache(config);
        QVERIFY2(cache.indexPath().startsWith(_home.path()), qPrintable(cache.indexPath()));
        QVERIFY2(cache.storeDir().startsWith(_home.path()), qPrintable(cache.storeDir()));

        // This process stores one file and keeps a slow download running.
        const QUrl own = _sim->firmwareUrl(u"/firmware/own.bin"_s);
        QCOMPARE(sourceOf(fetch(cache, own)), u"Online"_s);
        SimFirmwareFile slowFile;
        slowFile.size = 256 * 1024;
        slowFile.bytesPerSecond = 128 * 1024;
        _sim->setFirmwareFile(u"/firmware/slow.bin"_s, slowFile);
        const QUrl slow = _sim->firmwareUrl(u"/firmware/slow.bin"_s);
        auto slowOut = runTask(collect(cache.fileEvents(slow, false)));

        // Meanwhile the command updates two miners, downloading their firmware into the folder.
        QCOMPARE(_sim->addFarm(QHostAddress(u"127.62.0.1"_s), 2), 2);
        const Run update
            = run({ u"update"_s, u"127.62.0.1"_s, u"127.62.0.2"_s, u"--password-stdin"_s, u"--service-url"_s,
                      _sim->serviceUrl().toString(), u"--miner-port"_s, QString::number(_sim->minerPort()) },
                "rudur\n");
        QVERIFY2(update.exitCode == 0, update.err.constData());
        QTRY_VERIFY_WITH_TIMEOUT(slowOut->done, 20000);
        QCOMPARE(sourceOf(*slowOut->value), u"Online"_s);

        // All three are in the index: neither process wrote over the other's entries.
        const QString theirs = u"/firmware/S19-xil-nand-2.1.0.bin"_s;
        QCOMPARE(_sim->downloadCount(theirs), 1);
        QCOMPARE(cache.entryCount(), 3);
        QCOMPARE(sourceOf(fetch(cache, _sim->firmwareUrl(theirs))), u"Cache"_s);
        QCOMPARE(_sim->downloadCount(theirs), 1);

        // Old files that the index on disk names survive this process's sweep.
        const QDir store(cache.storeDir());
        for (const QString &name : store.entryList(QDir::Files)) {
            QFile file(store.filePath(name));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime));
        }
        cache.cleanUpNow();
        QCOMPARE(store.entryList(QDir::Files).size(), 3);

        const Run info = run({ u"cache"_s, u"info"_s, u"--json"_s });
        QVERIFY2(info.exitCode == 0, info.err.constData());
        const QJsonObject shown = QJsonDocument::fromJson(info.out).object();
        QCOMPARE(shown.value(u"entries"_s).toInt(), 3);
        QCOMPARE(qint64(shown.value(u"bytes"_s).toDouble()), cache.storedBytes());

        // The command clears the cache while this process holds it; nothing comes back.
        const Run clear = run({ u"cache"_s, u"clear"_s });
        QVERIFY2(clear.exitCode == 0, clear.err.constData());
        QVERIFY2(clear.out.startsWith("Firmware cache cleared: 3 files, "), clear.out.constData());
        QCOMPARE(cache.entryCount(), 0);
        QCOMPARE(cache.storedBytes(), 0);
        QCOMPARE(sourceOf(fetch(cache, own)), u"Online"_s);
        QCOMPARE(_sim->downloadCount(u"/firmware/own.bin"_s), 2);
        QCOMPARE(cache.entryCount(), 1);
    }

    // A file handed out stays readable through the handle it came with while another process
    // replaces the entry with a new download and removes the old file.
    void handedFileStaysReadableWhenAnotherProcessReplacesIt()
    {
        KorvelUpdateCache cache(KorvelUpdateCache::Config {});
        const QString path = u"/firmware/S19-xil-nand-2.1.0.bin"_s;
        SimFirmwareFile file;
        file.size = 300 * 1024;
        file.cacheControl = "no-cache"; // stale at once: the command downloads it again
        _sim->setFirmwareFile(path, file);

        const QList<CacheEvent> events = fetch(cache, _sim->firmwareUrl(path));
        QCOMPARE(sourceOf(events), u"Online"_s);
        const CachedFile handed = std::get<CachedFile>(events.last());
        QVERIFY(handed.file && handed.file->isOpen());

        QCOMPARE(_sim->addFarm(QHostAddress(u"127.62.1.1"_s), 1), 1);
        const Run update = run({ u"update"_s, u"127.62.1.1"_s, u"--service-url"_s, _sim->serviceUrl().toString(),
            u"--miner-port"_s, QString::number(_sim->minerPort()) });
        QVERIFY2(update.exitCode == 0, update.err.constData());
        QCOMPARE(_sim->downloadCount(path), 2);
        QVERIFY(!QFile::exists(handed.path)); // replaced, and the old file removed

        QVERIFY(handed.file->seek(0));
        const QByteArray content = handed.file->readAll();
        QCOMPARE(content.size(), file.size);
        QCOMPARE(MinerSimulator::checksum(content), MinerSimulator::firmwareChecksum(file.size));
    }

    void badArguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no action") << QStringList { u"cache"_s };
        QTest::newRow("unknown action") << QStringList { u"cache"_s, u"purge"_s };
        QTest::newRow("unknown option") << QStringList { u"cache"_s, u"clear"_s, u"--force"_s };
    }

    void badArguments()
    {
        QFETCH(QStringList, args);
        const Run result = run(args);
        QCOMPARE(result.exitCode, 2);
        QVERIFY(result.err.startsWith("bexa-cli cache: "));
    }
};

QTEST_GUILESS_MAIN(TestCacheTwoProcesses)
#include "test_cache_two_processes.moc"
