// Probes and descriptions against peers that misbehave in every way a device on a farm
// network can: each ends with a verdict, within its limits, and the event loop keeps
// running throughout (a 50 ms timer never stops firing).

#include "eventlog/event_log.h"
#include "miner/miner.h"
#include "miner/miner_quillonos.h"
#include "support/hostile_peer.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <QCoroTask>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace
{

// The last two values pose as a proper miner on the probe and misbehave only when asked for their
// description. The others play one script for every request. The test data carries the values as
// int, so no metatype is needed.
enum class Peer {
    EndlessInterim,
    FewInterim,
    EndlessTrailers,
    HeaderFlood,
    EndlessHeaderLine,
    LongStatusLine,
    ChunkSizeOverflow,
    LengthBeforeChunked,
    BareLf,
    Drip,
    ResetMidBody,
    NotHttp,
    Binary,
    OtherPage,
    HugeDescription,
    EndlessDescription,
};

// 37 bytes, or 25 in hexadecimal, a size that the chunked answers below depend on. Several peers
// that must not pass as miners send it too, so finding the text is not enough for a verdict.
const QByteArray minerPage = "<html><title>QuillonOS</title></html>";

QByteArray repeated(const QByteArray &piece, int times)
{
    QByteArray all;
    all.reserve(piece.size() * times);
    for (int i = 0; i < times; ++i)
        all += piece;
    return all;
}

// The piece must not be empty, as its size is a divisor. Short pieces are gathered into blocks of
// up to 16 KiB: the 25-byte interim answer goes out 655 at a time. The loop ends only when send()
// reports failure.
void sendForever(HostilePeer::Connection &connection, const QByteArray &piece)
{
    const QByteArray block = repeated(piece, std::max(1, 16384 / int(piece.size())));
    while (connection.send(block)) { }
}

HostilePeer::Script scriptFor(Peer peer)
{
    // The peer is captured by value because the script runs after this function has returned.
    return [peer](HostilePeer::Connection &c) {
        // Holds no blank line, so each case can add headers of its own and decide whether the
        // header block ever ends.
        const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
        const bool description = c.path().endsWith("/api/v1/info");
        // Only the two description peers are served the page here, and only for requests other
        // than the description. For the remaining peers a description request falls through to the
        // switch and gets the same script as the probe.
        if (description || peer == Peer::HugeDescription || peer == Peer::EndlessDescription) {
            if (!description) {
                c.send(ok + "Content-Length: " + QByteArray::number(minerPage.size()) + "\r\n\r\n" + minerPage);
                return;
            }
        }
        switch (peer) {
        case Peer::EndlessInterim:
            sendForever(c, "HTTP/1.1 100 Continue\r\n\r\n");
            return;
        case Peer::FewInterim:
            c.send(repeated("HTTP/1.1 100 Continue\r\n\r\n", 3) + ok
                + "Content-Length: " + QByteArray::number(minerPage.size()) + "\r\n\r\n" + minerPage);
            return;
        case Peer::EndlessTrailers:
            // The page arrives whole and the last chunk is announced, but the blank line after the
            // trailers never comes. The answer therefore stays unfinished, and a complete body
            // alone doesn't make a miner.
            c.send(ok + "Transfer-Encoding: chunked\r\n\r\n" + QByteArray::number(minerPage.size(), 16) + "\r\n"
                + minerPage + "\r\n0\r\n");
            sendForever(c, "X-Trailer: again\r\n");
            return;
        case Peer::HeaderFlood:
            c.send(ok);
            sendForever(c, "X-Flood: " + QByteArray(100, 'f') + "\r\n");
            return;
        case Peer::EndlessHeaderLine:
            // A single line without an end: a limit that counts header lines would never see a
            // second one.
            c.send(ok + "X-Long: ");
            sendForever(c, QByteArray(1024, 'l'));
            return;
        case Peer::LongStatusLine:
            c.send("HTTP/1.1 200 " + QByteArray(200 * 1024, 'O') + "K\r\nContent-Length: "
                + QByteArray::number(minerPage.size()) + "\r\n\r\n" + minerPage);
            return;
        case Peer::ChunkSizeOverflow:
            // The size has 17 hexadecimal digits and equals 2^64 + 37. A parser that wrapped at 64
            // bits would read 37, exactly the page's length, and report a miner.
            c.send(ok + "Transfer-Encoding: chunked\r\n\r\n10000000000000025\r\n" + minerPage + "\r\n0\r\n\r\n");
            return;
        case Peer::LengthBeforeChunked:
            // Chunked coding overrides the length. A reader that believed the 3 would stop after
            // "25" and a carriage return and never see the page.
            c.send(ok + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                + QByteArray::number(minerPage.size(), 16) + "\r\n" + minerPage + "\r\n0\r\n\r\n");
            return;
        case Peer::BareLf:
            c.send("HTTP/1.1 200 OK\nContent-Type: text/html\nContent-Length: " + QByteArray::number(minerPage.size())
                + "\n\n" + minerPage);
            return;
        case Peer::Drip:
            // 100 bytes at one per half second take 50 s, far beyond the 20 s the test allows.
            // Since data keeps coming, a limit on silence alone wouldn't end this; one on the
            // whole exchange must.
            c.send(ok + "Content-Length: 100\r\n\r\n");
            for (char byte : repeated("QuillonOS ", 10)) {
                if (!c.pause(500ms) || !c.send(QByteArray(1, byte)))
                    return;
            }
            return;
        case Peer::ResetMidBody:
            // 1000 bytes are announced and 37 sent. The pause lets the page arrive before the
            // reset, so the verdict has to come from the broken exchange and not from the text.
            c.send(ok + "Content-Length: 1000\r\n\r\n" + minerPage);
            c.pause(100ms);
            c.resetOnClose();
            return;
        case Peer::NotHttp:
            c.send("SSH-2.0-OpenSSH_9.2\r\nQuillonOS\r\n\r\n");
            return;
        case Peer::Binary: {
            QByteArray noise(4096, '\0');
            // Calculated rather than random, so every run sends the same bytes.
            for (int i = 0; i < noise.size(); ++i)
                noise[i] = char((i * 7919) & 0xff);
            c.send(noise + minerPage);
            return;
        }
        case Peer::OtherPage:
            // The length matches the body, so this is a complete and correct answer: it earns "not
            // a miner", where broken ones give "no answer".
            c.send(ok + "Content-Length: 23\r\n\r\n<html>It works!</html>\n");
            return;
        case Peer::HugeDescription: {
            // The announced length is already far over the limit of 1048576 bytes. Sending stops
            // as soon as the client hangs up, so the full 50 MiB need not cross the connection.
            const qint64 size = 50 * 1024 * 1024;
            c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(size)
                + "\r\n\r\n{\"model\":\"");
            const QByteArray block(65536, 'x');
            for (qint64 sent = 0; sent < size && c.send(block); sent += block.size()) { }
            return;
        }
        case Peer::EndlessDescription:
            // Without a total length the limit can only take hold by counting what arrives. Each
            // chunk adds 16 opening brackets, and the JSON never closes.
            c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
            sendForever(c, "10\r\n[[[[[[[[[[[[[[[[\r\n");
            return;
        }
    };
}

// Counts the turns of a 50 ms timer and the longest pause between two of them.
class LoopWatch final
{
public:
    LoopWatch()
    {
        _clock.start();
        // The timer itself is the context object, so the handler can't outlive it. Each turn
        // measures the gap since the one before; the first measures from the start of the clock.
        QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] {
            const qint64 now = _clock.elapsed();
            _longestGap = std::max(_longestGap, now - _last);
            _last = now;
            ++_ticks;
        });
        _timer.start(50);
    }

    int ticks() const { return _ticks; }
    // The pause still open counts too. With the last turn at 1000 ms and a call at 3600 ms the
    // result is at least 2600, even though no later turn has measured it.
    qint64 longestGap() const { return std::max(_longestGap, _clock.elapsed() - _last); }
    qint64 elapsed() const { return _clock.elapsed(); }

private:
    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _last = 0;
    qint64 _longestGap = 0;
    int _ticks = 0;
};

QString verdictOf(const Miner::ProbeResult &result)
{
    switch (result.outcome) {
    case Miner::ProbeOutcome::Miner:
        return u"miner"_s;
    case Miner::ProbeOutcome::NotMiner:
        return u"not a miner"_s;
    case Miner::ProbeOutcome::NoAnswer:
        return u"no answer"_s;
    case Miner::ProbeOutcome::ScanError:
        // No row expects this verdict; its text appears in the comparison if a probe ends this
        // way.
        return u"scan error: "_s + result.error;
    }
    return {};
}

QStringList errorMessages()
{
    QStringList messages;
    for (const EventRecord &record : EventLog::instance().records()) {
        if (const MessageRecord *message = record.message(); message && message->isError)
            messages.append(message->message);
    }
    return messages;
}

} // namespace

class TestHostilePeers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { EventLog::instance().clear(); }

    // The verdict: "miner", "not a miner", "no answer" for a probe; for a description,
    // the refresh's failure after "Failed to refresh Miner <uri>: ".
    void peers_data()
    {
        QTest::addColumn<int>("peer");
        QTest::addColumn<QString>("verdict");
        const QString tooLarge = u"Answer larger than 1048576 bytes"_s;
        QTest::newRow("endless interim answers") << int(Peer::EndlessInterim) << u"no answer"_s;
        QTest::newRow("three interim answers, then the page") << int(Peer::FewInterim) << u"miner"_s;
        QTest::newRow("endless trailers") << int(Peer::EndlessTrailers) << u"no answer"_s;
        QTest::newRow("header flood") << int(Peer::HeaderFlood) << u"no answer"_s;
        QTest::newRow("endless header line") << int(Peer::EndlessHeaderLine) << u"no answer"_s;
        QTest::newRow("status line of 200 KiB") << int(Peer::LongStatusLine) << u"no answer"_s;
        QTest::newRow("chunk size beyond 64 bits") << int(Peer::ChunkSizeOverflow) << u"no answer"_s;
        QTest::newRow("Content-Length before chunked") << int(Peer::LengthBeforeChunked) << u"miner"_s;
        QTest::newRow("lines ended by a bare LF") << int(Peer::BareLf) << u"miner"_s;
        QTest::newRow("body dripping a byte every 0.5 s") << int(Peer::Drip) << u"no answer"_s;
        QTest::newRow("reset in the middle of the body") << int(Peer::ResetMidBody) << u"no answer"_s;
        QTest::newRow("not HTTP") << int(Peer::NotHttp) << u"no answer"_s;
        QTest::newRow("binary noise") << int(Peer::Binary) << u"no answer"_s;
        QTest::newRow("another web server") << int(Peer::OtherPage) << u"not a miner"_s;
        QTest::newRow("description of 50 MiB") << int(Peer::HugeDescription) << tooLarge;
        QTest::newRow("endless description") << int(Peer::EndlessDescription) << tooLarge;
    }
    void peers()
    {
        QFETCH(int, peer);
        QFETCH(QString, verdict);
        // Started before the watch, so that setting up the server doesn't count as time in which
        // the loop stood still.
        HostilePeer server(scriptFor(Peer(peer)));
        const QString host = u"127.0.0.1"_s;
        LoopWatch watch;
        if (Peer(peer) == Peer::HugeDescription || Peer(peer) == Peer::EndlessDescription) {
            // The probe must succeed first: the page is in order, and the oversized answer only
            // meets the refresh that follows.
            const Miner::ProbeResult found = QCoro::waitFor(Miner::probe(host, server.port()));
            QCOMPARE(verdictOf(found), u"miner"_s);
            // The pointer is borrowed from found, which stays in scope until the last check on it.
            auto *miner = static_cast<MinerKorvelOS *>(found.miner.get());
            QTRY_VERIFY_WITH_TIMEOUT(!miner->isRefreshing(), 30000);
            const QString prefix = u"Failed to refresh Miner "_s + miner->uri().toString() + u": "_s;
            // Compares the whole list, so a second error or a repeated report would fail as well.
            QCOMPARE(errorMessages(), QStringList { prefix + verdict });
            // Nothing of the part received before the limit may be kept as details.
            QVERIFY(miner->details().isEmpty());
        } else {
            const Miner::ProbeResult result = QCoro::waitFor(Miner::probe(host, server.port()));
            QCOMPARE(verdictOf(result), verdict);
            // Lets the refresh finish while the server and the miner still exist. Its result
            // doesn't matter here, since these peers answer the description request with the page.
            if (result.miner)
                QTRY_VERIFY(!result.miner->isRefreshing());
        }
        // Every exchange ends within its limit, and the loop never stood still meanwhile.
        QVERIFY2(watch.elapsed() < 20000, qPrintable(QString::number(watch.elapsed())));
        // A probe that ends within 500 ms may finish before the timer gets a turn, so a turn is
        // demanded only of longer ones.
        QVERIFY(watch.elapsed() < 500 || watch.ticks() > 0);
        // The bound is 50 times the timer's interval, which leaves room for a busy machine yet
        // still catches a loop blocked for seconds.
        QVERIFY2(watch.longestGap() < 2500, qPrintable(u"the loop stood still for %1 ms"_s.arg(watch.longestGap())));
    }
};

QTEST_GUILESS_MAIN(TestHostilePeers)
#include "test_hostile_peers.moc"
