// Scan targets as operators type them: every form, the refusals and their reasons, lists with
// comments and bad lines, and the scan of the settings (first/last pair, more ranges, exclusions).

#include "base/bexa_exception.h"
#include "miner/miner_scan_targets.h"

#include <QtTest>

using namespace Qt::Literals::StringLiterals;

namespace
{

// A new iterator for each call, with a cap high enough for the small ranges here and low enough to
// end a walk that wouldn't stop by itself.
QStringList walk(const MinerScanRange &range, int cap = 100000)
{
    QStringList out;
    auto it = range.iterator();
    while (out.size() < cap && it.moveNext())
        out.append(it.current().toString());
    return out;
}

} // namespace

// Three layers are covered: parse() for one target, parseLines() for a list that keeps its good
// lines beside the bad ones, and scanRange(), which joins the pair and both lists and throws on
// the first two kinds of trouble instead of collecting them. Reasons are compared word for word,
// so a change of wording has to be made here too.
class TestMinerScanTargets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void accepted_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");

        QTest::newRow("one address") << u"10.1.8.7"_s << u"10.1.8.7"_s << u"10.1.8.7"_s;
        QTest::newRow("surrounding white space") << u" \t10.1.8.7  "_s << u"10.1.8.7"_s << u"10.1.8.7"_s;
        QTest::newRow("range") << u"10.1.8.10-10.1.8.50"_s << u"10.1.8.10"_s << u"10.1.8.50"_s;
        QTest::newRow("range with spaces") << u"10.1.8.10 - 10.1.9.3"_s << u"10.1.8.10"_s << u"10.1.9.3"_s;
        // A bare number after the dash replaces the last group only; 10.1.8 is carried over from
        // the first address.
        QTest::newRow("range by last group") << u"10.1.8.10-50"_s << u"10.1.8.10"_s << u"10.1.8.50"_s;
        QTest::newRow("range of one") << u"10.1.8.10-10.1.8.10"_s << u"10.1.8.10"_s << u"10.1.8.10"_s;
        // A /22 leaves 10 free bits, 1,024 addresses, so the third group runs from 0 to 3.
        QTest::newRow("/22") << u"10.1.0.0/22"_s << u"10.1.0.0"_s << u"10.1.3.255"_s;
        QTest::newRow("/24 with spaces") << u"10.1.8.0 / 24"_s << u"10.1.8.0"_s << u"10.1.8.255"_s;
        // An address inside the block stands for the whole block: the mask turns the third group 2
        // into 0.
        QTest::newRow("host bits set: the block") << u"10.1.2.3/22"_s << u"10.1.0.0"_s << u"10.1.3.255"_s;
        // 7 rounds down to 6. Neither address is dropped as a network or broadcast address, here
        // or in the wider blocks.
        QTest::newRow("/31: both addresses") << u"10.1.8.7/31"_s << u"10.1.8.6"_s << u"10.1.8.7"_s;
        QTest::newRow("/32: the address") << u"10.1.8.7/32"_s << u"10.1.8.7"_s << u"10.1.8.7"_s;
        QTest::newRow("/8, the widest") << u"10.0.0.0/8"_s << u"10.0.0.0"_s << u"10.255.255.255"_s;
        QTest::newRow("top of IPv4") << u"255.255.255.0/24"_s << u"255.255.255.0"_s << u"255.255.255.255"_s;
        // Exactly 16,777,216 addresses, the most a target may hold; the refused range below has
        // one more.
        QTest::newRow("range of a /8") << u"10.0.0.0-10.255.255.255"_s << u"10.0.0.0"_s << u"10.255.255.255"_s;
    }
    void accepted()
    {
        QFETCH(QString, text);
        QFETCH(QString, first);
        QFETCH(QString, last);
        const auto parsed = ScanTargets::parse(text);
        // parse() returns either the interval or the text of a refusal, so an unexpected refusal
        // is reported with its reason.
        if (const auto *reason = std::get_if<QString>(&parsed))
            QFAIL(qPrintable(*reason));
        const Ipv4Interval interval = std::get<Ipv4Interval>(parsed);
        QCOMPARE(QHostAddress(interval.first).toString(), first);
        QCOMPARE(QHostAddress(interval.last).toString(), last);
    }

    void refused_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("reason");

        // The general reason, for text that has none of the three forms. Text that comes close to
        // one gets a more exact reason in the other rows.
        const QString notATarget = u"not an IPv4 address, a FIRST-LAST range or a CIDR block (a.b.c.d/n)"_s;
        QTest::newRow("/0") << u"0.0.0.0/0"_s
                            << u"a /0 block is every IPv4 address there is; a target may hold at most a /8 "
                               "(16,777,216 addresses)"_s;
        // 2^25 addresses, twice the limit. The /0 above has wording of its own instead of a count.
        QTest::newRow("/7") << u"10.0.0.0/7"_s
                            << u"a /7 block holds 33,554,432 addresses; a target may hold at most a /8 "
                               "(16,777,216 addresses)"_s;
        QTest::newRow("range wider than a /8")
            << u"10.0.0.0-11.0.0.0"_s
            << u"the range holds 16,777,217 addresses; a target may hold at most a /8 (16,777,216 addresses)"_s;
        QTest::newRow("/33") << u"10.0.0.0/33"_s << u"the prefix after the slash must be a whole number from 0 to 32"_s;
        QTest::newRow("prefix not a number")
            << u"10.0.0.0/x"_s << u"the prefix after the slash must be a whole number from 0 to 32"_s;
        // Only a prefix length is read after the slash, so a dotted netmask gets the same reason
        // as a letter.
        QTest::newRow("netmask instead of prefix")
            << u"10.0.0.0/255.255.255.0"_s << u"the prefix after the slash must be a whole number from 0 to 32"_s;
        QTest::newRow("reversed") << u"10.0.0.9-10.0.0.1"_s
                                  << u"the first address comes after the last; write 10.0.0.1-10.0.0.9"_s;
        // The suggestion is written out in full, with both ends swapped and the short last group
        // 10 expanded to 10.0.0.10.
        QTest::newRow("reversed by last group")
            << u"10.0.0.50-10"_s << u"the first address comes after the last; write 10.0.0.10-10.0.0.50"_s;
        QTest::newRow("IPv6") << u"fe80::1"_s << u"\"fe80::1\" is an IPv6 address; only IPv4 addresses are scanned"_s;
        // 64 is also above the largest prefix, but the address is judged first, so the reason
        // names the address family.
        QTest::newRow("IPv6 block") << u"fd00::/64"_s
                                    << u"\"fd00::\" is an IPv6 address; only IPv4 addresses are scanned"_s;
        QTest::newRow("IPv6 range") << u"::1-::5"_s << u"\"::1\" is an IPv6 address; only IPv4 addresses are scanned"_s;
        QTest::newRow("group above 255") << u"10.0.0.256"_s << u"\"10.0.0.256\" has a group above 255"_s;
        QTest::newRow("leading zero") << u"10.0.01.1"_s
                                      << u"\"10.0.01.1\" has a group with a leading zero, which other tools read as "
                                         "octal"_s;
        QTest::newRow("three groups") << u"10.0.1"_s << u"\"10.0.1\" is not an IPv4 address"_s;
        QTest::newRow("bad last address") << u"10.0.0.1-10.0.0.x"_s << u"\"10.0.0.x\" is not an IPv4 address"_s;
        QTest::newRow("last group above 255") << u"10.0.0.1-256"_s << u"the last group \"256\" is above 255"_s;
        QTest::newRow("host name") << u"miner-07.farm"_s << notATarget;
        QTest::newRow("open range") << u"10.0.0.1-"_s << notATarget;
        QTest::newRow("two on a line") << u"10.0.0.1 10.0.0.2"_s
                                       << u"more than one target (give each its own line; a comment starts with #)"_s;
        QTest::newRow("comma list") << u"10.0.0.1,10.0.0.2"_s
                                    << u"more than one target (give each its own line; a comment starts with #)"_s;
        // Spaces around a dash or slash are accepted, as the rows above show, but a further word
        // after a complete target is taken for a second target.
        QTest::newRow("comment without #") << u"10.1.0.0/22 container A"_s
                                           << u"more than one target (give each its own line; a comment starts "
                                              "with #)"_s;
    }
    void refused()
    {
        QFETCH(QString, text);
        QFETCH(QString, reason);
        const auto parsed = ScanTargets::parse(text);
        QVERIFY(std::holds_alternative<QString>(parsed));
        QCOMPARE(std::get<QString>(parsed), reason);
    }

    // Comments, blank lines, a byte order mark and CRLF are no targets; each bad line is named
    // with its number and text, the good ones still read.
    void lines()
    {
        const QString text = u"\ufeff# room 1\r\n"
                             "10.1.0.0/22   # containers A-D\r\n"
                             "\r\n"
                             "   \t\n"
                             "10.1.8.10-50\n"
                             "fe80::1 # the old switch\n"
                             "10.2.0.0/33\n"
                             "10.3.0.7"_s;
        const ScanTargets::ParsedLines parsed = ScanTargets::parseLines(text);
        QCOMPARE(parsed.targets.size(), 3);
        QCOMPARE(parsed.targets.at(2),
            (Ipv4Interval {
                QHostAddress(u"10.3.0.7"_s).toIPv4Address(), QHostAddress(u"10.3.0.7"_s).toIPv4Address() }));
        QCOMPARE(parsed.errors.size(), 2);
        // The quoted text is the target alone, with the comment and the spaces before it removed.
        QCOMPARE(parsed.errors.at(0).describe(),
            u"line 6 (\"fe80::1\"): \"fe80::1\" is an IPv6 address; only IPv4 addresses are scanned"_s);
        QCOMPARE(parsed.errors.at(1).describe(),
            u"line 7 (\"10.2.0.0/33\"): the prefix after the slash must be a whole number from 0 to 32"_s);

        QVERIFY(ScanTargets::parseLines(u""_s).targets.isEmpty());
        QVERIFY(ScanTargets::parseLines(u"# nothing but a comment\n\n"_s).errors.isEmpty());
        // A pasted line of any length is named in a readable form.
        const QString pasted = QString(200, u'x');
        // value(0) gives a default error if the list is empty, so a missing error fails the check
        // below instead of ending the program.
        const QString described = ScanTargets::parseLines(pasted).errors.value(0).describe();
        // The first 60 characters and an ellipsis stand for the 200 that were pasted.
        QVERIFY2(
            described.size() < 200 && described.contains(QString(60, u'x') + QChar(0x2026)), qPrintable(described));
    }

    void settingsRange_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QString>("more");
        QTest::addColumn<QString>("exclude");
        QTest::addColumn<QStringList>("walked");

        // An exclusion list with nothing but a comment has no targets and must act like an empty
        // one.
        QTest::newRow("no lists: the pair alone") << u"10.0.0.1"_s << u"10.0.0.3"_s << u""_s << u"# none\n"_s
                                                  << QStringList { u"10.0.0.1"_s, u"10.0.0.2"_s, u"10.0.0.3"_s };
        QTest::newRow("no lists, reversed pair: the first address only")
            << u"10.0.0.5"_s << u"10.0.0.1"_s << u""_s << u""_s << QStringList { u"10.0.0.5"_s };
        QTest::newRow("pair plus ranges, in address order")
            << u"10.0.1.1"_s << u"10.0.1.2"_s << u"10.0.2.0/31\n10.0.0.9"_s << u""_s
            << QStringList { u"10.0.0.9"_s, u"10.0.1.1"_s, u"10.0.1.2"_s, u"10.0.2.0"_s, u"10.0.2.1"_s };
        QTest::newRow("overlaps and duplicates walked once")
            << u"10.0.0.1"_s << u"10.0.0.4"_s << u"10.0.0.3-10.0.0.6\n10.0.0.2\n10.0.0.6\n10.0.0.6/32"_s << u""_s
            << QStringList { u"10.0.0.1"_s, u"10.0.0.2"_s, u"10.0.0.3"_s, u"10.0.0.4"_s, u"10.0.0.5"_s, u"10.0.0.6"_s };
        QTest::newRow("exclusion of the router from the pair")
            << u"10.0.0.1"_s << u"10.0.0.4"_s << u""_s << u"10.0.0.1\n10.0.0.3 # printer"_s
            << QStringList { u"10.0.0.2"_s, u"10.0.0.4"_s };
        QTest::newRow("reversed pair with lists keeps the first address")
            << u"10.0.0.5"_s << u"10.0.0.1"_s << u"10.0.0.7"_s << u""_s << QStringList { u"10.0.0.5"_s, u"10.0.0.7"_s };
    }
    void settingsRange()
    {
        QFETCH(QString, first);
        QFETCH(QString, last);
        QFETCH(QString, more);
        QFETCH(QString, exclude);
        QFETCH(QStringList, walked);
        const MinerScanRange range = ScanTargets::scanRange(QHostAddress(first), QHostAddress(last), more, exclude);
        QCOMPARE(walk(range), walked);
        QCOMPARE(range.size(), quint64(walked.size()));
    }

    void settingsRangeRefused_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("more");
        QTest::addColumn<QString>("exclude");
        QTest::addColumn<QString>("message");

        QTest::newRow("bad line of more ranges")
            << u"10.0.0.1"_s << u"10.1.0.0/22\n\n10.2.0.0/0"_s << u""_s
            << u"Exception: More ranges, line 3 (\"10.2.0.0/0\"): a /0 block is every IPv4 address there is; a "
               "target may hold at most a /8 (16,777,216 addresses)"_s;
        QTest::newRow("bad line of the exclusions")
            << u"10.0.0.1"_s << u""_s << u"# routers\nrouter.lan"_s
            << u"Exception: Exclude, line 2 (\"router.lan\"): not an IPv4 address, a FIRST-LAST range or a CIDR "
               "block (a.b.c.d/n)"_s;
        QTest::newRow("exclusions remove everything")
            << u"10.0.0.1"_s << u"10.0.1.0/24"_s << u"10.0.0.0/23"_s
            << u"Exception: The excluded addresses leave no address to scan."_s;
        QTest::newRow("IPv6 first address with lists")
            << u"fe80::1"_s << u"10.0.1.0/24"_s << u""_s
            << u"Exception: The first scan address fe80::1 is not an IPv4 address; only IPv4 is scanned."_s;
    }
    void settingsRangeRefused()
    {
        QFETCH(QString, first);
        QFETCH(QString, more);
        QFETCH(QString, exclude);
        QFETCH(QString, message);
        try {
            ScanTargets::scanRange(QHostAddress(first), QHostAddress(u"10.0.0.9"_s), more, exclude);
            QFAIL("the range must be refused");
        } catch (const BexaException &failure) {
            // toString() puts "Exception: " in front of the message, which is why each expected
            // text starts with it.
            QCOMPARE(failure.toString(), message);
        }
    }
};

// The tests need no display: this macro starts them with a QCoreApplication.
QTEST_GUILESS_MAIN(TestMinerScanTargets)
#include "test_miner_scan_targets.moc"
