#include "http_fixture.h"
#include "task_outcome.h"

#include "eventlog/event_log.h"
#include "korvel/korvel_update_cache.h"
#include "korvel/update_fetch.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::Literals::StringLiterals;

namespace
{

QByteArray firmware(int size, char seed = 'a')
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char(seed + i % 23);
    return data;
}

QString sha256(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

KorvelUpdate updateFor(const QUrl &url)
{
    return KorvelUpdate { u"latest"_s, u"2.1"_s, u"Fix"_s, url.toString() };
}

QString lastInfo()
{
    const QList<EventRecord> records = EventLog::instance().records();
    for (auto it = records.crbegin(); it != records.crend(); ++it) {
        if (const MessageRecord *message = it->message())
            return message->message;
    }
    return {};
}

// Every event of one stream, until its end.
QCoro::Task<QList<CacheEvent>> collect(std::unique_ptr<CacheEventStream> stream)
{
    QList<CacheEvent> events;
    while (std::optional<CacheEvent> event = co_await stream->next())
        events.append(*event);
    co_return events;
}

// "progress", "Cache", "Online" or "error: <message>" per event.
QStringList describe(const QList<CacheEvent> &events)
{
    QStringList out;
    for (const CacheEvent &event : events) {
        if (std::holds_alternative<CacheProgress>(event))
            out.append(u"progress"_s);
        else if (const auto *file = std::get_if<CachedFile>(&event))
            out.append(cacheSourceName(file->source));
        else
            out.append(u"error: "_s + std::get<CacheError>(event).message);
    }
    return out;
}

template <typename T> bool waitDone(const std::shared_ptr<TaskOutcome<T>> &out, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!out->done && clock.elapsed() < timeoutMs)
        QTest::qWait(5);
    return out->done;
}

using Events = std::shared_ptr<TaskOutcome<QList<CacheEvent>>>;
using Bytes = std::shared_ptr<TaskOutcome<QByteArray>>;
using FileOutcome = std::shared_ptr<TaskOutcome<CachedFile>>;

} // namespace

class TestKorvelUpdateCache : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<HttpFixture> _server;
    std::unique_ptr<KorvelUpdateCache> _cache;

    KorvelUpdateCache::Config config() const
    {
        KorvelUpdateCache::Config c;
        c.indexPath = _dir->filePath(u"data/korvelupdatecache.json"_s);
        c.storeDir = _dir->filePath(u"cache/korvelupdatecache"_s);
        c.cleanupDelay = std::chrono::hours(1); // tests clean up explicitly unless they say otherwise
        return c;
    }

    void newCache(KorvelUpdateCache::Config c) { _cache = std::make_unique<KorvelUpdateCache>(std::move(c)); }

    QStringList storedFiles() const { return QDir(config().storeDir).entryList(QDir::Files | QDir::Hidden); }

    Events events(const QUrl &url, bool withProgress = true)
    {
        Events out = runTask(collect(_cache->fileEvents(url, withProgress)));
        waitDone(out);
        return out;
    }

    // One download of `url` through the cache, returning the bytes.
    Bytes fetchBytes(const QUrl &url, QList<double> *progress = nullptr)
    {
        Bytes out = runTask(UpdateFetch::getUpdateAsBytes(
            updateFor(url),
            [progress](double p) {
                if (progress)
                    progress->append(p);
            },
            _cache.get()));
        waitDone(out);
        return out;
    }

private Q_SLOTS:
    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        QVERIFY(_dir->isValid());
        _server = std::make_unique<HttpFixture>(12);
        newCache(config());
    }

    void cleanup()
    {
        _cache.reset();
        _server.reset();
        _dir.reset();
    }

    void downloadsOnceWithProgressThenServesFromCache()
    {
        const QByteArray body = firmware(1000);
        _server->handler = [&](const FixtureRequest &) {
            FixtureResponse r;
            r.body = body;
            r.chunkSize = 250;
            r.chunkDelayMs = 40;
            return r;
        };
        const QUrl url = _server->url(u"/fw/a.tar"_s);

        QList<double> progress;
        Bytes first = fetchBytes(url, &progress);
        QVERIFY2(first->error.isEmpty(), qPrintable(first->error));
        QCOMPARE(*first->value, body);
        QCOMPARE(progress, (QList<double> { 0.125, 0.25, 0.375, 0.5 }));
        // The specified record, then the digest of what every miner of the run receives.
        QCOMPARE(lastInfo(),
            u"Update latest/Fix-2.1@"_s + url.toString() + u" fetched from Online. SHA-256: "_s + sha256(body));

        progress.clear();
        Bytes second = fetchBytes(url, &progress);
        QCOMPARE(*second->value, body);
        QVERIFY(progress.isEmpty());
        QCOMPARE(lastInfo(),
            u"Update latest/Fix-2.1@"_s + url.toString() + u" fetched from Cache. SHA-256: "_s + sha256(body));
        QCOMPARE(_server->requests.size(), 1);
        QCOMPARE(_cache->entryCount(), 1);

        // The index and files outlive the cache object.
        newCache(config());
        QCOMPARE(describe(*events(url)->value), QStringList { u"Cache"_s });
        QCOMPARE(_server->requests.size(), 1);
    }

    void progressShare_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total"); // -1: none announced
        QTest::addColumn<double>("share"); // -1: ignored

        QTest::newRow("start") << qint64(0) << qint64(1000) << 0.0;
        QTest::newRow("quarter") << qint64(250) << qint64(1000) << 0.125;
        QTest::newRow("whole") << qint64(1000) << qint64(1000) << 0.5;
        QTest::newRow("past the announced length") << qint64(1001) << qint64(1000) << -1.0;
        QTest::newRow("no length") << qint64(10) << qint64(-1) << -1.0;
        QTest::newRow("empty file") << qint64(0) << qint64(0) << -1.0;
    }

    void progressShare()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(double, share);
        CacheProgress progress { received, total < 0 ? std::nullopt : std::optional<qint64>(total) };
        const std::optional<double> result = UpdateFetch::progressShare(progress);
        QCOMPARE(result.value_or(-1.0), share);
    }

    void withoutAnnouncedLengthNoProgress()
    {
        _server->handler = [](const FixtureRequest &) {
            FixtureResponse r;
            r.body = firmware(3000);
            r.chunked = true; // framed, but no length announced
            r.chunkSize = 1000;
            r.chunkDelayMs = 20;
            return r;
        };
        QList<double> progress;
        Bytes out = fetchBytes(_server->url(u"/fw/b"_s), &progress);
        QVERIFY2(out->error.isEmpty(), qPrintable(out->error));
        QCOMPARE(out->value->size(), 3000);
        QVERIFY(progress.isEmpty());
        // The stream itself still reports what arrived.
        Events raw = events(_server->url(u"/fw/other"_s));
        QVERIFY(describe(*raw->value).contains(u"progress"_s));
        const auto &p = std::get<CacheProgress>(raw->value->first());
        QVERIFY(!p.total);
    }

    void unstoredStatusFails_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("403") << 403;
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
        QTest::newRow("304 with nothing stored") << 304;
    }

    void unstoredStatusFails()
    {
        QFETCH(int, status);
        _server->handler = [&](const FixtureRequest &) {
            FixtureResponse r;
            r.status = status;
            r.body = "no";
            return r;
        };
        Bytes out = fetchBytes(_server->url(u"/fw/denied"_s));
        QVERIFY(!out->value);
        QVERIFY2(out->error.contains(u"Invalid statusCode: "_s + QString::number(status)), qPrintable(out->error));
        QCOMPARE(_cache->entryCount(), 0);
        QCOMPARE(storedFiles(), QStringList());
    }

    void status202IsStored()
    {
        _server->handler = [](const FixtureRequest &) {
            FixtureResponse r;
            r.status = 202;
            r.body = "accepted-body";
            return r;
        };
        Bytes out = fetchBytes(_server->url(u"/fw/accepted"_s));
        QCOMPARE(out->value.value_or(QByteArray()), QByteArray("accepted-body"));
        QCOMPARE(_cache->entryCount(), 1);
    }

    void shortBodyIsNeverCached()
    {
        _server->handler = [](const FixtureRequest &) {
            FixtureResponse r;
            r.body = firmware(100000);
            r.cutAfter = 40000;
            return r;
        };
        const QUrl url = _server->url(u"/fw/cut"_s);
        Bytes out = fetchBytes(url);
        QVERIFY(!out->value);
        QVERIFY(!out->error.isEmpty());
        QCOMPARE(_cache->entryCount(), 0);
        QCOMPARE(storedFiles(), QStringList()); // no partial file left behind either

        Bytes again = fetchBytes(url);
        QVERIFY(!again->value);
        QCOMPARE(_server->requests.size(), 2);
    }

    void refusedBodiesAreNeverStored_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("announceLength");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<qint64>("cutAfter");
        QTest::addColumn<qint64>("limit"); // of the download's size
        QTest::addColumn<QString>("refusal"); // in the failure text; empty: stored

        const QByteArray fw = firmware(20000);
        const QByteArray page = "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>"
                                "<body>The proxy could not reach the server.</body></html>\n";
        const QByteArray octets = "application/octet-stream";
        const qint64 big = qint64(1) << 31;
        QTest::newRow("whole body") << 200 << octets << fw << true << false << qint64(-1) << big << QString();
        // Ended by closing the connection: a cut cannot be told from the end.
        QTest::newRow("whole body without length or chunking")
            << 200 << octets << fw << false << false << qint64(-1) << big << u"neither a length nor chunked framing"_s;
        QTest::newRow("cut short without length or chunking")
            << 200 << octets << fw << false << false << qint64(5000) << big << u"neither a length nor chunked framing"_s;
        QTest::newRow("whole chunked body") << 200 << octets << fw << false << true << qint64(-1) << big << QString();
        QTest::newRow("text that is not HTML")
            << 200 << QByteArray("text/plain") << fw << true << false << qint64(-1) << big << QString();
        QTest::newRow("empty body") << 200 << octets << QByteArray() << true << false << qint64(-1) << big
                                    << u"is empty"_s;
        QTest::newRow("empty body without length")
            << 200 << octets << QByteArray() << false << false << qint64(-1) << big << u"is empty"_s;
        QTest::newRow("202 empty") << 202 << octets << QByteArray() << true << false << qint64(-1) << big
                                   << u"is empty"_s;
        QTest::newRow("shorter than announced")
            << 200 << octets << fw << true << false << qint64(7000) << big << u"ended after 7000 of 20000 bytes"_s;
        QTest::newRow("chunked, cut before the last chunk")
            << 200 << octets << fw << false << true << qint64(7000) << big << u"broke off after 7000 bytes"_s;
        QTest::newRow("proxy error page")
            << 200 << QByteArray("text/html; charset=utf-8") << page << true << false << qint64(-1) << big
            << u"is a web page (Content-Type: text/html; charset=utf-8)"_s;
        QTest::newRow("proxy error page without length")
            << 200 << QByteArray("TEXT/HTML") << page << false << false << qint64(-1) << big << u"is a web page"_s;
        QTest::newRow("HTML labelled as binary")
            << 200 << octets << page << false << false << qint64(-1) << big << u"is a web page"_s;
        QTest::newRow("page after a comment, labelled as binary")
            << 200 << octets << QByteArray("<!-- cache node 7 -->\n") + page << true << false << qint64(-1) << big
            << u"is a web page"_s;
        QTest::newRow("short page after a comment")
            << 200 << octets << QByteArray("<!-- x --><p>gone</p>") << true << false << qint64(-1) << big
            << u"is a web page"_s;
        QTest::newRow("XML error of a storage service")
            << 200 << octets
            << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AccessDenied</Code></Error>")
            << true << false << qint64(-1) << big << u"is a web page"_s;
        QTest::newRow("JSON error") << 200 << QByteArray("application/json")
                                    << QByteArray(R"({"error":"link expired","code":410})") << true << false
                                    << qint64(-1) << big << u"is a JSON answer"_s;
        QTest::newRow("JSON error labelled as binary, chunked")
            << 200 << octets << QByteArray(" [\"not found\"]\n") << false << true << qint64(-1) << big
            << u"is a JSON answer"_s;
        QTest::newRow("plain-text error") << 200 << octets << QByteArray("403 Forbidden: access denied\n") << true
                                          << false << qint64(-1) << big << u"is an error text"_s;
        QTest::newRow("announced above the limit")
            << 200 << octets << fw << true << false << qint64(-1) << qint64(10000)
            << u"announces 20000 bytes, more than the limit of 10000 bytes"_s;
        QTest::newRow("above the limit without length")
            << 200 << octets << fw << false << false << qint64(-1) << qint64(10000)
            << u"is larger than the limit of 10000 bytes"_s;
        QTest::newRow("exactly the limit")
            << 200 << octets << fw << true << false << qint64(-1) << qint64(20000) << QString();
    }

    void refusedBodiesAreNeverStored()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(bool, announceLength);
        QFETCH(bool, chunked);
        QFETCH(qint64, cutAfter);
        QFETCH(qint64, limit);
        QFETCH(QString, refusal);
        KorvelUpdateCache::Config c = config();
        c.maxDownloadBytes = limit;
        newCache(c);
        _server->handler = [&](const FixtureRequest &) {
            FixtureResponse r;
            r.status = status;
            r.headers.append({ "Content-Type", contentType });
            r.body = body;
            r.announceLength = announceLength;
            r.chunked = chunked;
            r.cutAfter = cutAfter;
            r.chunkSize = 4096;
            return r;
        };
        const QUrl url = _server->url(u"/fw/r.bin"_s);
        Bytes out = fetchBytes(url);
        if (refusal.isEmpty()) {
            QVERIFY2(out->error.isEmpty(), qPrintable(out->error));
            QCOMPARE(out->value->size(), body.size());
            QCOMPARE(_cache->entryCount(), 1);
            return;
        }
        QVERIFY(!out->value);
        QVERIFY2(out->error.contains(refusal, Qt::CaseInsensitive), qPrintable(out->error));
        QCOMPARE(_cache->entryCount(), 0);
        QCOMPARE(storedFiles(), QStringList());
        // Nothing was kept: the next update asks the server again.
        fetchBytes(url);
        QCOMPARE(_server->requests.size(), 2);
    }

    void changedStoredFileIsNoEntry_data()
    {
        QTest::addColumn<bool>("laterProcess"); // else the process that stored it
        QTest::newRow("changed before a later process uses it") << true;
        QTest::newRow("changed while this process runs") << false;
    }

    void changedStoredFileIsNoEntry()
    {
        QFETCH(bool, laterProcess);
        const QByteArray body = firmware(300000, 'a');
        _server->handler = [&](const FixtureRequest &) {
            FixtureResponse r;
            r.body = body;
            return r;
        };
        const QUrl url = _server->url(u"/fw/same-size.bin"_s);
        Events first = events(url);
        const QString path = std::get<CachedFile>(first->value->last()).path;
        QCOMPARE(std::get<CachedFile>(first->value->last()).sha256, sha256(body).toLatin1());
        QCOMPARE(describe(*events(url)->value), QStringList { u"Cache"_s });

        // Same size, same name, other content: only the digest tells.
        QTest::qWait(20); // a modification time of its own
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.seek(1000);
            file.write("XXXX");
        }
        if (laterProcess)
            newCache(config());
        const qsizetype errorsBefore = EventLog::instance().records().size();
        Events second = events(url);
        QCOMPARE(describe(*second->value), (QStringList { u"progress"_s, u"Online"_s }));
        QCOMPARE(_server->requests.size(), 2);
        QFile fresh(std::get<CachedFile>(second->value->last()).path);
        QVERIFY(fresh.open(QIODevice::ReadOnly));
        QCOMPARE(fresh.readAll(), body);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(storedFiles().size(), 1);
        bool recorded = false;
        const QList<EventRecord> records = EventLog::instance().records();
        for (qsizetype i = errorsBefore; i < records.size(); ++i) {
            if (const MessageRecord *message = records[i].message())
                recorded = recorded || message->message.contains(u"does not match its SHA-256 digest"_s);
        }
        QVERIFY(recorded);
    }

    void largeStoredFileIsCheckedWithoutFreezing()
    {
        const QByteArray body = firmware(16 * 1024 * 1024, 'c');
        _server->handler = [&](const FixtureRequest &) {
            FixtureResponse r;
            r.body = body;
            return r;
        };
        const QUrl url = _server->url(u"/fw/large.bin"_s);
        QCOMPARE(describe(*events(url, false)->value), QStringList { u"Online"_s });

        newCache(config()); // a new run: the stored file is checked before its first use
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start(5);
        Events out = runTask(collect(_cache->fileEvents(url)));
        QVERIFY(!out->done); // the check runs in pieces, on the event loop
        QVERIFY(waitDone(out, 60000));
        ticker.stop();
        QCOMPARE(describe(*out->value), QStringList { u"Cache"_s });
        QCOMPARE(std::get<CachedFile>(out->value->last()).sha256, sha256(body).toLatin1());
        QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
        QCOMPARE(_server->requests.size(), 1);
    }

    void indexValuesOutOfRangeAreNoEntry_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("kept");

        QTest::newRow("as written") << QString() << QJsonValue() << true;
        QTest::newRow("size negative") << u"size"_s << QJsonValue(-4) << false;
        QTest::newRow("size beyond 64 bits") << u"size"_s << QJsonValue(1e300) << false;
        QTest::newRow("size not whole") << u"size"_s << QJsonValue(4.5) << false;
        QTest::newRow("size a string") << u"size"_s << QJsonValue(u"4"_s) << false;
        QTest::newRow("valid-until beyond the calendar") << u"validTill"_s << QJsonValue(1e300) << false;
        QTest::newRow("valid-until negative") << u"validTill"_s << QJsonValue(-1e18) << false;
        QTest::newRow("last use missing") << u"touched"_s << QJsonValue(QJsonValue::Undefined) << false;
        QTest::newRow("last use far ahead is kept as now") << u"touched"_s << QJsonValue(1e13) << true;
        QTest::newRow("digest missing") << u"sha256"_s << QJsonValue(QJsonValue::Undefined) << false;
        QTest::newRow("digest too short") << u"sha256"_s << QJsonValue(u"abc"_s) << false;
        QTest::newRow("address not the web") << u"url"_s << QJsonValue(u"file:///etc/passwd"_s) << false;
    }

    void indexValuesOutOfRangeAreNoEntry()
    {
        QFETCH(QString, field);
        QFETCH(QJsonValue, value);
        QFETCH(bool, kept);
        _server->handler = [](const FixtureRequest &) {
            FixtureResponse r;
            r.body = "good";
            return r;
        };
        const QUrl url = _server->url(u"/fw/range"_s);
        events(url);
        _cache.reset();

        QFile index(config().indexPath);
        QVERIFY(index.open(QIODevice::ReadOnly));
        QJsonObject root = QJsonDocument::fromJson(index.readAll()).object();
        index.close();
        QJsonArray entries = root.value(u"entries"_s).toArray();
        QCOMPARE(entries.size(), 1);
        QJsonObject entry = entries.first().toObject();
        if (!field.isEmpty()) {
            if (value.isUndefined())
                entry.remove(field);
            else
                entry.insert(field, value);
        }
        entries[0] = entry;
        root.insert(u"entries"_s, entries);
        QVERIFY(index.open(QIODevice::WriteOnly | QIODevice::Truncate));
        index.write(QJsonDocument(root).toJson());
        index.close();

        newCache(config());
        QCOMPARE(_cache->entryCount(), qsizetype(kept));
        QCOMPARE(describe(*events(url)->value).last(), kept ? u"Cache"_s : u"Online"_s);
        QCOMPARE(_server->requests.size(), kept ? 1 : 2);
    }

    void twoCacheObjectsOnOneFolderLoseNothing()
    {
        _server->handler = [](const FixtureRequest &request) {
            FixtureResponse r;
            r.body = "firmware of " + request.target;
            r.chunkSize = 8;
            r.chunkDelayMs = 5;
            return r;
        };
        // Two users of one folder, each downloading at the same time as the other.
        KorvelUpdateCache other(config());
        QList<Events> outs;
        for (int i = 0; i < 6; ++i) {
            KorvelUpdateCache &cache = i % 2 ? other : *_cache;
            outs.append(runTask(collect(cache.fileEvents(_server->url(u"/fw/%1.bin"_s.arg(i), i)))));
        }
        for (const Events &out : outs) {
            QVERIFY(waitDone(out));
            QCOMPARE(describe(*out->value).last(), u"Online"_s);
        }
        QCOMPARE(_cache->entryCount(), 6);
        QCOMPARE(other.entryCount(), 6);
        QCOMPARE(storedFiles().size(), 6);

        // What one stored, the other serves without a download.
        for (int i = 0; i < 6; ++i) {
            KorvelUpdateCache &cache = i % 2 ? *_cache : other;
            Events out = runTask(collect(cache.fileEvents(_server->url(u"/fw/%1.bin"_s.arg(i), i))));
            QVERIFY(waitDone(out));
            QCOMPARE(describe(*out->value), QStringList { u"Cache"_s });
        }
        QCOMPARE(_server->requests.size(), 6);

        // An old file of the other's is named by the index on disk: the sweep keeps it.
        for (const QString &name : storedFiles()) {
            QFile file(QDir(config().storeDir).filePath(name));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addDays(-2), QFileDevice::FileModificationTime));
        }
        _cache->cleanUpNow();
        other.cleanUpNow();
        QCOMPARE(storedFiles().size(), 6);
        QCOMPARE(_cache->entryCount(), 6);

        // A removal by one is seen by the other, which does not write the entry back.
        other.removeFile(_server->url(u"/fw/0.bin"_s, 0));
        _cache->cleanUpNow();
        QCOMPARE(_cache->entryCount(), 5);
        QCOMPARE(storedFiles().size(), 5);
        Events again = runTask(collect(_cache->fileEvents(_server->url(u"/fw/0.bin"_s, 0))));
        QVERIFY(waitDone(again));
        QCOMPARE(describe(*again->value).last(), u"Online"_s);
        QCOMPARE(_server->requests.size(), 7);
    }

    void clearRemovesEveryFile()
    {
        _server->handler = [](const FixtureRequest &request) {
            FixtureResponse r;
            r.body = "fw " + request.target;
            return r;
        };
        for (int i = 0; i < 3; ++i)
            events(_server->url(u"/fw/c%1.bin"_s.arg(i)));
        // A file that no index names, left by a crash.
        {
            QFile orphan(QDir(config().storeDir).filePath(u"left-over.bin"_s));
            QVERIFY(orphan.open(QIODevice::WriteOnly));
            orphan.write("12345");
        }
        const qint64 stored = _cache->storedBytes();
        QVERIFY(stored > 5);
        KorvelUpdateCache other(config());
        const KorvelUpdateCache::ClearResult result = other.clear();
        QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
        QCOMPARE(result.files, 4);
        QCOMPARE(result.bytes, stored);
        QCOMPARE(storedFiles(), QStringList());
        QCOMPARE(_cache->storedBytes(), 0);
        QCOMPARE(_cache->entryCount(), 0);
        QCOMPARE(describe(*events(_server->url(u"/fw/c0.bin"_s))->value).last(), u"Online"_s);
    }

    void heldLockFailsTheClearWithAClearText()
    {
        QLockFile holder(config().indexPath + u".lock"_s);
        QDir().mkpath(QFileInfo(config().indexPath).absolutePath());
        QVERIFY(holder.tryLock(0));
        KorvelUpdateCache::Config c = config();
        c.lockWait = std::chrono::milliseconds(200);
        newCache(c);
        const KorvelUpdateCache::ClearResult result = _cache->clear();
        QVERIFY2(result.error.contains(u"locked by another process"_s), qPrintable(result.error));
        holder.unlock();
        QVERIFY(_cache->clear().error.isEmpty());
    }

    void stalledDownloadFails()
    {
        KorvelUpdateCache::Config c = config();
        c.inactivityTimeout = std::chrono::milliseconds(300);
        newCache(c);
        _server->handler = [](const FixtureRequest &) {
            FixtureResponse r;
            r.body = firmware(1000);
            r.hold = true; // never answers
            return r;
        };
        Bytes out = fetchBytes(_server->url(u"/fw/stalled"_s));
        QVERIFY2(out->error.contains(u"stalled"_s), qPrintable(out->error));
        QCOMPARE(_cache->runningDownloads(), 0);
        QCOMPARE(storedFiles(), QStringList());
    }

    void concurrentRequestsShareOneDownload()
    {
        const QByteArray body = firmware(4000);
        _server->handler = [&](const FixtureRequest &) {
            FixtureResponse r;
            r.body = body;
            r.chunkSize = 500;
            r.chunkDelayMs = 30;
            return r;
        };
        const QUrl url = _server->url(u"/fw/shared"_s);
        QList<QList<double>> progress(5);
        QList<Bytes> outs;
        for (int i = 0; i < 3; ++i)
            outs.append(runTask(UpdateFetch::getUpdateAsBytes(
                updateFor(url), [&progress, i](double p) { progress[i].append(p); }, _cache.get())));
        // Two more join late, after the download has moved; one listener leaves at once.
        QTRY_VERIFY_WITH_TIMEOUT(progress[0].size() >= 2, 5000);
        _cache->fileEvents(url).reset();
        for (int i = 3; i < 5; ++i)
            outs.append(runTask(UpdateFetch::getUpdateAsBytes(
                updateFor(url), [&progress, i](double p) { progress[i].append(p); }, _cache.get())));
        for (const Bytes &out : outs) {
            QVERIFY(waitDone(out));
            QCOMPARE(out->value.value_or(QByteArray()), body);
        }
        QCOMPARE(_server->requests.size(), 1);
        for (int i = 0; i < 5; ++i) {
            QVERIFY2(!progress[i].isEmpty() && progress[i].last() == 0.5, qPrintable(QString::number(i)));
            QVERIFY(std::is_sorted(progress[i].begin(), progress[i].end()));
        }
        // A late listener starts from the latest progress, not from zero.
        QVERIFY(progress[3].first() > 0.0625);
    }

    void staleEntryIsServedThenRefreshed_data()
    {
        QTest::addColumn<int>("refreshStatus");
        QTest::addColumn<QStringList>("sequence");
        QTest::addColumn<bool>("kept"); // an entry remains
        QTest::addColumn<bool>("newContent"); // the entry now holds the second body

        QTest::newRow("200 replaces") << 200 << QStringList { u"Cache"_s, u"Online"_s } << true << true;
        QTest::newRow("304 renews") << 304 << QStringList { u"Cache"_s, u"Online"_s } << true << false;
        QTest::newRow("500 keeps the stored file quietly") << 500 << QStringList { u"Cache"_s } << true << false;
        QTest::newRow("404 removes the entry")
            << 404 << QStringList { u"Cache"_s, u"error: Invalid statusCode: 404"_s } << false << false;
    }

    void staleEntryIsServedThenRefreshed()
    {
        QFETCH(int, refreshStatus);
        QFETCH(QStringList, sequence);
        QFETCH(bool, kept);
        QFETCH(bool, newContent);

        const QByteArray oldBody = firmware(5000, 'a');
        const QByteArray newBody = firmware(6000, 'b');
        _server->handler = [&](const FixtureRequest &) {
            FixtureResponse r;
            r.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-cache"))); // stale at once
            if (_server->requests.size() == 1) {
                r.body = oldBody;
            } else {
                r.status = refreshStatus;
                r.body = refreshStatus == 200 ? newBody : (refreshStatus == 304 ? QByteArray() : "x");
                r.chunkSize = 1000; // progress would show if the refresh were not quiet
                r.chunkDelayMs = 10;
                if (refreshStatus == 304)
                    r.headers = { { "Cache-Control", "max-age=600" } };
            }
            return r;
        };
        const QUrl url = _server->url(u"/fw/stale"_s);
        Events first = events(url, false);
        QCOMPARE(describe(*first->value), QStringList { u"Online"_s });
        const CachedFile firstFile = std::get<CachedFile>(first->value->last());

        Events second = events(url);
        QStringList seen = describe(*second->value);
        for (QString &s : seen) {
            if (s.startsWith(u"error: "_s))
                s = s.left(s.indexOf(u',')); // drop ", uri = ..."
        }
        QCOMPARE(seen, sequence);
        QCOMPARE(std::get<CachedFile>(second->value->first()).path, firstFile.path);
        QCOMPARE(_server->requests.size(), 2);
        QCOMPARE(_cache->entryCount(), qsizetype(kept));

        if (sequence.last() == u"Online") {
            const CachedFile fresh = std::get<CachedFile>(second->value->last());
            QFile file(fresh.path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), newContent ? newBody : oldBody);
            if (refreshStatus == 304) {
                QCOMPARE(fresh.path, firstFile.path);
                QVERIFY(fresh.validTill > QDateTime::currentDateTimeUtc().addSecs(500));
            } else {
                QVERIFY(!QFile::exists(firstFile.path)); // the replaced file is gone
            }
        }
        // What getUpdateAsFileInfo hands on: the newest file, or the error of a 404.
        if (kept)
            QCOMPARE(storedFiles().size(), 1);
        else
            QCOMPARE(storedFiles(), QStringList());
    }

    void validityFromCacheControl_data()
    {
        QTest::addColumn<QByteArray>("cacheControl");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("max-age") << QByteArray("max-age=60") << qint64(60);
        QTest::newRow("max-age among others") << QByteArray("public, max-age=3600") << qint64(3600);
        QTest::newRow("no-cache") << QByteArray("no-cache") << qint64(0);
        QTest::newRow("none") << QByteArray() << qint64(604800);
        QTest::newRow("max-age zero is not positive") << QByteArray("max-age=0") << qint64(604800);
    }

    void validityFromCacheControl()
    {
        QFETCH(QByteArray, cacheControl);
        QFETCH(qint64, seconds);
        _server->handler = [&](const FixtureRequest &) {
            FixtureResponse r;
            r.body = "fw";
            if (!cacheControl.isEmpty())
                r.headers.append(qMakePair(QByteArray("Cache-Control"), cacheControl));
            return r;
        };
        const QDateTime before = QDateTime::currentDateTimeUtc();
        Events out = events(_server->url(u"/fw/v"_s));
        const QDateTime validTill = std::get<CachedFile>(out->value->last()).validTill;
        QVERIFY(validTill >= before.addSecs(seconds));
        QVERIFY(validTill <= QDateTime::currentDateTimeUtc().addSecs(seconds));
    }

    void damagedIndexOrFilesCountAsNoEntry_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("index is not JSON") << u"garbage"_s;
        QTest::newRow("index has the wrong shape") << u"shape"_s;
        QTest::newRow("stored file missing") << u"missing"_s;
        QTest::newRow("stored file changed size") << u"size"_s;
        QTest::newRow("entry points outside the folder") << u"escape"_s;
    }

    void damagedIndexOrFilesCountAsNoEntry()
    {
        QFETCH(QString, damage);
        _server->handler = [](const FixtureRequest &) {
            FixtureResponse r;
            r.body = "good";
            return r;
        };
        const QUrl url = _server->url(u"/fw/d"_s);
        Events first = events(url);
        const QString stored = std::get<CachedFile>(first->value->last()).path;
        _cache.reset();

        const QString outside = _dir->filePath(u"outside.bin"_s);
        {
            QFile file(outside);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("good");
        }
        QFile index(config().indexPath);
        if (damage == u"garbage") {
            QVERIFY(index.open(QIODevice::WriteOnly));
            index.write("{\"entries\": [ not json");
        } else if (damage == u"shape") {
            QVERIFY(index.open(QIODevice::WriteOnly));
            index.write("[1, 2, 3]");
        } else if (damage == u"missing") {
            QVERIFY(QFile::remove(stored));
        } else if (damage == u"size") {
            QFile file(stored);
            QVERIFY(file.open(QIODevice::Append));
            file.write("-tampered");
        } else if (damage == u"escape") {
            QVERIFY(index.open(QIODevice::WriteOnly));
            const QJsonObject entry { { u"url"_s, url.toString() }, { u"file"_s, u"../../outside.bin"_s },
                { u"size"_s, 4 }, { u"validTill"_s, double(QDateTime::currentMSecsSinceEpoch() + 3600000) },
                { u"touched"_s, double(QDateTime::currentMSecsSinceEpoch()) } };
            index.write(QJsonDocument(QJsonObject { { u"entries"_s, QJsonArray { entry } } }).toJson());
        }
        index.close();

        newCache(config());
        Events second = events(url);
        QCOMPARE(describe(*second->value).last(), u"Online"_s);
        QCOMPARE(_server->requests.size(), 2);
        QVERIFY(QFile::exists(outside));
        QCOMPARE(_cache->entryCount(), 1);
    }

    void leastRecentlyUsedLeaveBeyondTwenty()
    {
        _server->handler = [](const FixtureRequest &request) {
            FixtureResponse r;
            r.body = request.target;
            return r;
        };
        QList<QString> paths;
        for (int i = 0; i < 22; ++i) {
            Events out = events(_server->url(u"/fw/%1"_s.arg(i)));
            paths.append(std::get<CachedFile>(out->value->last()).path);
            QTest::qWait(2); // distinct last-use times
        }
        // Using the oldest makes it the most recent.
        QCOMPARE(describe(*events(_server->url(u"/fw/0"_s))->value), QStringList { u"Cache"_s });
        QCOMPARE(_cache->entryCount(), 22);

        _cache->cleanUpNow();
        QCOMPARE(_cache->entryCount(), 20);
        QCOMPARE(storedFiles().size(), 20);
        QVERIFY(QFile::exists(paths[0]));
        QVERIFY(!QFile::exists(paths[1]));
        QVERIFY(!QFile::exists(paths[2]));
        QVERIFY(QFile::exists(paths[3]));
        QCOMPARE(describe(*events(_server->url(u"/fw/1"_s), false)->value), QStringList { u"Online"_s });
    }

    void unusedEntriesLeaveAfterTheStalePeriod()
    {
        KorvelUpdateCache::Config c = config();
        c.stalePeriod = std::chrono::seconds(1);
        c.cleanupDelay = std::chrono::milliseconds(100);
        newCache(c);
        _server->handler = [](const FixtureRequest &) {
            FixtureResponse r;
            r.body = "fw";
            r.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("max-age=3600")));
            return r;
        };
        Events out = events(_server->url(u"/fw/old"_s));
        const QString path = std::get<CachedFile>(out->value->last()).path;
        // The clean-up that follows the use keeps it: it was used just now.
        QTest::qWait(300);
        QCOMPARE(_cache->entryCount(), 1);
        QTest::qWait(1000);
        _cache->cleanUpNow();
        QCOMPARE(_cache->entryCount(), 0);
        QVERIFY(!QFile::exists(path));
    }

    void atMostTenDownloadsAtOnceInArrivalOrder()
    {
        _server->handler = [](const FixtureRequest &request) {
            FixtureResponse r;
            r.body = request.target;
            r.hold = true;
            return r;
        };
        QList<Events> outs;
        for (int i = 0; i < 12; ++i)
            outs.append(runTask(collect(_cache->fileEvents(_server->url(u"/fw/%1"_s.arg(i), i)))));
        QTRY_COMPARE_WITH_TIMEOUT(_server->requests.size(), 10, 5000);
        QCOMPARE(_cache->runningDownloads(), 10);
        QCOMPARE(_cache->waitingDownloads(), 2);
        QTest::qWait(200);
        QCOMPARE(_server->requests.size(), 10);

        _server->release(1);
        QTRY_COMPARE_WITH_TIMEOUT(_server->requests.size(), 11, 5000);
        QCOMPARE(_server->requests[10].port, _server->port(10)); // the first that waited
        _server->release(1);
        QTRY_COMPARE_WITH_TIMEOUT(_server->requests.size(), 12, 5000);
        QCOMPARE(_server->requests[11].port, _server->port(11));
        QTRY_COMPARE_WITH_TIMEOUT(_server->heldCount(), 10, 5000);
        _server->release();
        for (const Events &out : outs) {
            QVERIFY(waitDone(out));
            QCOMPARE(describe(*out->value).last(), u"Online"_s);
        }
        QCOMPARE(_server->peakInFlight, 10);
        QCOMPARE(_cache->runningDownloads(), 0);
    }

    void storedFilesArePrivate()
    {
        _server->handler = [](const FixtureRequest &) {
            FixtureResponse r;
            r.body = "secret-ish";
            return r;
        };
        Events out = events(_server->url(u"/fw/p.bin"_s));
        const QString path = std::get<CachedFile>(out->value->last()).path;
        QVERIFY(path.startsWith(config().storeDir + u'/'));
        QVERIFY(path.endsWith(u".bin"_s));
        const auto groupOrOthers = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
            | QFile::WriteOther | QFile::ExeOther;
        QVERIFY(!(QFile::permissions(config().storeDir) & groupOrOthers));
        QVERIFY(!(QFile::permissions(path) & groupOrOthers));
        QVERIFY(QFile::permissions(path) & QFile::ReadOwner);
        QVERIFY(QFile::exists(config().indexPath));

        _cache->removeFile(_server->url(u"/fw/p.bin"_s));
        QVERIFY(!QFile::exists(path));
        QCOMPARE(_cache->entryCount(), 0);
    }

    void onlyWebAddressesAreDownloaded()
    {
        Events out = events(QUrl::fromLocalFile(config().indexPath));
        QCOMPARE(out->value->size(), 1);
        QVERIFY(std::holds_alternative<CacheError>(out->value->first()));
        QCOMPARE(_server->requests.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestKorvelUpdateCache)
#include "test_korvel_update_cache.moc"
