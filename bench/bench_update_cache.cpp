// Firmware download cache under load: large files from the simulator (a separate process on
// 127.0.0.1), fetched by many requests at once. Prints wall time, downloads seen by the
// service and this process's peak memory.
//
//   bench_update_cache [--mb N] [--requests N] [--files N] [--simulator PATH]
//
// Phase 1: `requests` fetches of one N MiB file at once (one download must serve them all).
// Phase 2: `files` different N MiB files at once (the cache runs at most 10 downloads).
// Phase 3: a new cache object on the same folder (a new run) checks the stored file of
// phase 1 against its digest before using it: wall time and the longest time the event loop
// was kept from a 1 ms timer meanwhile.

#include "korvel/korvel_update_cache.h"
#include "korvel/update_fetch.h"

#include "bench_support.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroNetworkReply>
#include <QCoroTask>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{

using BenchSupport::peakRssMb;

// Takes the URL by value, so setting the path leaves the caller's copy alone. The caller owns the
// reply that get returns, hence the unique_ptr. A body that is not JSON gives an empty object.
QCoro::Task<QJsonObject> simulatorStats(QNetworkAccessManager &nam, QUrl service)
{
    service.setPath(QStringLiteral("/_sim/stats"));
    std::unique_ptr<QNetworkReply> reply(co_await nam.get(QNetworkRequest(service)));
    co_return QJsonDocument::fromJson(reply->readAll()).object();
}

QCoro::Task<int> run(QUrl service, int mb, int requests, int files)
{
    QTemporaryDir dir;
    // Phase 3 builds its second cache from this same config, which is how it finds the file stored
    // in phase 1.
    KorvelUpdateCache::Config config;
    config.indexPath = dir.filePath(QStringLiteral("index.json"));
    config.storeDir = dir.filePath(QStringLiteral("store"));
    KorvelUpdateCache cache(config);
    QNetworkAccessManager nam;

    // Returns how many of the URLs failed. The closure and the list are used by reference across
    // suspensions, so both must outlive the returned task; the callers below await it at once.
    const auto fetchAll = [&](const QList<QUrl> &urls) -> QCoro::Task<int> {
        std::vector<QCoro::Task<CachedFile>> tasks;
        for (const QUrl &url : urls) {
            const KorvelUpdate update { QStringLiteral("latest"), QStringLiteral("1"), QStringLiteral("bench"),
                url.toString() };
            // A QCoro task starts running when it is called, so this loop sets all fetches going
            // before the first one is awaited. Awaiting here instead would run them one after
            // another.
            tasks.push_back(UpdateFetch::getUpdateAsFileInfo(update, {}, &cache));
        }
        int failures = 0;
        for (auto &task : tasks) {
            // A task keeps its exception until it is awaited, and the try is inside the loop, so
            // one failed fetch is counted and the rest are still collected.
            try {
                const CachedFile file = co_await task;
                // The size must match exactly, and a missing file has size 0 and counts as failed.
                // Widening to qint64 comes first because 2048 * 1024 * 1024 no longer fits in an
                // int.
                if (QFileInfo(file.path).size() != qint64(mb) * 1024 * 1024)
                    ++failures;
            } catch (const std::exception &e) {
                std::fprintf(stderr, "fetch failed: %s\n", e.what());
                ++failures;
            }
        }
        co_return failures;
    };

    QElapsedTimer clock;
    clock.start();
    QList<QUrl> same;
    for (int i = 0; i < requests; ++i) {
        QUrl url = service;
        url.setPath(QStringLiteral("/firmware/shared.bin"));
        same.append(url);
    }
    int failures = co_await fetchAll(same);
    // Read before the statistics request, so that request is not part of the measured time.
    const qint64 phase1 = clock.elapsed();
    const QJsonObject stats1 = co_await simulatorStats(nam, service);
    std::printf("phase 1: %d requests of one %d MiB file: %lld ms, failures %d, peak RSS %.1f MB\n", requests, mb,
        phase1, failures, peakRssMb());
    std::printf("         service stats: %s\n", QJsonDocument(stats1).toJson(QJsonDocument::Compact).constData());

    clock.restart();
    QList<QUrl> different;
    for (int i = 0; i < files; ++i) {
        QUrl url = service;
        // The number in the name makes each URL distinct: 12 files give f0.bin to f11.bin.
        url.setPath(QStringLiteral("/firmware/f%1.bin").arg(i));
        different.append(url);
    }
    failures += co_await fetchAll(different);
    const qint64 phase2 = clock.elapsed();
    const QJsonObject stats2 = co_await simulatorStats(nam, service);
    // Both the failures and the peak memory are running figures that include phase 1: 1 failure
    // there and 2 here print as 3.
    std::printf("phase 2: %d different %d MiB files: %lld ms, failures %d, peak RSS %.1f MB\n", files, mb, phase2,
        failures, peakRssMb());
    std::printf("         service stats: %s\n", QJsonDocument(stats2).toJson(QJsonDocument::Compact).constData());

    {
        KorvelUpdateCache nextRun(config);
        QElapsedTimer sinceTick;
        // Each tick restarts sinceTick and gets the time since the previous tick. Ticks at 1, 2
        // and 45 ms give gaps of 1, 1 and 43, so the longest pause is 43 ms.
        qint64 longestPause = 0;
        QTimer ticker;
        QObject::connect(
            &ticker, &QTimer::timeout, &ticker, [&] { longestPause = std::max(longestPause, sinceTick.restart()); });
        ticker.start(1);
        // Starting it after the ticker is early enough: no timeout is delivered until the
        // coroutine suspends and the event loop runs.
        sinceTick.start();
        clock.restart();
        // The same four values as in phase 1, so this asks for the file already stored.
        const KorvelUpdate update { QStringLiteral("latest"), QStringLiteral("1"), QStringLiteral("bench"),
            same.first().toString() };
        try {
            const CachedFile file = co_await UpdateFetch::getUpdateAsFileInfo(update, {}, &nextRun);
            // A correct file from any other source is a failure as well, since the time would then
            // not be that of checking the stored copy.
            if (file.source != CacheSource::Cache)
                ++failures;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "check failed: %s\n", e.what());
            ++failures;
        }
        ticker.stop();
        std::printf(
            "phase 3: check of the stored %d MiB file in a new run: %lld ms, longest event-loop pause %lld ms\n", mb,
            clock.elapsed(), longestPause);
    }
    // Only failed fetches decide the status. Times, memory and service statistics are printed for
    // the reader to judge.
    co_return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption mbOption(QStringLiteral("mb"), QStringLiteral("File size in MiB (default 256)."),
        QStringLiteral("n"), QStringLiteral("256"));
    const QCommandLineOption requestsOption(QStringLiteral("requests"),
        QStringLiteral("Fetches of the same file (default 10)."), QStringLiteral("n"), QStringLiteral("10"));
    const QCommandLineOption filesOption(QStringLiteral("files"), QStringLiteral("Different files (default 12)."),
        QStringLiteral("n"), QStringLiteral("12"));
    const QCommandLineOption simulatorOption(
        QStringLiteral("simulator"), QStringLiteral("bexa-simulator binary."), QStringLiteral("path"));
    parser.addOptions({ mbOption, requestsOption, filesOption, simulatorOption });
    parser.process(app);

    // The option wins over the environment variable, which wins over the program built beside the
    // benchmark.
    QString simulator = parser.value(simulatorOption);
    if (simulator.isEmpty())
        simulator = qEnvironmentVariable("BEXA_SIMULATOR");
    if (simulator.isEmpty())
        simulator = QCoreApplication::applicationDirPath() + QStringLiteral("/../tools/simulator/bexa-simulator");
    const int mb = parser.value(mbOption).toInt();

    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(simulator,
        { QStringLiteral("--service"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--firmware-mb"),
            QString::number(mb) });
    if (!sim.waitForStarted(5000)) {
        std::fprintf(stderr, "cannot start %s\n", qPrintable(simulator));
        return 2;
    }
    QByteArray ready;
    // No event loop runs yet, so this blocks. Output can arrive in pieces, which are joined until
    // a newline is seen. The 10 s limit applies to each wait, not to the whole loop.
    while (!ready.contains('\n') && sim.waitForReadyRead(10000))
        ready += sim.readAllStandardOutput();
    const qsizetype at = ready.indexOf("service=");
    if (at < 0) {
        std::fprintf(stderr, "simulator did not get ready: %s\n", ready.constData());
        return 2;
    }
    // Skips the 8 characters of "service=" and keeps the text up to the next space. trimmed
    // removes the newline when this is the last field of the line.
    const QUrl service(QString::fromUtf8(ready.mid(at + 8).split(' ').first().trimmed()));

    // Stays 2 unless run completes and reports its own result.
    int status = 2;
    auto task = run(service, mb, parser.value(requestsOption).toInt(), parser.value(filesOption).toInt());
    // The callback stores the result before it quits the loop, so status is set when exec returns.
    QCoro::connect(std::move(task), &app, [&status](int result) {
        status = result;
        QCoreApplication::quit();
    });
    app.exec();
    // The simulator must live until here, because run asks it for files and statistics throughout.
    sim.closeWriteChannel();
    sim.waitForFinished(5000);
    return status;
}
