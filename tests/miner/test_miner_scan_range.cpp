/*
 * Checks the address arithmetic behind a scan: ranges built from one first/last pair or from
 * several intervals less exclusions, the iterator that walks them, and the InternetAddressUtils
 * steps that compare addresses and find the next one. Most tests are data driven and hold a walk
 * against the size the range reports, since size() has to agree with the walk without doing one.
 * The recurring edge is the top of IPv4, where a plain 32-bit increment would wrap to 0.0.0.0. One
 * test walks nearly a whole /8 to show that memory use doesn't grow with the addresses.
 */
#include "base/bexa_exception.h"
#include "miner/miner_scan_range.h"

#include <QtTest>

#include <sys/resource.h>

using namespace Qt::Literals::StringLiterals;

// Lets the interval type travel through the QTest columns of walksSeveralTargets. The macro has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Ipv4Interval)

namespace
{

QHostAddress ip(const char *text)
{
    return QHostAddress(QString::fromLatin1(text));
}

// Every address a walk yields, as text; stops after `cap` to keep a runaway walk visible.
QStringList walk(const MinerScanRange &range, int cap = 1000)
{
    QStringList out;
    auto it = range.iterator();
    // The cap is tested before the step, so a capped walk doesn't advance the iterator once more
    // than it records. Each call takes a new iterator and leaves the range as it was.
    while (out.size() < cap && it.moveNext())
        out.append(it.current().toString());
    return out;
}

// Both ends belong to the interval and are held as plain numbers, so this is for IPv4 text only.
Ipv4Interval span(const char *first, const char *last)
{
    return Ipv4Interval { ip(first).toIPv4Address(), ip(last).toIPv4Address() };
}

// The high-water mark of the process, which Linux gives in kilobytes. It never falls, so the
// difference between two readings shows new peaks only, not memory that was taken and given back
// below the old peak.
long peakMemoryKb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

// The tests go from walking one pair, over several targets, down to the byte arithmetic
// underneath. When a walk and a nextOctetCarries row fail together, the byte step is the place to
// look first.
class TestMinerScanRange : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void walksInclusiveUpward_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("head"); // the first yielded addresses
        QTest::addColumn<QString>("lastYielded");

        // Both ends count: 254 - 2 + 1 = 253.
        QTest::newRow("default /24 range")
            << u"192.168.1.2"_s << u"192.168.1.254"_s << 253
            << QStringList { u"192.168.1.2"_s, u"192.168.1.3"_s, u"192.168.1.4"_s } << u"192.168.1.254"_s;
        QTest::newRow("one address") << u"10.1.2.3"_s << u"10.1.2.3"_s << 1 << QStringList { u"10.1.2.3"_s }
                                     << u"10.1.2.3"_s;
        // The first address is yielded before any comparison with the last, so a reversed pair
        // gives one address instead of none.
        QTest::newRow("first after last yields first only")
            << u"10.0.0.5"_s << u"10.0.0.1"_s << 1 << QStringList { u"10.0.0.5"_s } << u"10.0.0.5"_s;
        // Six addresses from .250 to .255 and four from .0 to .3 make 10; the network and
        // broadcast style endings .255 and .0 are not skipped.
        QTest::newRow("carry into the third byte")
            << u"10.0.0.250"_s << u"10.0.1.3"_s << 10
            << QStringList { u"10.0.0.250"_s, u"10.0.0.251"_s, u"10.0.0.252"_s, u"10.0.0.253"_s, u"10.0.0.254"_s,
                   u"10.0.0.255"_s, u"10.0.1.0"_s, u"10.0.1.1"_s, u"10.0.1.2"_s, u"10.0.1.3"_s }
            << u"10.0.1.3"_s;
        QTest::newRow("carry through three bytes")
            << u"9.255.255.255"_s << u"10.0.0.1"_s << 3
            << QStringList { u"9.255.255.255"_s, u"10.0.0.0"_s, u"10.0.0.1"_s } << u"10.0.0.1"_s;
        QTest::newRow("ends by overflow")
            << u"255.255.255.254"_s << u"255.255.255.255"_s << 2
            << QStringList { u"255.255.255.254"_s, u"255.255.255.255"_s } << u"255.255.255.255"_s;
        QTest::newRow("IPv6 last bound: walk runs to the IPv4 overflow")
            << u"255.255.255.253"_s << u"::1"_s << 3
            << QStringList { u"255.255.255.253"_s, u"255.255.255.254"_s, u"255.255.255.255"_s } << u"255.255.255.255"_s;
        QTest::newRow("9 to 10 is numeric, not textual")
            << u"192.168.1.9"_s << u"192.168.1.10"_s << 2 << QStringList { u"192.168.1.9"_s, u"192.168.1.10"_s }
            << u"192.168.1.10"_s;
    }

    void walksInclusiveUpward()
    {
        QFETCH(QString, first);
        QFETCH(QString, last);
        QFETCH(int, count);
        QFETCH(QStringList, head);
        QFETCH(QString, lastYielded);

        const MinerScanRange range = MinerScanRange::fromInterval(QHostAddress(first), QHostAddress(last));
        const QStringList yielded = walk(range);
        QCOMPARE(yielded.size(), count);
        QCOMPARE(yielded.mid(0, head.size()), head);
        QCOMPARE(yielded.last(), lastYielded);
        QCOMPARE(range.size(), quint64(count));
        // Strictly increasing, each one step apart.
        for (qsizetype i = 1; i < yielded.size(); ++i)
            QCOMPARE(QHostAddress(yielded[i]).toIPv4Address(), QHostAddress(yielded[i - 1]).toIPv4Address() + 1);
        // A second walk starts again at the first address.
        QCOMPARE(walk(range), yielded);
    }

    void currentBeforeAndAfterWalk()
    {
        const MinerScanRange range = MinerScanRange::fromInterval(ip("10.0.0.1"), ip("10.0.0.2"));
        // Before the first step current() is 0.0.0.0. After the end it stays on the last address,
        // and further steps keep returning false instead of starting over.
        auto it = range.iterator();
        QCOMPARE(it.current(), QHostAddress(QHostAddress::AnyIPv4));
        QVERIFY(it.moveNext());
        QVERIFY(it.moveNext());
        QVERIFY(!it.moveNext());
        QVERIFY(!it.moveNext());
        QCOMPARE(it.current(), ip("10.0.0.2"));
    }

    void sizeOfLargeRangesWithoutWalking()
    {
        QCOMPARE(MinerScanRange::fromInterval(ip("10.0.0.0"), ip("10.0.255.255")).size(), quint64(65536));
        // The whole of IPv4 is 2^32 addresses, one more than 32 bits can hold, so the size must be
        // computed in 64 bits. The IPv6 bound in the next line counts as the end of IPv4 and gives
        // the same number.
        QCOMPARE(MinerScanRange::fromInterval(ip("0.0.0.0"), ip("255.255.255.255")).size(), quint64(1) << 32);
        QCOMPARE(MinerScanRange::fromInterval(ip("0.0.0.0"), ip("::")).size(), quint64(1) << 32);
    }

    void ipv6FirstAddressFailsOnTheSecondStep()
    {
        // The first address comes out unchanged, whatever its family; only the step after it needs
        // IPv4 arithmetic. That is why the size is 1 and the exception waits for the second
        // moveNext().
        const MinerScanRange range = MinerScanRange::fromInterval(ip("fe80::1"), ip("fe80::5"));
        QCOMPARE(range.size(), quint64(1));
        auto it = range.iterator();
        QVERIFY(it.moveNext());
        QCOMPARE(it.current(), ip("fe80::1"));
        try {
            it.moveNext();
            QFAIL("stepping an IPv6 address must fail");
        } catch (const BexaException &e) {
            QVERIFY2(e.message().contains(u"fe80::1"), qPrintable(e.message()));
            QVERIFY2(e.message().contains(u"IPv4"), qPrintable(e.message()));
        }
        // A step that throws leaves the iterator on the address it had.
        QCOMPARE(it.current(), ip("fe80::1"));
    }

    void nullAddressIsRefused()
    {
        QVERIFY_THROWS_EXCEPTION(BexaException, MinerScanRange::fromInterval(QHostAddress(), ip("10.0.0.1")));
        QVERIFY_THROWS_EXCEPTION(BexaException, MinerScanRange::fromInterval(ip("10.0.0.1"), QHostAddress()));
    }

    // Several targets less exclusions: each address once, in address order, whatever the
    // order and overlap of what was given.
    void walksSeveralTargets_data()
    {
        QTest::addColumn<QList<Ipv4Interval>>("targets");
        QTest::addColumn<QList<Ipv4Interval>>("exclusions");
        QTest::addColumn<QStringList>("walked");

        QTest::newRow("disjoint, given out of order")
            << QList<Ipv4Interval> { span("10.0.2.0", "10.0.2.1"), span("10.0.0.7", "10.0.0.7"),
                   span("10.0.1.254", "10.0.2.0") }
            << QList<Ipv4Interval> {}
            << QStringList { u"10.0.0.7"_s, u"10.0.1.254"_s, u"10.0.1.255"_s, u"10.0.2.0"_s, u"10.0.2.1"_s };
        QTest::newRow("duplicates and nested")
            << QList<Ipv4Interval> { span("10.0.0.1", "10.0.0.4"), span("10.0.0.2", "10.0.0.3"),
                   span("10.0.0.1", "10.0.0.4"), span("10.0.0.4", "10.0.0.4") }
            << QList<Ipv4Interval> {} << QStringList { u"10.0.0.1"_s, u"10.0.0.2"_s, u"10.0.0.3"_s, u"10.0.0.4"_s };
        // Exclusions may reach beyond the target. Taking 0 to 2, 5 and 8 to 20 out of 1 to 8
        // leaves 3, 4, 6 and 7.
        QTest::newRow("exclusions at both ends and inside")
            << QList<Ipv4Interval> { span("10.0.0.1", "10.0.0.8") }
            << QList<Ipv4Interval> { span("10.0.0.0", "10.0.0.2"), span("10.0.0.5", "10.0.0.5"),
                   span("10.0.0.8", "10.0.0.20") }
            << QStringList { u"10.0.0.3"_s, u"10.0.0.4"_s, u"10.0.0.6"_s, u"10.0.0.7"_s };
        QTest::newRow("one exclusion across two targets")
            << QList<Ipv4Interval> { span("10.0.0.1", "10.0.0.3"), span("10.0.0.6", "10.0.0.8") }
            << QList<Ipv4Interval> { span("10.0.0.3", "10.0.0.6") }
            << QStringList { u"10.0.0.1"_s, u"10.0.0.2"_s, u"10.0.0.7"_s, u"10.0.0.8"_s };
        QTest::newRow("exclusions outside every target")
            << QList<Ipv4Interval> { span("10.0.0.1", "10.0.0.2") }
            << QList<Ipv4Interval> { span("9.0.0.0", "9.255.255.255"), span("10.0.0.3", "10.0.0.3") }
            << QStringList { u"10.0.0.1"_s, u"10.0.0.2"_s };
        QTest::newRow("everything excluded")
            << QList<Ipv4Interval> { span("10.0.0.1", "10.0.0.2"), span("10.0.0.9", "10.0.0.9") }
            << QList<Ipv4Interval> { span("10.0.0.0", "10.0.0.255") } << QStringList {};
        QTest::newRow("no targets") << QList<Ipv4Interval> {} << QList<Ipv4Interval> {} << QStringList {};
        QTest::newRow("/31 and /32 at the top of IPv4: no overflow")
            << QList<Ipv4Interval> { span("255.255.255.254", "255.255.255.255"),
                   span("255.255.255.255", "255.255.255.255"), span("0.0.0.0", "0.0.0.0") }
            << QList<Ipv4Interval> {} << QStringList { u"0.0.0.0"_s, u"255.255.255.254"_s, u"255.255.255.255"_s };
    }
    void walksSeveralTargets()
    {
        QFETCH(QList<Ipv4Interval>, targets);
        QFETCH(QList<Ipv4Interval>, exclusions);
        QFETCH(QStringList, walked);
        const MinerScanRange range = MinerScanRange::fromIntervals(targets, exclusions);
        QCOMPARE(walk(range), walked);
        QCOMPARE(range.size(), quint64(walked.size()));
        QCOMPARE(walk(range), walked); // a second walk starts again
        auto it = range.iterator();
        while (it.moveNext()) { }
        QVERIFY(!it.moveNext());
        // A range with no addresses never leaves the starting value 0.0.0.0.
        QCOMPARE(it.current(), walked.isEmpty() ? QHostAddress(QHostAddress::AnyIPv4) : QHostAddress(walked.last()));
        // Touching pieces are one piece: the walk never steps through a gap of zero.
        const QList<Ipv4Interval> pieces = range.pieces();
        for (qsizetype i = 1; i < pieces.size(); ++i)
            QVERIFY(quint64(pieces[i].first) > quint64(pieces[i - 1].last) + 1);
    }

    // 10.0.0.0/8 less a few blocks: the range holds four pieces, not sixteen million
    // addresses, and walking all of it leaves the peak memory where it was. The whole walk
    // (16.7 million steps) takes about a second, several under the sanitizers: it is what shows
    // that nothing grows with the addresses walked.
    void slash8LessBlocksWalksWithFlatMemory()
    {
        const QList<Ipv4Interval> blocks { span("10.1.0.0", "10.1.255.255"), span("10.200.4.0", "10.200.7.255"),
            span("10.255.255.255", "10.255.255.255") };
        // Read before the range is built, so memory taken by its construction counts as well as
        // that of the walk.
        const long before = peakMemoryKb();
        const MinerScanRange range = MinerScanRange::fromIntervals({ span("10.0.0.0", "10.255.255.255") }, blocks);
        QCOMPARE(range.pieces().size(), 3);
        // 16,777,216 less 65,536, 1,024 and 1 is 16,710,655.
        const quint64 expected = (quint64(1) << 24) - 65536 - 1024 - 1;
        QCOMPARE(range.size(), expected);

        quint64 walked = 0;
        quint32 previous = 0;
        bool ordered = true;
        bool excludedSeen = false;
        auto it = range.iterator();
        while (it.moveNext()) {
            const quint32 address = it.current().toIPv4Address();
            // The first address has no predecessor, so it passes whatever its value. Results are
            // gathered in flags because a list of what was walked would itself raise the memory
            // being measured.
            ordered &= walked == 0 || address > previous;
            for (const Ipv4Interval &block : blocks)
                excludedSeen |= block.contains(address);
            previous = address;
            ++walked;
        }
        QCOMPARE(walked, expected);
        QVERIFY(ordered);
        QVERIFY(!excludedSeen);
        QCOMPARE(QHostAddress(previous), ip("10.255.255.254"));
        // A list of the addresses would take 64 MB as bare numbers, far more as QHostAddress.
        // AddressSanitizer keeps freed blocks in quarantine (hundreds of MB), so its builds
        // check the walk but not the memory.
        const long grownKb = peakMemoryKb() - before;
        qInfo("peak memory grew by %ld kB over the walk of %llu addresses", grownKb, qulonglong(walked));
#if defined(__SANITIZE_ADDRESS__)
        // GCC announces AddressSanitizer by this macro, Clang through __has_feature, so both are
        // asked.
        constexpr bool quarantined = true;
#elif defined(__has_feature)
        constexpr bool quarantined = __has_feature(address_sanitizer);
#else
        constexpr bool quarantined = false;
#endif
        // The bound is 4 MB, far below the 64 MB that a list of bare addresses would need.
        if (!quarantined)
            QVERIFY2(grownKb < 4096, qPrintable(QString::number(grownKb)));
    }

    void compare_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("sign");
        QTest::addColumn<int>("exact"); // checked when not 0

        QTest::newRow("less") << u"10.0.0.1"_s << u"10.0.0.2"_s << -1 << -1;
        QTest::newRow("greater") << u"10.0.1.0"_s << u"10.0.0.255"_s << 1 << 1;
        QTest::newRow("equal") << u"10.0.0.1"_s << u"10.0.0.1"_s << 0 << 0;
        // The result is the difference of the first unequal byte, 200 - 100 = 100. Read as signed,
        // 200 would be -56 and the order would turn round.
        QTest::newRow("bytes are unsigned") << u"200.0.0.0"_s << u"100.0.0.0"_s << 1 << 100;
        // Different families are told apart by length before any byte: 4 bytes against 16 gives
        // -12, so even the highest IPv4 address comes before "::".
        QTest::newRow("IPv4 before IPv6") << u"255.255.255.255"_s << u"::"_s << -1 << -12;
        QTest::newRow("IPv6 after IPv4") << u"::1"_s << u"1.2.3.4"_s << 1 << 12;
        QTest::newRow("IPv6 byte order") << u"fe80::1"_s << u"fe80::2"_s << -1 << -1;
    }

    void compare()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, sign);
        QFETCH(int, exact);
        const int result = InternetAddressUtils::compare(QHostAddress(a), QHostAddress(b));
        QCOMPARE((result > 0) - (result < 0), sign);
        // For the row with equal addresses the exact value is 0 as well, and the sign check above
        // already covers it.
        if (exact != 0)
            QCOMPARE(result, exact);
    }

    void nextWithMask_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("mask");
        QTest::addColumn<QString>("next"); // empty: overflow

        QTest::newRow("all free") << u"192.168.1.9"_s << u"0.0.0.0"_s << u"192.168.1.10"_s;
        QTest::newRow("all free, carry") << u"192.168.1.255"_s << u"0.0.0.0"_s << u"192.168.2.0"_s;
        QTest::newRow("all free, overflow") << u"255.255.255.255"_s << u"0.0.0.0"_s << u""_s;
        QTest::newRow("host bits of a /24") << u"10.0.0.254"_s << u"255.255.255.0"_s << u"10.0.0.255"_s;
        QTest::newRow("/24 overflows instead of leaving the net") << u"10.0.0.255"_s << u"255.255.255.0"_s << u""_s;
        // Bits set in the mask are fixed. In the last byte 00000001 bit 1 is fixed at 0, so the
        // carry out of bit 0 jumps over it to bit 2 and gives 4.
        QTest::newRow("fixed bits are skipped") << u"10.0.0.1"_s << u"0.0.0.2"_s << u"10.0.0.4"_s;
        QTest::newRow("IPv6 with a 16-byte mask") << u"fe80::ffff"_s << u"::"_s << u"fe80::1:0"_s;
    }

    void nextWithMask()
    {
        QFETCH(QString, address);
        QFETCH(QString, mask);
        QFETCH(QString, next);
        const QHostAddress original(address);
        const std::optional<QHostAddress> result
            = InternetAddressUtils::nextInternetAddress(original, QHostAddress(mask));
        // value_or turns a missing result into a null address, so an unexpected overflow shows as
        // a failed comparison with both values printed.
        if (next.isEmpty())
            QVERIFY(!result);
        else
            QCOMPARE(result.value_or(QHostAddress()), QHostAddress(next));
        QCOMPARE(original, QHostAddress(address)); // never changed in place
    }

    void shortMaskFailsBeforeTouchingTheBuffer()
    {
        // nextAddress works in place on the buffer. The mask has 4 bytes against 16, and the
        // unchanged buffer shows that the lengths are checked before the first byte is written.
        QByteArray address = InternetAddressUtils::rawBytes(ip("fe80::1"));
        const QByteArray before = address;
        const QByteArray mask = InternetAddressUtils::rawBytes(QHostAddress(QHostAddress::AnyIPv4));
        QVERIFY_THROWS_EXCEPTION(BexaException, InternetAddressUtils::nextAddress(address, mask));
        QCOMPARE(address, before);
    }

    void nextOctetCarries_data()
    {
        QTest::addColumn<int>("byte");
        QTest::addColumn<int>("mask");
        QTest::addColumn<int>("after");
        QTest::addColumn<bool>("carry");

        QTest::newRow("plain") << 0 << 0 << 1 << false;
        QTest::newRow("ripple") << 0x7f << 0 << 0x80 << false;
        QTest::newRow("wrap") << 0xff << 0 << 0 << true;
        // Bit 0 is fixed at 1 and the free bits above it go from 0 to the next value, 2, which
        // together make 0x03.
        QTest::newRow("masked low bit") << 0x01 << 0x01 << 0x03 << false;
        // With no free bit there is nothing to count up, so the byte stays as it is and the carry
        // goes straight to the next one.
        QTest::newRow("all fixed") << 0xaa << 0xff << 0xaa << true;
        QTest::newRow("free bits wrap, fixed kept") << 0xff << 0x0a << 0x0a << true;
    }

    void nextOctetCarries()
    {
        QFETCH(int, byte);
        QFETCH(int, mask);
        QFETCH(int, after);
        QFETCH(bool, carry);
        auto value = quint8(byte);
        // The byte is changed through the reference, and the return value says whether the free
        // bits wrapped and the byte to the left has to step.
        QCOMPARE(InternetAddressUtils::nextOctet(value, quint8(mask)), carry);
        QCOMPARE(int(value), after);
    }
};

QTEST_GUILESS_MAIN(TestMinerScanRange)
#include "test_miner_scan_range.moc"
