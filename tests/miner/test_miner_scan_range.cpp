#include "miner/miner_scan_range.h"
#include "base/bexa_exception.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;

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
    while (out.size() < cap && it.moveNext())
        out.append(it.current().toString());
    return out;
}

} // namespace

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

        QTest::newRow("default /24 range")
            << u"192.168.1.2"_s << u"192.168.1.254"_s << 253
            << QStringList { u"192.168.1.2"_s, u"192.168.1.3"_s, u"192.168.1.4"_s } << u"192.168.1.254"_s;
        QTest::newRow("one address") << u"10.1.2.3"_s << u"10.1.2.3"_s << 1 << QStringList { u"10.1.2.3"_s }
                                     << u"10.1.2.3"_s;
        QTest::newRow("first after last yields first only")
            << u"10.0.0.5"_s << u"10.0.0.1"_s << 1 << QStringList { u"10.0.0.5"_s } << u"10.0.0.5"_s;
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
        QCOMPARE(MinerScanRange::fromInterval(ip("0.0.0.0"), ip("255.255.255.255")).size(), quint64(1) << 32);
        QCOMPARE(MinerScanRange::fromInterval(ip("0.0.0.0"), ip("::")).size(), quint64(1) << 32);
    }

    void ipv6FirstAddressFailsOnTheSecondStep()
    {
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
        QCOMPARE(it.current(), ip("fe80::1"));
    }

    void nullAddressIsRefused()
    {
        QVERIFY_THROWS_EXCEPTION(BexaException, MinerScanRange::fromInterval(QHostAddress(), ip("10.0.0.1")));
        QVERIFY_THROWS_EXCEPTION(BexaException, MinerScanRange::fromInterval(ip("10.0.0.1"), QHostAddress()));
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
        QTest::newRow("bytes are unsigned") << u"200.0.0.0"_s << u"100.0.0.0"_s << 1 << 100;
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
        if (next.isEmpty())
            QVERIFY(!result);
        else
            QCOMPARE(result.value_or(QHostAddress()), QHostAddress(next));
        QCOMPARE(original, QHostAddress(address)); // never changed in place
    }

    void shortMaskFailsBeforeTouchingTheBuffer()
    {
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
        QTest::newRow("masked low bit") << 0x01 << 0x01 << 0x03 << false;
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
        QCOMPARE(InternetAddressUtils::nextOctet(value, quint8(mask)), carry);
        QCOMPARE(int(value), after);
    }
};

QTEST_GUILESS_MAIN(TestMinerScanRange)
#include "test_miner_scan_range.moc"
