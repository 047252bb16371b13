// The settings store against real parts: an INI file in a temporary folder and the Secret
// Service of the test session (scripts/test runs the tests inside a private D-Bus session
// with an unlocked gnome-keyring). The path without any credential store runs in a child
// process whose D-Bus address leads nowhere.

#include "base/bexa_exception.h"
#include "base/core_dumps.h"
#include "eventlog/event_log.h"
#include "settings/await_task.h"
#include "settings/credential_store.h"
#include "settings/settings.h"

#include <QCoroTask>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace std::chrono_literals;

namespace
{

// Runs the load to its end on awaitTask's local event loop, so a test can use the result in the
// same expression. A BexaException from the load comes out here unchanged, which
// preferencesThatCannotBeLoadedFailUntilRepaired relies on.
std::shared_ptr<Settings> load()
{
    return awaitTask(Settings::getInstance());
}

// Runs a setter's task to its end and returns its bool. False means the value did not reach its
// store, although the getters already show it; the tests of a blocked file and of a missing
// credential store check both halves.
bool wait(QCoro::Task<bool> task)
{
    return awaitTask(std::move(task));
}

// A file that cannot be opened reads as empty text, the same as an empty file. A check that some
// text is absent therefore proves something just when the file is known to exist.
QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Replaces the whole file. The text is flushed and closed when the local QFile goes out of scope,
// so a load started after this call sees all of it.
void writeText(const QString &path, const QString &text)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
}

// Every value a getter returns, as one comparable text.
QString getterText(const Settings &settings, const QString &getter)
{
    if (getter == u"scanIntervalFirst" || getter == u"scanIntervalLast") {
        const QHostAddress address
            = getter == u"scanIntervalFirst" ? settings.scanIntervalFirst() : settings.scanIntervalLast();
        const QString family
            = address.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("v6") : QStringLiteral("v4");
        return family + u' ' + address.toString();
    }
    if (getter == u"minerPassword")
        return settings.minerPassword();
    if (getter == u"softwareChannel")
        return settings.softwareChannel();
    if (getter == u"selfRefreshInterval")
        return QString::number(settings.selfRefreshInterval().count()) + u's';
    if (getter == u"keepSettings")
        return settings.keepSettings() ? QStringLiteral("true") : QStringLiteral("false");
    if (getter == u"maxParallelUpdates")
        return QString::number(settings.maxParallelUpdates());
    if (getter == u"scanMoreRanges")
        return settings.scanMoreRanges();
    if (getter == u"scanExclusions")
        return settings.scanExclusions();
    if (getter == u"maxInFlight")
        return QString::number(settings.maxInFlight());
    if (getter == u"leaveOutUpToDate")
        return settings.leaveOutUpToDate() ? QStringLiteral("true") : QStringLiteral("false");
    // A misspelt getter name in a data row ends here and fails the comparison with that name in
    // the output, instead of passing unnoticed.
    return QStringLiteral("unknown getter ") + getter;
}

// Counts the log's error messages that contain the fragment. An empty fragment is contained in
// every text, so countErrors(QString()) counts all errors, and comparing that with 0 asserts that
// nothing was reported. init() clears the log, so the count covers the running test alone.
int countErrors(const QString &fragment)
{
    int count = 0;
    for (const EventRecord &record : EventLog::instance().records()) {
        if (const MessageRecord *message = record.message();
            message && message->isError && message->message.contains(fragment))
            ++count;
    }
    return count;
}

// Part of the warning about a password that could not be stored. It has to match the wording the
// settings code logs, or the child process would print warnings=0.
const QString notPersisting = QStringLiteral("kept for this run only");

// Child process: no credential store can be reached. Prints what it saw, one line each.
int runWithoutCredentialStore()
{
    // The child shares no memory with the test that started it, so the file and the service name
    // arrive through the environment. They are set before the first load, which reads from them.
    Settings::useStore(qEnvironmentVariable("BEXA_SETTINGS_INI"));
    Settings::setCredentialService(qEnvironmentVariable("BEXA_SETTINGS_SERVICE"));
    Settings::setCredentialTimeout(10s);
    // The parent splits the output at line breaks and looks for whole lines, so a key or value
    // changed here has to change in noCredentialStoreKeepsThePasswordInMemoryOnly too.
    auto print = [](const QString &line) { std::printf("%s\n", qPrintable(line)); };
    auto settings = load();
    print(QStringLiteral("loaded=") + settings->minerPassword());
    // Two passwords are set one after the other, both without success. That shows that the newer
    // one replaces the older one in memory, and that the warning counted below is logged once and
    // not per attempt.
    print(QStringLiteral("set1=")
        + (wait(settings->setMinerPassword(QStringLiteral("typed-secret"))) ? u"true" : u"false"));
    print(QStringLiteral("after1=") + settings->minerPassword());
    print(QStringLiteral("set2=")
        + (wait(settings->setMinerPassword(QStringLiteral("typed-secret-2"))) ? u"true" : u"false"));
    // Asks for the settings again instead of using the handle at hand: a second load in the same
    // run must give the typed password, not the old one that still stands in the file.
    print(QStringLiteral("after2=") + load()->minerPassword());
    // An ordinary preference goes to the INI file, so it must still be saved with no credential
    // store in reach.
    print(QStringLiteral("channel=")
        + (wait(settings->setSoftwareChannel(QStringLiteral("stable"))) ? u"true" : u"false"));
    print(QStringLiteral("warnings=") + QString::number(countErrors(notPersisting)));
    // Hands the log to the parent line by line, so that it can check that no password got into a
    // message.
    for (const EventRecord &record : EventLog::instance().records()) {
        if (const MessageRecord *message = record.message())
            print(QStringLiteral("record=") + message->message);
    }
    return 0;
}

// One step of a run against a keyring of its own (BEXA_SETTINGS_STEP): "store" writes the
// password, "lock" locks the default keyring through the Secret Service, "read" tells what a
// new run reads then.
int runLockedKeyringStep()
{
    // Each step is a process of its own with nothing in memory from the step before. What carries
    // over is the INI file and the keyring daemon they share.
    Settings::useStore(qEnvironmentVariable("BEXA_SETTINGS_INI"));
    Settings::setCredentialService(qEnvironmentVariable("BEXA_SETTINGS_SERVICE"));
    Settings::setCredentialTimeout(10s);
    auto print = [](const QString &line) { std::printf("%s\n", qPrintable(line)); };
    const QString step = qEnvironmentVariable("BEXA_SETTINGS_STEP");
    // Exit code 1 ends the shell's && chain, so a password that was not stored stops the run
    // before the lock step and shows up in the parent's exit code check.
    if (step == u"store") {
        if (!wait(load()->setMinerPassword(QStringLiteral("kept-in-a-keyring"))))
            return 1;
        Settings::useStore(qEnvironmentVariable("BEXA_SETTINGS_INI")); // read it back as a new run would
        return load()->minerPassword() == u"kept-in-a-keyring" ? 0 : 1;
    }
    if (step == u"lock") {
        QDBusInterface service(QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
            QStringLiteral("org.freedesktop.Secret.Service"));
        // Lock takes object paths, not names, so the alias "default" is first resolved to the path
        // of the keyring behind it.
        const QDBusReply<QDBusObjectPath> keyring
            = service.call(QStringLiteral("ReadAlias"), QStringLiteral("default"));
        if (!keyring.isValid())
            return 1;
        const QDBusMessage locked
            = service.call(QStringLiteral("Lock"), QVariant::fromValue(QList<QDBusObjectPath> { keyring.value() }));
        // A reply means that the call was accepted, not that the keyring is locked now. The parent
        // learns that from the line locked=true, which the read step prints.
        return locked.type() == QDBusMessage::ReplyMessage ? 0 : 1;
    }
    // The load itself must succeed with a locked keyring: other settings stay usable, and the
    // missing password shows up as known=false instead of an exception.
    const auto settings = load();
    print(QStringLiteral("known=") + (settings->isMinerPasswordKnown() ? u"true" : u"false"));
    print(QStringLiteral("locked=") + (Settings::isCredentialStoreLocked() ? u"true" : u"false"));
    // Either an "update=" or a "failure=" line is printed. Work that needs the password must be
    // refused here, so the parent looks for the failure line with its exact text.
    try {
        print(QStringLiteral("update=") + awaitTask(Settings::minerPasswordForUpdate()));
    } catch (const BexaException &failure) {
        print(QStringLiteral("failure=") + failure.toString());
    }
    // The step ends with 0 whichever line was printed: the parent judges the output, and the exit
    // code stays free to report that a step could not run.
    return 0;
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and around each row of its data, so
// the tests share no file, no stored password and no loaded settings. A slot whose name ends in
// _data supplies the rows for the slot named without that ending.
class TestSettings final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void emptyStoresGiveDefaults();
    void storedValues_data();
    void storedValues();
    void settersWriteThroughAndShareOneCopy();
    void selfRefreshIntervalDropsTheFraction_data();
    void selfRefreshIntervalDropsTheFraction();
    void parseAddress_data();
    void parseAddress();
    void preferencesThatCannotBeLoadedFailUntilRepaired();
    void failedWriteReportsFalseAndLaterWritesRecover();

    void passwordLivesInTheCredentialStoreOnly();
    void plainPasswordMovesToTheCredentialStore_data();
    void plainPasswordMovesToTheCredentialStore();
    void credentialStoreThatDoesNotAnswerInTime();
    void defaultOnlyWhenTheStoreSaysNoneIsStored();
    void loadCompletesWhileEventsArePolled();
    void firstCallsStartedTogetherShareOneLoad();
    void noCredentialStoreKeepsThePasswordInMemoryOnly();
    void lockedKeyringIsNoEmptyStore();
    void passwordHolderKeptOutOfCoreDumps();

private:
    QString iniPath() const { return _dir->filePath(QStringLiteral("prefs.ini")); }
    // Asks the credential store directly, past the Settings object, so a test sees what was really
    // stored and not what Settings holds in memory. It brings its own five seconds and so also
    // works while a test has set the timeout of Settings to zero.
    QString credential() const
    {
        return awaitTask(CredentialStore::read(_service, QStringLiteral("miner_password"), 5s)).text;
    }

    // Made anew in init() and dropped in cleanup(), which deletes the folder with its contents.
    // iniPath() and credential() are for use between those two.
    std::unique_ptr<QTemporaryDir> _dir;
    // The process id keeps test runs at the same time from touching each other's entry. A child
    // process has another id, so it is handed this name through the environment instead of
    // building its own.
    const QString _service = QStringLiteral("bexa-test-settings-%1").arg(QCoreApplication::applicationPid());
};

// Puts back what an earlier test may have changed, such as a timeout of zero or another file.
// useStore() also makes the next load read from the stores again, which the tests use to play the
// next run of the program. The log is cleared last, so that the error counts start at zero.
void TestSettings::init()
{
    _dir = std::make_unique<QTemporaryDir>();
    QVERIFY(_dir->isValid());
    Settings::setCredentialTimeout(5s);
    Settings::setCredentialService(_service);
    Settings::useStore(iniPath());
    EventLog::instance().clear();
}

// Runs after a failed test too, so an entry left in the session's keyring cannot become the
// starting point of the next test. The folder goes last, once the settings no longer point into
// it.
void TestSettings::cleanup()
{
    awaitTask(CredentialStore::remove(_service, QStringLiteral("miner_password"), 5s));
    Settings::useStore(QString());
    _dir.reset();
}

// Neither the file nor a credential entry exists here, so each getter has to fall back to its
// default, and the load must not take the missing file for an error.
void TestSettings::emptyStoresGiveDefaults()
{
    const auto settings = load();
    QCOMPARE(settings->scanIntervalFirst(), QHostAddress(QStringLiteral("192.168.1.2")));
    QCOMPARE(settings->scanIntervalLast(), QHostAddress(QStringLiteral("192.168.1.254")));
    QCOMPARE(settings->minerPassword(), QStringLiteral("rudur"));
    QCOMPARE(settings->softwareChannel(), QStringLiteral("latest"));
    QCOMPARE(settings->selfRefreshInterval(), 30s);
    QCOMPARE(settings->keepSettings(), true);
    QCOMPARE(settings->maxParallelUpdates(), 2);
    QCOMPARE(settings->scanMoreRanges(), QString());
    QCOMPARE(settings->scanExclusions(), QString());
    QCOMPARE(settings->leaveOutUpToDate(), false);
    QCOMPARE(settings->maxInFlight(), 0);
    // Reading writes nothing: no default lands in a store.
    QVERIFY(!QFile::exists(iniPath()));
    QCOMPARE(credential(), QString());
}

// A row is one line of the INI file, the getter to ask, and the text getterText() must give for
// it. Unusable values must give the default of that setting, not an error and not a half-read
// value.
void TestSettings::storedValues_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("getter");
    QTest::addColumn<QString>("expected");

    QTest::newRow("first address") << "scan_interval_first=10.0.0.7"
                                   << "scanIntervalFirst"
                                   << "v4 10.0.0.7";
    QTest::newRow("first address abc") << "scan_interval_first=abc"
                                       << "scanIntervalFirst"
                                       << "v4 192.168.1.2";
    // A leading zero is refused because readers disagree about it: some take 010 as octal 8,
    // others as 10. The default is used instead of guessing a network.
    QTest::newRow("first address leading zero") << "scan_interval_first=010.0.0.1"
                                                << "scanIntervalFirst"
                                                << "v4 192.168.1.2";
    // Classic address parsers expand 127.1 to 127.0.0.1. Here four groups are required, so the
    // default applies.
    QTest::newRow("first address shorthand") << "scan_interval_first=127.1"
                                             << "scanIntervalFirst"
                                             << "v4 192.168.1.2";
    QTest::newRow("first address IPv6") << "scan_interval_first=::1"
                                        << "scanIntervalFirst"
                                        << "v6 ::1";
    QTest::newRow("last address") << "scan_interval_last=10.0.0.9"
                                  << "scanIntervalLast"
                                  << "v4 10.0.0.9";
    QTest::newRow("last address 300.1.1.1") << "scan_interval_last=300.1.1.1"
                                            << "scanIntervalLast"
                                            << "v4 192.168.1.254";
    QTest::newRow("last address IPv6") << "scan_interval_last=\"fe80::1\""
                                       << "scanIntervalLast"
                                       << "v6 fe80::1";
    // A bare number is an IPv4 address to classic parsers, 42 being 0.0.0.42. It must not get
    // through as one here.
    QTest::newRow("last address number") << "scan_interval_last=42"
                                         << "scanIntervalLast"
                                         << "v4 192.168.1.254";
    QTest::newRow("channel") << "software_channel=stable"
                             << "softwareChannel"
                             << "stable";
    QTest::newRow("channel free text") << "software_channel=nightly build"
                                       << "softwareChannel"
                                       << "nightly build";
    QTest::newRow("refresh 90") << "self_refresh_interval=90"
                                << "selfRefreshInterval"
                                << "90s";
    // Zero is a value of its own and is kept, while the -5 of the next row is refused and gives
    // the default of 30 seconds.
    QTest::newRow("refresh 0") << "self_refresh_interval=0"
                               << "selfRefreshInterval"
                               << "0s";
    QTest::newRow("refresh -5") << "self_refresh_interval=-5"
                                << "selfRefreshInterval"
                                << "30s";
    // A 32-bit millisecond count ends at 2147483647. 2147484 seconds would be 2147484000 ms and no
    // longer fit, so the value is lowered to 2147483 seconds, the largest whole number that does.
    QTest::newRow("refresh past the timer") << "self_refresh_interval=2147484"
                                            << "selfRefreshInterval"
                                            << "2147483s";
    // Times 1000 this is 18446744073709552000, which is 384 more than 2 to the power of 64.
    // Multiplied in 64 bits it would wrap to 384 ms and look like a valid short interval, so the
    // limit has to be applied before the conversion.
    QTest::newRow("refresh that would wrap") << "self_refresh_interval=18446744073709552"
                                             << "selfRefreshInterval"
                                             << "2147483s";
    QTest::newRow("refresh text") << "self_refresh_interval=abc"
                                  << "selfRefreshInterval"
                                  << "30s";
    // A stored fraction is refused as a whole and gives the default, not 1 second. The setter
    // behaves differently: it cuts the fraction off before it writes.
    QTest::newRow("refresh fraction") << "self_refresh_interval=1.5"
                                      << "selfRefreshInterval"
                                      << "30s";
    QTest::newRow("keep false") << "keep_settings=false"
                                << "keepSettings"
                                << "false";
    QTest::newRow("keep true") << "keep_settings=true"
                               << "keepSettings"
                               << "true";
    QTest::newRow("keep text") << "keep_settings=maybe"
                               << "keepSettings"
                               << "true";
    // The number 0 does not count as false. Were it taken as such, this row would give "false"
    // instead of the default.
    QTest::newRow("keep number") << "keep_settings=0"
                                 << "keepSettings"
                                 << "true";
    QTest::newRow("parallel 5") << "max_parallel_updates=5"
                                << "maxParallelUpdates"
                                << "5";
    QTest::newRow("parallel 0") << "max_parallel_updates=0"
                                << "maxParallelUpdates"
                                << "0";
    QTest::newRow("parallel -1") << "max_parallel_updates=-1"
                                 << "maxParallelUpdates"
                                 << "2";
    QTest::newRow("parallel text") << "max_parallel_updates=abc"
                                   << "maxParallelUpdates"
                                   << "2";
    // The number is larger than a 64-bit integer can hold, so it must give the default and not
    // some wrapped or cut-off count.
    QTest::newRow("parallel beyond 64 bits") << "max_parallel_updates=99999999999999999999"
                                             << "maxParallelUpdates"
                                             << "2";
    // In the INI file a comma outside quotes makes a list. The first item must not be picked out
    // of it: the result is the default 2, not 1.
    QTest::newRow("parallel list") << "max_parallel_updates=1, 2"
                                   << "maxParallelUpdates"
                                   << "2";
    QTest::newRow("in flight 3000") << "max_in_flight=3000"
                                    << "maxInFlight"
                                    << "3000";
    QTest::newRow("in flight -1") << "max_in_flight=-1"
                                  << "maxInFlight"
                                  << "0";
    // A value that is too large gives the default 0 here and is not lowered to the limit, unlike
    // the refresh interval above.
    QTest::newRow("in flight past a million") << "max_in_flight=1000001"
                                              << "maxInFlight"
                                              << "0";
    QTest::newRow("in flight text") << "max_in_flight=many"
                                    << "maxInFlight"
                                    << "0";
    // The doubled backslash puts the two characters \n into the file. Reading the file turns them
    // into a real line break, which the expected text has.
    QTest::newRow("more ranges") << "scan_more_ranges=10.1.0.0/22\\n10.1.8.7"
                                 << "scanMoreRanges"
                                 << "10.1.0.0/22\n10.1.8.7";
    // Someone editing the file may separate ranges by commas, which the file format reads as a
    // list. Its items are joined with line breaks again, so the getter gives the same text as in
    // the row before.
    QTest::newRow("more ranges typed as a list by hand") << "scan_more_ranges=10.1.0.0/22, 10.1.8.7"
                                                         << "scanMoreRanges"
                                                         << "10.1.0.0/22\n10.1.8.7";
    // Text that looks like a number must come back as that text.
    QTest::newRow("exclusions number") << "scan_exclusions=42"
                                       << "scanExclusions"
                                       << "42";
    QTest::newRow("leave out up to date") << "leave_out_up_to_date=true"
                                          << "leaveOutUpToDate"
                                          << "true";
    QTest::newRow("leave out up to date, text") << "leave_out_up_to_date=yes"
                                                << "leaveOutUpToDate"
                                                << "false";
}

void TestSettings::storedValues()
{
    QFETCH(QString, line);
    QFETCH(QString, getter);
    QFETCH(QString, expected);
    // init() named this path before the file existed. That works because the file is read at
    // load(), so it has to be written before that call.
    writeText(iniPath(), QStringLiteral("[General]\n") + line + u'\n');
    QCOMPARE(getterText(*load(), getter), expected);
    if (getter == u"maxInFlight") {
        // Read alone too, without the credential store, as bexa-cli scan does.
        Settings::useStore(iniPath());
        QCOMPARE(QString::number(Settings::storedMaxInFlight()), expected);
    }
}

void TestSettings::settersWriteThroughAndShareOneCopy()
{
    writeText(iniPath(), QStringLiteral("[General]\nlanguage=fa\n"));
    // Two handles from separate loads. Values are set through one and read through the other,
    // which shows that both look at the same copy.
    const auto earlier = load();
    const auto writer = load();

    QVERIFY(wait(writer->setScanIntervalFirst(QHostAddress(QStringLiteral("10.1.2.3")))));
    QVERIFY(wait(writer->setScanIntervalLast(QHostAddress(QStringLiteral("::1")))));
    QVERIFY(wait(writer->setSoftwareChannel(QStringLiteral("stable"))));
    QVERIFY(wait(writer->setSelfRefreshInterval(0s)));
    QVERIFY(wait(writer->setKeepSettings(false)));
    // Lists as typed: comments, and the characters an INI file gives a meaning to.
    const QString moreRanges
        = QStringLiteral("10.1.0.0/22   # room 1; \"A\", B\n\n10.1.8.10-50 = \\racks\\ 3-4\r\n10.2.0.0/23");
    // The ü checks that text outside ASCII survives the way into the file and back.
    const QString exclusions = QStringLiteral("10.1.0.1 # router, ünd switch");
    QVERIFY(wait(writer->setScanMoreRanges(moreRanges)));
    QVERIFY(wait(writer->setScanExclusions(exclusions)));
    QVERIFY(wait(writer->setMaxParallelUpdates(7)));
    QVERIFY(wait(writer->setMaxInFlight(4000)));
    QCOMPARE(earlier->maxInFlight(), 4000);

    // The object obtained earlier sees the new values at once.
    const QStringList expected = { QStringLiteral("v4 10.1.2.3"), QStringLiteral("v6 ::1"), QStringLiteral("stable"),
        QStringLiteral("0s"), QStringLiteral("false"), moreRanges, exclusions, QStringLiteral("7") };
    // Matches the expected list entry by entry, so both have to keep the same order.
    // maxParallelUpdates must stay last: its value changes from 7 to 9 below, and the second loop
    // leaves out the last entry for that reason.
    const QStringList getters = { QStringLiteral("scanIntervalFirst"), QStringLiteral("scanIntervalLast"),
        QStringLiteral("softwareChannel"), QStringLiteral("selfRefreshInterval"), QStringLiteral("keepSettings"),
        QStringLiteral("scanMoreRanges"), QStringLiteral("scanExclusions"), QStringLiteral("maxParallelUpdates") };
    for (qsizetype i = 0; i < getters.size(); ++i)
        QCOMPARE(getterText(*earlier, getters[i]), expected[i]);

    // A getter sees a value as soon as its setter has started.
    auto pending = writer->setMaxParallelUpdates(9);
    QCOMPARE(earlier->maxParallelUpdates(), 9);
    // The setter has to finish before the file is read, or the 9 might not be in it yet.
    QVERIFY(awaitTask(std::move(pending)));

    // What reached the file: the next run reads the same, other keys are left alone.
    const QString text = readText(iniPath());
    QVERIFY2(text.contains(QStringLiteral("scan_interval_first=10.1.2.3")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("language=fa")), qPrintable(text));
    // Without this call load() would return the copy in memory, and the comparison would prove
    // nothing about the file.
    Settings::useStore(iniPath());
    const auto nextRun = load();
    for (qsizetype i = 0; i < getters.size() - 1; ++i)
        QCOMPARE(getterText(*nextRun, getters[i]), expected[i]);
    QCOMPARE(nextRun->maxParallelUpdates(), 9);
}

void TestSettings::selfRefreshIntervalDropsTheFraction_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("stored");
    QTest::newRow("90.9") << 90.9 << "self_refresh_interval=90";
    QTest::newRow("0.999") << 0.999 << "self_refresh_interval=0";
    // The fraction is cut towards zero, so -2.5 becomes -2 and not -3. The setter writes the
    // negative number as it is; it is on reading that a negative interval is replaced by the
    // default.
    QTest::newRow("-2.5") << -2.5 << "self_refresh_interval=-2";
}

void TestSettings::selfRefreshIntervalDropsTheFraction()
{
    QFETCH(double, seconds);
    QFETCH(QString, stored);
    const auto settings = load();
    QVERIFY(wait(settings->setSelfRefreshInterval(std::chrono::duration<double>(seconds))));
    QVERIFY2(readText(iniPath()).contains(stored), qPrintable(readText(iniPath())));
}

// IPv4 text must have exactly four decimal groups from 0 to 255, with no leading zeros and nothing
// around them. This strict reading is what sends unusable addresses in the file to their defaults.
void TestSettings::parseAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected"); // empty: refused

    QTest::newRow("plain") << "192.168.1.2"
                           << "192.168.1.2";
    QTest::newRow("zeros") << "0.0.0.0"
                           << "0.0.0.0";
    QTest::newRow("top") << "255.255.255.255"
                         << "255.255.255.255";
    QTest::newRow("256") << "192.168.1.256"
                         << "";
    QTest::newRow("leading zero") << "192.168.01.2"
                                  << "";
    QTest::newRow("three groups") << "192.168.1"
                                  << "";
    QTest::newRow("five groups") << "1.2.3.4.5"
                                 << "";
    QTest::newRow("spaces") << " 1.2.3.4"
                            << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("hex group") << "0x7f.0.0.1"
                               << "";
    QTest::newRow("ipv6 loopback") << "::1"
                                   << "::1";
    // A mapped address stays in its IPv6 form and is not turned into the IPv4 address 1.2.3.4.
    QTest::newRow("ipv6 mapped") << "::ffff:1.2.3.4"
                                 << "::ffff:1.2.3.4";
    // "::" stands for a run of zero groups and may appear once. With two of them it would be open
    // how many zeros belong to each.
    QTest::newRow("ipv6 bad") << "1::2::3"
                              << "";
}

void TestSettings::parseAddress()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const std::optional<QHostAddress> parsed = Settings::parseAddress(text);
    // A refused text gives no address and is compared as an empty string, which equals the empty
    // expected text of the rows above.
    QCOMPARE(parsed ? parsed->toString() : QString(), expected);
}

void TestSettings::preferencesThatCannotBeLoadedFailUntilRepaired()
{
    // A folder where the file should be cannot be read as preferences.
    QVERIFY(QDir().mkpath(iniPath()));
    QVERIFY_THROWS_EXCEPTION(BexaException, load());
    QVERIFY(QDir(iniPath()).removeRecursively());
    writeText(iniPath(), QStringLiteral("[General]\nmax_parallel_updates=4\n"));
    // useStore() is not called again after the repair: a failed load must not be remembered, so
    // the next one reads the file afresh.
    QCOMPARE(load()->maxParallelUpdates(), 4);
}

void TestSettings::failedWriteReportsFalseAndLaterWritesRecover()
{
    // The file's folder cannot be created while a plain file sits in its place.
    const QString blocker = _dir->filePath(QStringLiteral("blocked"));
    writeText(blocker, QString());
    const QString blockedIni = blocker + QStringLiteral("/prefs.ini");
    Settings::useStore(blockedIni);
    // The load succeeds although the path leads through a plain file: there are simply no
    // preferences to read yet. The trouble shows up at the first write.
    const auto settings = load();
    QVERIFY(!wait(settings->setMaxParallelUpdates(6)));
    QCOMPARE(settings->maxParallelUpdates(), 6); // kept in memory for this run

    QVERIFY(QFile::remove(blocker));
    // A different setting is written on purpose. If the same one were set again, the file could
    // not show that the earlier value had been kept for a later write.
    QVERIFY(wait(settings->setSoftwareChannel(QStringLiteral("stable"))));
    const QString text = readText(blockedIni);
    QVERIFY2(text.contains(QStringLiteral("software_channel=stable")), qPrintable(text));
    // The value that failed before reaches the file with the next write.
    QVERIFY2(text.contains(QStringLiteral("max_parallel_updates=6")), qPrintable(text));
}

void TestSettings::passwordLivesInTheCredentialStoreOnly()
{
    const auto earlier = load();
    const auto writer = load();
    // The trailing space must survive, since trimming it would make a different password.
    const QString password = QStringLiteral("s3cret with space ");
    QVERIFY(wait(writer->setMinerPassword(password)));
    QCOMPARE(earlier->minerPassword(), password);
    QCOMPARE(credential(), password);
    // Something else goes through the preferences so the file exists and can be searched.
    QVERIFY(wait(writer->setSoftwareChannel(QStringLiteral("stable"))));
    QVERIFY(!readText(iniPath()).contains(QStringLiteral("s3cret")));
    QVERIFY(!readText(iniPath()).contains(QStringLiteral("miner_password")));

    Settings::useStore(iniPath()); // the next run
    QCOMPARE(load()->minerPassword(), password);

    // Setting the stored password again changes nothing and succeeds.
    QVERIFY(wait(load()->setMinerPassword(password)));
    QCOMPARE(countErrors(QString()), 0);
}

void TestSettings::plainPasswordMovesToTheCredentialStore_data()
{
    QTest::addColumn<QString>("inCredentialStore"); // empty: no entry
    QTest::addColumn<QString>("expected");
    QTest::newRow("only in the preferences") << ""
                                             << "plain-old";
    QTest::newRow("in both: the credential store wins") << "from-keychain"
                                                        << "from-keychain";
}

void TestSettings::plainPasswordMovesToTheCredentialStore()
{
    QFETCH(QString, inCredentialStore);
    QFETCH(QString, expected);
    // An empty column means that no entry is written at all, since the test is about a store
    // without an entry and not about one with empty text.
    if (!inCredentialStore.isEmpty()) {
        QCOMPARE(awaitTask(CredentialStore::write(_service, QStringLiteral("miner_password"), inCredentialStore, 5s))
                     .outcome,
            CredentialStore::Outcome::Ok);
    }
    // The second preference is there to show that removing the password line leaves the rest of
    // the file alone.
    writeText(iniPath(), QStringLiteral("[General]\nmax_parallel_updates=3\nminer_password=plain-old\n"));

    // The load does the move, so the store and the file are looked at after it. When both places
    // hold a password, "from-keychain" wins and "plain-old" is still removed from the file.
    QCOMPARE(load()->minerPassword(), expected);
    QCOMPARE(credential(), expected);
    const QString text = readText(iniPath());
    QVERIFY2(!text.contains(QStringLiteral("plain-old")), qPrintable(text));
    QVERIFY2(!text.contains(QStringLiteral("miner_password")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("max_parallel_updates=3")), qPrintable(text));

    Settings::useStore(iniPath()); // the next run finds it in the credential store alone
    QCOMPARE(load()->minerPassword(), expected);
    // The move is recorded in the log, but as a plain message and not as an error.
    QCOMPARE(countErrors(QString()), 0);
}

void TestSettings::credentialStoreThatDoesNotAnswerInTime()
{
    // Written with a timeout of its own before the one of Settings goes to zero, so there is a
    // real password that the load can miss.
    QCOMPARE(awaitTask(CredentialStore::write(_service, QStringLiteral("miner_password"), QStringLiteral("slow"), 5s))
                 .outcome,
        CredentialStore::Outcome::Ok);
    // No Secret Service answers within zero milliseconds: the load gives up. The password is
    // unknown, not the default: "rudur" would fail every unlock and be saved over "slow".
    Settings::setCredentialTimeout(0ms);
    const auto settings = load();
    QVERIFY(!settings->isMinerPasswordKnown());
    QCOMPARE(settings->minerPassword(), QString());
    QCOMPARE(countErrors(QStringLiteral("did not answer in time")), 1);
    // The abandoned job's late answer changes nothing.
    QTest::qWait(200);
    QVERIFY(!settings->isMinerPasswordKnown());

    // Work that would send the password reads once more, and refuses to go on without it.
    try {
        awaitTask(Settings::minerPasswordForUpdate());
        QFAIL("an unread password was handed out");
    } catch (const BexaException &failure) {
        QCOMPARE(failure.toString(),
            QStringLiteral("Exception: The stored miner password could not be read from the credential store (the "
                           "credential store did not answer in time); no miner was touched."));
    }
    QCOMPARE(countErrors(QStringLiteral("did not answer in time")), 1); // told once, not per read

    // Nothing was written meanwhile, and a later read recovers the real password.
    Settings::setCredentialTimeout(5s);
    QCOMPARE(credential(), QStringLiteral("slow"));
    // No useStore() is needed: as long as the password is unknown, a load asks the credential
    // store again. The handle from the failed load sees the result too, because both share one
    // copy.
    QCOMPARE(load()->minerPassword(), QStringLiteral("slow"));
    QVERIFY(settings->isMinerPasswordKnown());
    QCOMPARE(settings->minerPassword(), QStringLiteral("slow"));
    QCOMPARE(awaitTask(Settings::minerPasswordForUpdate()), QStringLiteral("slow"));
}

void TestSettings::defaultOnlyWhenTheStoreSaysNoneIsStored()
{
    // The store answered "no such entry": the default applies and work may use it.
    const auto settings = load();
    QVERIFY(settings->isMinerPasswordKnown());
    QCOMPARE(awaitTask(Settings::minerPasswordForUpdate()), QStringLiteral("rudur"));

    // A password set while the store's answer is still out wins over that answer.
    QVERIFY(wait(settings->setMinerPassword(QStringLiteral("first"))));
    // Sets up a handle that does not know its password although "first" is stored: the copy in
    // memory is dropped and the read gives up at once. The timeout goes back to five seconds
    // before the race, so that the next read can succeed.
    Settings::useStore(iniPath());
    Settings::setCredentialTimeout(0ms);
    const auto handle = load();
    QVERIFY(!handle->isMinerPasswordKnown());
    Settings::setCredentialTimeout(5s);
    // A QCoro task starts running when it is called and not when it is awaited, so this read is
    // under way before the setter below begins.
    auto reading = Settings::getInstance(); // its read of "first" is on its way
    QVERIFY(wait(handle->setMinerPassword(QStringLiteral("typed-meanwhile"))));
    // If the late answer were taken over, this would be "first" again. The credential store is
    // checked as well, since the typed password has to win in both places.
    QCOMPARE(awaitTask(std::move(reading))->minerPassword(), QStringLiteral("typed-meanwhile"));
    QCOMPARE(credential(), QStringLiteral("typed-meanwhile"));
}

void TestSettings::loadCompletesWhileEventsArePolled()
{
    // Pages wait by returning to the event loop, which handles deferred deletions at other
    // moments than a nested loop does; a finished credential job deletes itself at once.
    QVERIFY(wait(load()->setMinerPassword(QStringLiteral("polled"))));
    Settings::useStore(iniPath());
    std::shared_ptr<Settings> settings;
    // The lambda has a name because its coroutine uses the captures after the first suspension, so
    // the closure must live until then. From here on the name also hides the helper load() used
    // above.
    auto load = [&]() -> QCoro::Task<> { settings = co_await Settings::getInstance(); };
    auto loading = load();
    // Polls for up to three seconds instead of calling awaitTask(), whose nested loop is just what
    // this test must avoid. A load that never resumes fails here and does not hang.
    QVERIFY(QTest::qWaitFor([&] { return settings != nullptr; }, 3000));
    QCOMPARE(settings->minerPassword(), QStringLiteral("polled"));
}

void TestSettings::firstCallsStartedTogetherShareOneLoad()
{
    writeText(iniPath(), QStringLiteral("[General]\nminer_password=plain-old\n"));
    auto first = Settings::getInstance();
    auto second = Settings::getInstance(); // while the first still waits for the credential store
    // The second call is awaited first. It can finish because the first load keeps running on the
    // same event loop, even with nobody waiting for it yet.
    const auto a = awaitTask(std::move(second));
    const auto b = awaitTask(std::move(first));
    QCOMPARE(a->minerPassword(), QStringLiteral("plain-old"));
    QCOMPARE(b->minerPassword(), QStringLiteral("plain-old"));
    // One move, one record: the second call waited for the first one's load.
    int moved = 0;
    // Goes through the records itself because countErrors() skips messages that are not errors,
    // and the note about the move is one of those.
    for (const EventRecord &record : EventLog::instance().records())
        moved += record.message() && record.message()->message.contains(QStringLiteral("moved")) ? 1 : 0;
    QCOMPARE(moved, 1);
    QVERIFY(!readText(iniPath()).contains(QStringLiteral("plain-old")));
}

void TestSettings::noCredentialStoreKeepsThePasswordInMemoryOnly()
{
    writeText(iniPath(), QStringLiteral("[General]\nminer_password=plain-old\n"));
    const QString sandbox = _dir->filePath(QStringLiteral("sandbox"));
    QVERIFY(QDir().mkpath(sandbox));

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Makes main() run runWithoutCredentialStore() in the child instead of the test suite.
    env.insert(QStringLiteral("BEXA_SETTINGS_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("BEXA_SETTINGS_INI"), iniPath());
    env.insert(QStringLiteral("BEXA_SETTINGS_SERVICE"), _service);
    // No socket exists at this path, so connecting to the session bus fails and no Secret Service
    // can be found.
    env.insert(
        QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + sandbox + QStringLiteral("/no-bus"));
    // Without a display, nothing in the child can open a prompt and wait for an answer.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // The child's home and its configuration, data and cache folders lie inside the temporary
    // folder, so whatever it writes there is covered by the file search at the end.
    for (const char *name : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
        env.insert(QString::fromLatin1(name), sandbox);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    // Leaves room for the child's own credential timeout of ten seconds. A child that could not be
    // started fails here as well.
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitCode(), 0);
    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split(u'\n');
    const QString output = lines.join(u'\n');

    // Whole lines are compared, so "after1=typed-secret" is not met by a line that ends in
    // "typed-secret-2".
    QVERIFY2(lines.contains(QStringLiteral("loaded=plain-old")), qPrintable(output));
    QVERIFY2(lines.contains(QStringLiteral("set1=false")), qPrintable(output));
    QVERIFY2(lines.contains(QStringLiteral("after1=typed-secret")), qPrintable(output));
    QVERIFY2(lines.contains(QStringLiteral("set2=false")), qPrintable(output));
    QVERIFY2(lines.contains(QStringLiteral("after2=typed-secret-2")), qPrintable(output));
    QVERIFY2(lines.contains(QStringLiteral("channel=true")), qPrintable(output));
    QVERIFY2(lines.contains(QStringLiteral("warnings=1")), qPrintable(output));
    for (const QString &line : lines) {
        // Other lines carry passwords by design, such as "loaded=plain-old". The rule applies to
        // what was logged, and "secret" catches both typed passwords.
        if (line.startsWith(u"record="))
            QVERIFY2(!line.contains(QStringLiteral("secret")) && !line.contains(QStringLiteral("plain-old")),
                qPrintable(line));
    }

    // The old plain copy stays (it is the only one), the typed passwords reach no file.
    const QString text = readText(iniPath());
    QVERIFY2(text.contains(QStringLiteral("miner_password=plain-old")), qPrintable(text));
    QVERIFY2(!text.contains(QStringLiteral("typed-secret")), qPrintable(text));
    // Covers the sandbox as well as the INI file, and hidden entries too, because programs often
    // keep their data in dot folders under the home folder.
    QDirIterator files(_dir->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        QVERIFY2(!readText(file).contains(QStringLiteral("typed-secret")), qPrintable(file));
    }
    // Nothing reached the real credential store either.
    QCOMPARE(credential(), QString());
}

// A keyring that holds the password but is locked answers a lookup as if nothing were stored:
// that must read as unknown, never as the default. The keyring is one of its own, in a D-Bus
// session of its own, so that locking it disturbs no other test.
void TestSettings::lockedKeyringIsNoEmptyStore()
{
    // The home and data folders point here, so the daemon creates its keyring in the temporary
    // folder and the user's own one is not touched.
    const QString sandbox = _dir->filePath(QStringLiteral("keyring"));
    QVERIFY(QDir().mkpath(sandbox));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BEXA_SETTINGS_LOCKED_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("BEXA_SETTINGS_INI"), iniPath());
    env.insert(QStringLiteral("BEXA_SETTINGS_SERVICE"), _service);
    // With no display, the locked keyring cannot bring up a password dialog that nobody would
    // answer.
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    for (const char *name : { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME" })
        env.insert(QString::fromLatin1(name), sandbox);
    QProcess child;
    child.setProcessEnvironment(env);
    // dbus-run-session gives the shell a bus of its own. The argument after the script becomes $0,
    // so "$0" is this test program, started once per step against the same daemon. The && stops at
    // the first failing command, and its exit code comes back as that of the child.
    child.start(QStringLiteral("dbus-run-session"),
        { QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
            QStringLiteral("echo -n keyring-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
                           " && BEXA_SETTINGS_STEP=store \"$0\" && BEXA_SETTINGS_STEP=lock \"$0\""
                           " && BEXA_SETTINGS_STEP=read \"$0\""),
            QCoreApplication::applicationFilePath() });
    QVERIFY(child.waitForFinished(60000));
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    QVERIFY2(child.exitCode() == 0, qPrintable(output + QString::fromUtf8(child.readAllStandardError())));
    const QStringList lines = output.split(u'\n');
    QVERIFY2(lines.contains(QStringLiteral("known=false")), qPrintable(output));
    QVERIFY2(lines.contains(QStringLiteral("locked=true")), qPrintable(output));
    QVERIFY2(lines.contains(QStringLiteral("failure=Exception: The stored miner password could not be read from the "
                                           "credential store (the credential store is locked); no miner was touched.")),
        qPrintable(output));
    // The default password must not turn up anywhere in the output, neither as a value that was
    // read nor inside a message.
    QVERIFY2(!output.contains(QStringLiteral("rudur")), qPrintable(output));
}

void TestSettings::passwordHolderKeptOutOfCoreDumps()
{
    // The load comes first so that the check is made with the settings in memory, also when this
    // test is run alone.
    load();
    QVERIFY(isKeptOutOfCoreDumps());
}

int main(int argc, char **argv)
{
    // Created before the branches because the child runs need it too: their tasks wait on event
    // loops and talk over D-Bus.
    QCoreApplication app(argc, argv);
    // The children are this same program. Both variables have to be checked before qExec(), or a
    // child would run the whole suite and start children of its own without end.
    if (qEnvironmentVariableIsSet("BEXA_SETTINGS_CHILD"))
        return runWithoutCredentialStore();
    if (qEnvironmentVariableIsSet("BEXA_SETTINGS_LOCKED_CHILD"))
        return runLockedKeyringStep();
    TestSettings test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings.moc"
