// The settings page driven as a user would: typing, clicking Save, answering the dialog.
// Settings go to an INI file in a temporary folder and the password to the Secret Service of
// the test session (scripts/test provides a private one).

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "miner/miner_scan_targets.h"
#include "net/neighbour_limit.h"
#include "net/service_url.h"
#include "net/slot_queue.h"
#include "settings/await_task.h"
#include "settings/credential_store.h"
#include "settings/settings.h"
#include "ui/app/app_theme.h"
#include "ui/app/bexa.h"
#include "ui/common/app_context.h"
#include "ui/settings/outlined_field.h"
#include "ui/settings/settings_saved_dialog.h"
#include "ui/settings/settings_view.h"
#include "ui/settings/toggle_switch.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace
{

// A file that cannot be opened reads as empty text, so a test that expects content fails in its
// comparison and needs no check of its own.
QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Returns the logged messages of one sort, errors or plain ones, in log order. Tests compare the
// whole list, so an extra message fails them as well; this works because init() clears the log,
// which the whole process shares.
QStringList messages(bool errors)
{
    QStringList found;
    for (const EventRecord &record : EventLog::instance().records()) {
        if (const MessageRecord *message = record.message(); message && message->isError == errors)
            found.append(message->message);
    }
    return found;
}

// A store that fails in ways no real one can be made to: one setter throws.
class ThrowingSettings final : public Settings
{
public:
    // The getters return values that pass all of the page's checks. Otherwise Save would stop at a
    // refused field and never reach the setters below.
    QHostAddress scanIntervalFirst() const override { return QHostAddress(QStringLiteral("10.0.0.1")); }
    QHostAddress scanIntervalLast() const override { return QHostAddress(QStringLiteral("10.0.0.9")); }
    QString minerPassword() const override { return QStringLiteral("pw"); }
    bool isMinerPasswordKnown() const override { return true; }
    QString softwareChannel() const override { return QStringLiteral("latest"); }
    std::chrono::seconds selfRefreshInterval() const override { return 30s; }
    bool keepSettings() const override { return true; }
    qint64 maxParallelUpdates() const override { return 2; }
    QString scanMoreRanges() const override { return {}; }
    QString scanExclusions() const override { return {}; }
    bool leaveOutUpToDate() const override { return false; }
    // 0 stands for the default limit, which the page shows as an empty field.
    qint64 maxInFlight() const override { return 0; }
    QCoro::Task<bool> setScanIntervalFirst(QHostAddress) override { co_return true; }
    QCoro::Task<bool> setScanIntervalLast(QHostAddress) override { co_return true; }
    QCoro::Task<bool> setMinerPassword(QString) override { co_return true; }
    QCoro::Task<bool> setSoftwareChannel(QString) override { co_return true; }
    QCoro::Task<bool> setSelfRefreshInterval(std::chrono::duration<double>) override { co_return true; }
    QCoro::Task<bool> setKeepSettings(bool) override
    {
        // The exception is stored in the task and rethrown where the task is awaited, not at the
        // call. That needs the function to be a coroutine, which only the co_return after the
        // throw makes it; without that line the exception would leave the call directly.
        throw BexaException(QStringLiteral("disk on fire"));
        co_return true;
    }
    // The milder failure: it reports false and throws nothing. Together with the throwing setter
    // it lets a test see which of the two ends up in the log.
    QCoro::Task<bool> setMaxParallelUpdates(qint64) override { co_return false; }
    QCoro::Task<bool> setScanMoreRanges(QString) override { co_return true; }
    QCoro::Task<bool> setScanExclusions(QString) override { co_return true; }
    QCoro::Task<bool> setLeaveOutUpToDate(bool) override { co_return true; }
    QCoro::Task<bool> setMaxInFlight(qint64) override { co_return true; }
};

} // namespace

// A test opens a page with openPage(), edits it with setEntry() and setLines() and presses Save
// through clickSave(). The checks run within that click, but a save that passes them may finish
// later, so tests wait for a dialog, a signal or a message before they look further. Results are
// read from the page, the preferences file, the credential store, the event log and the list of
// dialogs. Several settings used here are static and outlive a test, so init() sets them and
// cleanup() puts them back.
class TestSettingsView final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the first test, and init() and cleanup() around every test
    // function, including each data row of one.
    void initTestCase();
    void init();
    void cleanup();

    void emptyStoreShowsTheDefaults();
    // A slot ending in _data is not a test; it fills the table whose rows the slot of the same
    // name runs through one by one.
    void checks_data();
    void checks();
    void entriesSavedAsConverted_data();
    void entriesSavedAsConverted();
    void connectionsAtOnceSizeTheGate();
    void firstFailingFieldTakesFocusAndButtonStaysUsable();
    void rangeChecks_data();
    void rangeChecks();
    void targetListChecks_data();
    void targetListChecks();
    void targetListsSaveAndReload();
    void sizeNoteCountsTheWholeScan();
    void unreadPasswordIsNotSavedOverTheStoredOne_data();
    void unreadPasswordIsNotSavedOverTheStoredOne();
    void successfulSaveWritesAllSevenAndConfirms();
    void dialogCloses_data();
    void dialogCloses();
    void saveButtonDisabledWhileSaving();
    void pageClosedDuringSaveStillRecordsTheOutcome();
    void failingWriteRecordsErrorWithoutDialog();
    void writeFailingOutrightRecordsItsText();
    void storeThatCannotLoadKeepsTheProgressIndicator();
    void reopenedPageShowsStoredValuesNotEdits();
    void languageChangeRelabelsKeepsEntriesAndTurnsRightToLeft();
    void screenshots();

private:
    // Works only between init() and cleanup(), since the folder exists only then.
    QString iniPath() const { return _dir->filePath(QStringLiteral("prefs.ini")); }
    std::unique_ptr<SettingsView> openPage();
    // Looks a control up by type and object name. A missing one ends the whole run at once through
    // qFatal, so callers can use the result without checking it for null.
    template <typename T> T *find(const SettingsView &view, const QString &name)
    {
        T *found = view.findChild<T *>(name);
        if (!found)
            qFatal("no control named %s", qPrintable(name));
        return found;
    }
    // Takes the name of the control, not of its frame: "password" is looked up as
    // "password_field". It returns the check message only; a field's note is a separate text.
    QString messageOf(const SettingsView &view, const QString &fieldName)
    {
        return find<OutlinedField>(view, fieldName + QStringLiteral("_field"))->message();
    }
    void setEntry(SettingsView &view, const QString &name, const QString &text);
    // Types `lines` into a list field, one after the other, as a user would.
    void setLines(SettingsView &view, const QString &name, const QStringList &lines);
    // Returns before a save that was accepted has necessarily finished.
    void clickSave(SettingsView &view);
    QString credential() const;

    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<AppContext> _context;
    // The process ID keeps test runs going on at the same time from reading or removing each
    // other's password.
    const QString _service = QStringLiteral("bexa-test-settings-view-%1").arg(QCoreApplication::applicationPid());
    // The pointers turn null when a dialog is deleted, but the entries stay. The size is thus the
    // number of dialogs opened since the list was last cleared, and a second save in one test has
    // to wait for 2.
    QList<QPointer<SettingsSavedDialog>> _dialogs;
};

// The hook is static and remains in place for the whole run, so one call is enough. It collects
// each confirmation dialog as it is opened; init() empties the list between tests.
void TestSettingsView::initTestCase()
{
    SettingsView::setDialogHook([this](SettingsSavedDialog &dialog) { _dialogs.append(&dialog); });
}

void TestSettingsView::init()
{
    // Any Qt warning fails the test, except the offscreen platform's note about size hints.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("^(?!This plugin does not support propagateSizeHints)")));
    _dir = std::make_unique<QTemporaryDir>();
    // A failed check here ends init() early, and Qt Test then skips the test function itself.
    QVERIFY(_dir->isValid());
    // Both stores are pointed at the test's own places before any page is opened, so that loading
    // and saving do not touch the user's settings.
    Settings::setCredentialService(_service);
    Settings::useStore(iniPath());
    _context = std::make_unique<AppContext>();
    _dialogs.clear();
    EventLog::instance().clear();
}

// Runs after a failed test as well, so it must undo whatever a test may have left behind, not only
// what init() set up.
void TestSettingsView::cleanup()
{
    // Some tests set this to 0 ms, and a failed check can leave them before they restore it. The
    // next page would then find its password unreadable.
    Settings::setCredentialTimeout(5s);
    // Drops the substitute source that a test may have installed, so that the next page loads from
    // the real store again.
    SettingsView::setSettingsSource({});
    // The password lives outside the temporary folder and would survive it. Left in place, it
    // would replace the default password that the next test expects.
    awaitTask(CredentialStore::remove(_service, QStringLiteral("miner_password"), 5s));
    // The store is moved off its path before the folder holding that path is deleted below.
    Settings::useStore(QString());
    _context.reset();
    _dir.reset();
}

// Asks the credential store directly and not through Settings, so a test sees what was really
// written and not a value kept in memory.
QString TestSettingsView::credential() const
{
    return awaitTask(CredentialStore::read(_service, QStringLiteral("miner_password"), 5s)).text;
}

// Returns a page that is shown, active and loaded. A page that fails to get there is still
// returned, but the warning fails the test through the rule set in init(), so callers need not
// check for it.
std::unique_ptr<SettingsView> TestSettingsView::openPage()
{
    auto view = std::make_unique<SettingsView>(*_context);
    view->resize(700, 900);
    view->show();
    // The tests compare QApplication::focusWidget(), which names a control of this page only while
    // its window is active.
    QApplication::setActiveWindow(view.get());
    if (!QTest::qWaitForWindowActive(view.get()))
        qWarning("settings page did not become active");
    // The 8 s limit outlasts the 5 s credential timeout that cleanup() sets, so a store that is
    // slow to answer still ends in a loaded page.
    if (!QTest::qWaitFor([&] { return view->isLoaded(); }, 8000)) {
        qWarning("settings did not load");
        // Puts the logged messages into the test output, because the reason for a failed load is
        // recorded there and not on the page.
        for (const EventRecord &record : EventLog::instance().records())
            if (record.message())
                qWarning("record: %s", qPrintable(record.message()->message));
    }
    return view;
}

// Replaces the text through key presses, so the field receives the same signals as from a user,
// which setText() would not all send. An empty text simply leaves the field cleared. The last
// check catches characters the field refused to take.
void TestSettingsView::setEntry(SettingsView &view, const QString &name, const QString &text)
{
    auto *edit = find<QLineEdit>(view, name);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, text);
    // A failed check returns from this helper only. The test is marked as failed, but its function
    // carries on with the next line.
    QCOMPARE(edit->text(), text);
}

void TestSettingsView::setLines(SettingsView &view, const QString &name, const QStringList &lines)
{
    auto *edit = find<QPlainTextEdit>(view, name);
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_Backspace);
    // Return is pressed between lines and not after the last one, so no empty line is added at the
    // end. A list holding one empty string types nothing and leaves the field empty.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            QTest::keyClick(edit, Qt::Key_Return);
        QTest::keyClicks(edit, lines[i]);
    }
    QCOMPARE(edit->toPlainText(), lines.join(u'\n'));
}

void TestSettingsView::clickSave(SettingsView &view)
{
    auto *save = find<QPushButton>(view, QStringLiteral("save_settings"));
    QVERIFY(save->isEnabled());
    // The button can lie below the visible part of the page; it is scrolled into view so that the
    // click reaches it.
    view.findChild<QScrollArea *>()->ensureWidgetVisible(save);
    QTest::mouseClick(save, Qt::LeftButton);
}

void TestSettingsView::emptyStoreShowsTheDefaults()
{
    const auto view = openPage();
    QVERIFY(view->isLoaded());
    // The whole list is compared: one load logs exactly one message, and there is no note about
    // defaults being used.
    QCOMPARE(messages(false), QStringList { QStringLiteral("Settings loaded.") });

    QCOMPARE(find<QLineEdit>(*view, QStringLiteral("interval_first"))->text(), QStringLiteral("192.168.1.2"));
    QCOMPARE(find<QLineEdit>(*view, QStringLiteral("interval_last"))->text(), QStringLiteral("192.168.1.254"));
    auto *password = find<QLineEdit>(*view, QStringLiteral("password"));
    QCOMPARE(password->text(), QStringLiteral("rudur"));
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QVERIFY(find<QRadioButton>(*view, QStringLiteral("software_channel_latest"))->isChecked());
    QCOMPARE(find<QRadioButton>(*view, QStringLiteral("software_channel_stable"))->text(), QStringLiteral("Stable"));
    QVERIFY(find<ToggleSwitch>(*view, QStringLiteral("keep_settings"))->isChecked());
    QCOMPARE(find<QLineEdit>(*view, QStringLiteral("self_refresh_interval"))->text(), QStringLiteral("30"));
    QCOMPARE(find<QLineEdit>(*view, QStringLiteral("max_parallel_updates"))->text(), QStringLiteral("2"));
    // Empty, standing for the default, which it shows.
    const QString fallback = QString::number(NeighbourLimit::defaultAttemptsInFlight());
    // The field stays empty on purpose. Text in it would be a fixed limit, while the placeholder
    // only shows which number applies.
    QCOMPARE(find<QLineEdit>(*view, QStringLiteral("max_in_flight"))->text(), QString());
    QCOMPARE(find<QLineEdit>(*view, QStringLiteral("max_in_flight"))->placeholderText(), fallback);
    const QString note = find<OutlinedField>(*view, QStringLiteral("max_in_flight_field"))->note();
    // Only the start of the note is compared, because the number depends on the machine and the
    // rest of the sentence describes where it came from.
    QVERIFY2(note.startsWith(QStringLiteral("Default ") + fallback + QStringLiteral(" (from this machine's")),
        qPrintable(note));

    // The labels, top to bottom, then the button.
    const QStringList names = { QStringLiteral("interval_first"), QStringLiteral("interval_last"),
        QStringLiteral("password"), QStringLiteral("software_channel"), QStringLiteral("keep_settings"),
        QStringLiteral("self_refresh_interval"), QStringLiteral("max_parallel_updates"),
        QStringLiteral("max_in_flight") };
    // The label for the switch is empty because its title is a separate text beside it, checked
    // after the loop.
    const QStringList labels = { QStringLiteral("IP Range: First Address"), QStringLiteral("IP Range: Last Address"),
        QStringLiteral("Miner Password ( Default : rudur )"), QStringLiteral("Select Firmware Version"), QString(),
        QStringLiteral("Self Refresh Interval ( 0 : Never ) "),
        QStringLiteral("Maximum Parallel Updates ( keep low, avoid overloading upstream "
                       "connection to miners )"),
        QStringLiteral("Connections to addresses on the network at once") };
    // Starting at -1 lets a field at the very top, y = 0, pass the strict comparison.
    int previousTop = -1;
    for (qsizetype i = 0; i < names.size(); ++i) {
        auto *field = find<OutlinedField>(*view, names[i] + QStringLiteral("_field"));
        QCOMPARE(field->label(), labels[i]);
        // Positions are converted to the page's coordinates, since the y of a field counts from
        // its own parent and could not be compared across parents.
        const int top = field->mapTo(view.get(), QPoint()).y();
        QVERIFY2(top > previousTop, qPrintable(names[i]));
        previousTop = top;
    }
    QCOMPARE(find<QLabel>(*view, QStringLiteral("keep_settings_title"))->text(),
        QStringLiteral("Save current miner configuration"));
    auto *save = find<QPushButton>(*view, QStringLiteral("save_settings"));
    QCOMPARE(save->text(), QStringLiteral("Save Settings"));
    QVERIFY(!save->icon().isNull());
    // previousTop now holds the position of the last field, so this places the button below all of
    // them.
    QVERIFY(save->mapTo(view.get(), QPoint()).y() > previousTop);
}

// Each row puts one bad entry into one field and leaves the others at their defaults. The rows
// also fix the order of the number checks: numeric first, then the lower bound, then whole number,
// then size. An entry that breaks two rules shows the message of the earlier one.
void TestSettingsView::checks_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("message");

    const QString empty = QStringLiteral("This field cannot be empty.");
    const QString ip = QStringLiteral("This field requires a valid IP.");
    const QString numeric = QStringLiteral("Value must be numeric.");
    const QString atLeast0 = QStringLiteral("Value must be greater than or equal to 0.");
    const QString atLeast1 = QStringLiteral("Value must be greater than or equal to 1.");
    const QString whole = QStringLiteral("Value must be a whole number.");

    QTest::newRow("first empty") << "interval_first"
                                 << "" << empty;
    QTest::newRow("first spaces") << "interval_first"
                                  << "   " << empty;
    QTest::newRow("first 256") << "interval_first"
                               << "192.168.1.256" << ip;
    QTest::newRow("first IPv6") << "interval_first"
                                << "::1" << ip;
    QTest::newRow("first three groups") << "interval_first"
                                        << "10.0.0" << ip;
    QTest::newRow("first leading space") << "interval_first"
                                         << " 10.0.0.1" << ip;
    QTest::newRow("first four digits") << "interval_first"
                                       << "10.0.0.1000" << ip;
    // All four groups are in range, so this gets a message of its own. Some parsers read a leading
    // zero as octal, which would make such an address ambiguous.
    QTest::newRow("first leading zero") << "interval_first"
                                        << "10.0.01.1"
                                        << "Leading zeros are not allowed in an IP.";
    QTest::newRow("last text") << "interval_last"
                               << "abc" << ip;
    QTest::newRow("last empty") << "interval_last"
                                << "" << empty;
    QTest::newRow("password empty") << "password"
                                    << "" << empty;
    QTest::newRow("password spaces") << "password"
                                     << "    " << empty;
    QTest::newRow("refresh text") << "self_refresh_interval"
                                  << "abc" << numeric;
    // An empty number is reported as not numeric, not as an empty field. In max_in_flight an empty
    // entry is even accepted and means the default.
    QTest::newRow("refresh empty") << "self_refresh_interval"
                                   << "" << numeric;
    QTest::newRow("refresh -1") << "self_refresh_interval"
                                << "-1" << atLeast0;
    // Accepted as a number and below 0, so the lower bound answers before the whole-number check
    // is reached.
    QTest::newRow("refresh -Infinity") << "self_refresh_interval"
                                       << "-Infinity" << atLeast0;
    QTest::newRow("refresh fraction") << "self_refresh_interval"
                                      << "1.5" << whole;
    QTest::newRow("refresh exponent") << "self_refresh_interval"
                                      << "1e3" << whole;
    // NaN is neither below nor above any bound, so comparisons alone would let it through; the
    // whole-number check has to stop it.
    QTest::newRow("refresh NaN") << "self_refresh_interval"
                                 << "NaN" << whole;
    QTest::newRow("refresh Infinity") << "self_refresh_interval"
                                      << "Infinity" << whole;
    // A 64-bit signed number ends at 9223372036854775807. This one has 20 digits and must be
    // refused, not cut off or wrapped.
    QTest::newRow("refresh beyond 64 bits") << "self_refresh_interval"
                                            << "99999999999999999999"
                                            << "Value is too large.";
    // This is 2^63, one more than the largest signed 64-bit value. Read as signed bits it would
    // turn negative.
    QTest::newRow("refresh hex beyond 64 bits") << "self_refresh_interval"
                                                << "0x8000000000000000"
                                                << "Value is too large.";
    // The refresh timer holds at most 2,147,483 s; longer waits would wrap into a refresh
    // storm or no refresh at all.
    const QString timerLimit = QStringLiteral("Value must be less than or equal to 2147483 (about 24 days).");
    // The timer counts milliseconds in a 32-bit int, up to 2147483647. 2147483 s is 2147483000 ms
    // and fits; 2147484 s is 2147484000 ms and does not.
    QTest::newRow("refresh one past the timer's limit") << "self_refresh_interval"
                                                        << "2147484" << timerLimit;
    // 4294968 s is 4294968000 ms, and 4294968000 - 4294967296 leaves 704 ms, so a wait of 49 days
    // would become a refresh more than once a second.
    QTest::newRow("refresh that wraps to 0.7 s") << "self_refresh_interval"
                                                 << "4294968" << timerLimit;
    // 30 days are 2592000000 ms, which a 32-bit int would hold as a negative number.
    QTest::newRow("refresh 30 days") << "self_refresh_interval"
                                     << "2592000" << timerLimit;
    // 2147483647 fits an int as seconds, but the limit applies after the conversion to
    // milliseconds. It also shows that hex entries go through the same bound.
    QTest::newRow("refresh hex past the limit") << "self_refresh_interval"
                                                << "0x7FFFFFFF" << timerLimit;
    QTest::newRow("first after the default last") << "interval_first"
                                                  << "192.168.1.255"
                                                  << "The first address must not come after the last address.";
    QTest::newRow("parallel 0") << "max_parallel_updates"
                                << "0" << atLeast1;
    // Both the lower bound and the whole-number rule are broken; the lower bound is reported.
    QTest::newRow("parallel 0.5") << "max_parallel_updates"
                                  << "0.5" << atLeast1;
    QTest::newRow("parallel text") << "max_parallel_updates"
                                   << "two" << numeric;
    // The prefix alone has no digits, so it is not a number and must not be read as 0.
    QTest::newRow("parallel hex without digits") << "max_parallel_updates"
                                                 << "0x" << numeric;
    // The value is whole, but the way it is written is not: a decimal point is refused even when
    // only a zero follows.
    QTest::newRow("parallel 1.0") << "max_parallel_updates"
                                  << "1.0" << whole;
    QTest::newRow("in flight 0") << "max_in_flight"
                                 << "0" << atLeast1;
    QTest::newRow("in flight text") << "max_in_flight"
                                    << "many" << numeric;
    QTest::newRow("in flight past a million") << "max_in_flight"
                                              << "1000001"
                                              << "Value must be less than or equal to 1000000 (a million "
                                                 "connections).";
}

// The message is compared right after the click without waiting, because checks run before
// anything is saved. The rest proves that a refusal has no side effects: the preferences file does
// not exist, the log holds nothing but the load, and no dialog was opened.
void TestSettingsView::checks()
{
    QFETCH(QString, field);
    QFETCH(QString, entry);
    QFETCH(QString, message);
    const auto view = openPage();
    setEntry(*view, field, entry);
    clickSave(*view);

    QCOMPARE(messageOf(*view, field), message);
    auto *shown = find<OutlinedField>(*view, field + QStringLiteral("_field"))
                      ->findChild<QLabel *>(QStringLiteral("fieldMessage"));
    // messageOf() returns the text the field holds; this makes sure that the label showing it is
    // really on screen.
    QVERIFY(shown->isVisible());
    // Nothing written, nothing recorded, the button usable again.
    QVERIFY(!QFile::exists(iniPath()));
    QCOMPARE(messages(false), QStringList { QStringLiteral("Settings loaded.") });
    QCOMPARE(messages(true), QStringList());
    QVERIFY(_dialogs.isEmpty());
    QVERIFY(find<QPushButton>(*view, QStringLiteral("save_settings"))->isEnabled());
    QVERIFY(!view->isSaving());
}

// Rows that must be accepted, with the line they leave in the file. The stored key is not always
// the name of the control: interval_first is saved as scan_interval_first.
void TestSettingsView::entriesSavedAsConverted_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("storedLine"); // what the preferences file holds afterwards

    QTest::newRow("refresh 0 turns refreshing off") << "self_refresh_interval"
                                                    << "0"
                                                    << "self_refresh_interval=0";
    // Numbers are trimmed before they are read, unlike addresses, where a leading space is
    // refused.
    QTest::newRow("refresh with spaces") << "self_refresh_interval"
                                         << " 45 "
                                         << "self_refresh_interval=45";
    // Stored in decimal whatever the notation: 0x1F is 1 * 16 + 15 = 31.
    QTest::newRow("refresh hex") << "self_refresh_interval"
                                 << "0x1F"
                                 << "self_refresh_interval=31";
    QTest::newRow("refresh plus sign") << "self_refresh_interval"
                                       << "+7"
                                       << "self_refresh_interval=7";
    // The largest accepted interval; checks_data() has the refused 2147484, so the two rows pin
    // the limit from both sides.
    QTest::newRow("refresh at the timer's limit") << "self_refresh_interval"
                                                  << "2147483"
                                                  << "self_refresh_interval=2147483";
    QTest::newRow("parallel hex") << "max_parallel_updates"
                                  << "0x10"
                                  << "max_parallel_updates=16";
    // The largest signed 64-bit value. This field has no upper limit of its own, so only the range
    // of the type bounds it.
    QTest::newRow("parallel largest") << "max_parallel_updates"
                                      << "9223372036854775807"
                                      << "max_parallel_updates=9223372036854775807";
    QTest::newRow("in flight") << "max_in_flight"
                               << " 3000 "
                               << "max_in_flight=3000";
    // An empty field is stored as 0, while a typed 0 is refused in checks_data(). So 0 in the file
    // can only mean that the default is wanted.
    QTest::newRow("in flight emptied: the default") << "max_in_flight"
                                                    << ""
                                                    << "max_in_flight=0";
    QTest::newRow("first address") << "interval_first"
                                   << "10.0.0.1"
                                   << "scan_interval_first=10.0.0.1";
    // With the default last address this makes a range of billions of addresses. Size alone does
    // not stop a save; it only adds a note.
    QTest::newRow("first address zeros") << "interval_first"
                                         << "0.0.0.0"
                                         << "scan_interval_first=0.0.0.0";
    QTest::newRow("last address all ones") << "interval_last"
                                           << "255.255.255.255"
                                           << "scan_interval_last=255.255.255.255";
}

void TestSettingsView::entriesSavedAsConverted()
{
    QFETCH(QString, field);
    QFETCH(QString, entry);
    QFETCH(QString, storedLine);
    const auto view = openPage();
    setEntry(*view, field, entry);
    clickSave(*view);
    // The dialog opens once the save is complete, so the file can be read from here on.
    QTRY_COMPARE(_dialogs.size(), 1);
    QCOMPARE(messageOf(*view, field), QString());
    const QString text = readText(iniPath());
    // The line break is part of the search; without it "=45" would also be found in "=450".
    QVERIFY2(text.contains(storedLine + u'\n'), qPrintable(text));
}

// Follows the connection limit through a refused entry, a saved one, a reopened page and back to
// the default. A saved value has to reach the gate at once, without a restart.
void TestSettingsView::connectionsAtOnceSizeTheGate()
{
    const int fallback = NeighbourLimit::defaultAttemptsInFlight();
    // The gate is shared by the whole process, and an earlier test may have saved another limit,
    // so it is put back to the default first.
    NeighbourLimit::setAttemptsInFlight(0);
    QCOMPARE(NeighbourLimit::gate().limit(), fallback);
    {
        const auto view = openPage();
        // A refused entry changes nothing.
        setEntry(*view, QStringLiteral("max_in_flight"), QStringLiteral("-3"));
        clickSave(*view);
        QCOMPARE(messageOf(*view, QStringLiteral("max_in_flight")),
            QStringLiteral("Value must be greater than or equal to 1."));
        QCOMPARE(NeighbourLimit::gate().limit(), fallback);

        setEntry(*view, QStringLiteral("max_in_flight"), QStringLiteral("3000"));
        clickSave(*view);
        QTRY_COMPARE(_dialogs.size(), 1);
        QCOMPARE(NeighbourLimit::gate().limit(), 3000);
    }
    // The next page, and the next run, start from the stored value.
    Settings::useStore(iniPath());
    // The value is read here without a page or a loaded settings object.
    QCOMPARE(Settings::storedMaxInFlight(), 3000);
    const auto view = openPage();
    QCOMPARE(find<QLineEdit>(*view, QStringLiteral("max_in_flight"))->text(), QStringLiteral("3000"));
    setEntry(*view, QStringLiteral("max_in_flight"), QString());
    clickSave(*view);
    // The first save's dialog is still counted in the list, so the second one makes 2.
    QTRY_COMPARE(_dialogs.size(), 2);
    // Emptying the field stores 0, but the gate takes the default it stands for and not a limit of
    // 0.
    QCOMPARE(NeighbourLimit::gate().limit(), fallback);
}

// Two fields are wrong at the same time. Both get their message on the first press, but the focus
// can go to only one, and that is the upper one.
void TestSettingsView::firstFailingFieldTakesFocusAndButtonStaysUsable()
{
    const auto view = openPage();
    setEntry(*view, QStringLiteral("interval_last"), QStringLiteral("300.1.1.1"));
    setEntry(*view, QStringLiteral("self_refresh_interval"), QStringLiteral("-5"));
    clickSave(*view);

    QCOMPARE(messageOf(*view, QStringLiteral("interval_first")), QString());
    QCOMPARE(messageOf(*view, QStringLiteral("interval_last")), QStringLiteral("This field requires a valid IP."));
    QCOMPARE(messageOf(*view, QStringLiteral("self_refresh_interval")),
        QStringLiteral("Value must be greater than or equal to 0."));
    QCOMPARE(QApplication::focusWidget(), find<QLineEdit>(*view, QStringLiteral("interval_last")));
    // One refused field holds back the whole save, including the fields that were fine.
    QVERIFY(!QFile::exists(iniPath()));

    // Messages stay while the entry is corrected, until the next press.
    setEntry(*view, QStringLiteral("interval_last"), QStringLiteral("192.168.1.200"));
    QCOMPARE(messageOf(*view, QStringLiteral("interval_last")), QStringLiteral("This field requires a valid IP."));
    clickSave(*view);
    QCOMPARE(messageOf(*view, QStringLiteral("interval_last")), QString());
    // With the address corrected, the next field that still fails gets the focus.
    QCOMPARE(QApplication::focusWidget(), find<QLineEdit>(*view, QStringLiteral("self_refresh_interval")));

    setEntry(*view, QStringLiteral("self_refresh_interval"), QStringLiteral("60"));
    clickSave(*view);
    QTRY_COMPARE(_dialogs.size(), 1);
    QCOMPARE(messageOf(*view, QStringLiteral("self_refresh_interval")), QString());
    QVERIFY(readText(iniPath()).contains(QStringLiteral("scan_interval_last=192.168.1.200")));
}

// Pairs of addresses with the message and the note they lead to. A message blocks the save and a
// note does not, so rows with only a note are saved.
void TestSettingsView::rangeChecks_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::addColumn<QString>("message"); // under the first address; empty: saved
    QTest::addColumn<QString>("note"); // under the last address

    const QString reversed = QStringLiteral("The first address must not come after the last address.");
    QTest::newRow("reversed") << "10.0.0.9"
                              << "10.0.0.1" << reversed << "";
    // The last group alone, 0 against 255, looks to be in order. Only a comparison of the whole
    // addresses finds this pair reversed.
    QTest::newRow("reversed across a group") << "10.0.1.0"
                                             << "10.0.0.255" << reversed << "";
    // Both ends belong to the range, so equal addresses are a valid scan of one.
    QTest::newRow("one address") << "10.0.0.5"
                                 << "10.0.0.5"
                                 << ""
                                 << "";
    // 256 * 256 = 65,536 addresses, the largest range that still gets no note.
    QTest::newRow("exactly a /16") << "10.1.0.0"
                                   << "10.1.255.255"
                                   << ""
                                   << "";
    QTest::newRow("one more than a /16")
        << "10.1.0.0"
        << "10.2.0.0"
        << ""
        << "Large range: 65,537 addresses, more than a /16. A scan probes every one of them.";
    QTest::newRow("a /8") << "10.0.0.0"
                          << "10.255.255.255"
                          << ""
                          << "Large range: 16,777,216 addresses, more than a /16. A scan probes every one of them.";
}

// A reversed range is refused; a very large one is saved with a note that stays in view.
void TestSettingsView::rangeChecks()
{
    QFETCH(QString, first);
    QFETCH(QString, last);
    QFETCH(QString, message);
    QFETCH(QString, note);
    const auto view = openPage();
    setEntry(*view, QStringLiteral("interval_first"), first);
    setEntry(*view, QStringLiteral("interval_last"), last);
    auto *lastField = find<OutlinedField>(*view, QStringLiteral("interval_last_field"));
    QCOMPARE(lastField->note(), note); // shown while typing, before any save
    clickSave(*view);

    QCOMPARE(messageOf(*view, QStringLiteral("interval_first")), message);
    QCOMPARE(messageOf(*view, QStringLiteral("interval_last")), QString());
    // shownText() is what stands under the field. The last address has no check message in any
    // row, so its note is what must remain visible after the save.
    QCOMPARE(lastField->shownText(), note);
    QCOMPARE(lastField->findChild<QLabel *>(QStringLiteral("fieldMessage"))->isVisible(), !note.isEmpty());
    // A row with a message expects a refusal, so it ends here; waiting for a dialog below would
    // only run into the time limit.
    if (!message.isEmpty()) {
        QCOMPARE(QApplication::focusWidget(), find<QLineEdit>(*view, QStringLiteral("interval_first")));
        QVERIFY(!QFile::exists(iniPath()));
        QVERIFY(_dialogs.isEmpty());
        return;
    }
    QTRY_COMPARE(_dialogs.size(), 1);
    const QString text = readText(iniPath());
    QVERIFY2(text.contains(QStringLiteral("scan_interval_first=") + first + u'\n'), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("scan_interval_last=") + last + u'\n'), qPrintable(text));
}

void TestSettingsView::targetListChecks_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("cursorLine"); // where the cursor is put: the first refused line

    // The first line shows that a comment after a target is allowed; only the second one is
    // refused.
    QTest::newRow("0.0.0.0/0") << "more_ranges" << QStringList { u"10.1.0.0/22  # room 1"_s, u"0.0.0.0/0"_s }
                               << "Line 2 (\"0.0.0.0/0\"): a /0 block is every IPv4 address there is; a target may "
                                  "hold at most a /8 (16,777,216 addresses)."
                               << 1;
    // Comment lines and empty lines are skipped as targets but still counted, so the number in the
    // message matches what the user sees in the list.
    QTest::newRow("IPv6") << "more_ranges" << QStringList { u"# spare"_s, u""_s, u"fe80::1"_s }
                          << "Line 3 (\"fe80::1\"): \"fe80::1\" is an IPv6 address; only IPv4 addresses are "
                             "scanned."
                          << 2;
    // Five of the seven lines are bad: 2, 3, 5, 6 and 7. The first three are spelled out and the
    // remaining two are summed up, which keeps the message short for a long list.
    QTest::newRow("several bad lines") << "more_ranges"
                                       << QStringList { u"10.0.0.1"_s, u"a"_s, u"b"_s, u"10.2.0.0/23"_s, u"c"_s, u"d"_s,
                                              u"e"_s }
                                       << "Line 2 (\"a\"): not an IPv4 address, a FIRST-LAST range or a CIDR block "
                                          "(a.b.c.d/n).\n"
                                          "Line 3 (\"b\"): not an IPv4 address, a FIRST-LAST range or a CIDR block "
                                          "(a.b.c.d/n).\n"
                                          "Line 5 (\"c\"): not an IPv4 address, a FIRST-LAST range or a CIDR block "
                                          "(a.b.c.d/n).\n"
                                          "2 more lines are refused."
                                       << 1;
    QTest::newRow("reversed exclusion") << "exclude" << QStringList { u"10.0.0.9-10.0.0.1"_s }
                                        << "Line 1 (\"10.0.0.9-10.0.0.1\"): the first address comes after the "
                                           "last; write 10.0.0.1-10.0.0.9."
                                        << 0;
    // The line itself is valid. It is refused because the /24 covers the default pair, .2 to .254,
    // and no further ranges are given, so nothing would be left to scan.
    QTest::newRow("exclusions remove everything")
        << "exclude" << QStringList { u"192.168.1.0/24 # the whole default range"_s }
        << "These exclusions leave no address to scan." << 0;
}

// A refused line is named with its number and text under its list; the list takes the focus
// with the cursor on that line; nothing is written.
void TestSettingsView::targetListChecks()
{
    QFETCH(QString, field);
    QFETCH(QStringList, lines);
    QFETCH(QString, message);
    QFETCH(int, cursorLine);
    const auto view = openPage();
    setLines(*view, field, lines);
    clickSave(*view);
    QCOMPARE(messageOf(*view, field), message);
    auto *edit = find<QPlainTextEdit>(*view, field);
    QCOMPARE(QApplication::focusWidget(), edit);
    QCOMPARE(edit->textCursor().blockNumber(), cursorLine);
    QVERIFY(!QFile::exists(iniPath()));
    QVERIFY(_dialogs.isEmpty());

    // Corrected, the lists are saved.
    setLines(*view, field, { QStringLiteral("10.0.0.1") });
    clickSave(*view);
    QTRY_COMPARE(_dialogs.size(), 1);
    QCOMPARE(messageOf(*view, field), QString());
}

// The lists sit below the first/last pair, keep what the user typed (comments too) through a
// save, and come back on the next page and in the next run; the scan reads them.
void TestSettingsView::targetListsSaveAndReload()
{
    const auto view = openPage();
    const int lastTop
        = find<OutlinedField>(*view, QStringLiteral("interval_last_field"))->mapTo(view.get(), QPoint()).y();
    const int moreTop
        = find<OutlinedField>(*view, QStringLiteral("more_ranges_field"))->mapTo(view.get(), QPoint()).y();
    const int excludeTop = find<OutlinedField>(*view, QStringLiteral("exclude_field"))->mapTo(view.get(), QPoint()).y();
    const int passwordTop
        = find<OutlinedField>(*view, QStringLiteral("password_field"))->mapTo(view.get(), QPoint()).y();
    // Top to bottom: last address, more ranges, exclusions, password.
    QVERIFY(lastTop < moreTop && moreTop < excludeTop && excludeTop < passwordTop);
    QCOMPARE(find<OutlinedField>(*view, QStringLiteral("more_ranges_field"))->label(), QStringLiteral("More ranges"));
    QCOMPARE(find<OutlinedField>(*view, QStringLiteral("exclude_field"))->label(), QStringLiteral("Exclude"));
    QVERIFY(find<QPlainTextEdit>(*view, QStringLiteral("more_ranges"))->placeholderText().contains(u"10.1.0.0/22"));

    const QStringList more { QStringLiteral("10.1.0.0/22   # containers A-D"), QStringLiteral("10.1.8.10-50"),
        QString(), QStringLiteral("10.2.0.0/23") };
    const QStringList exclude { QStringLiteral("10.1.0.1 # router"), QStringLiteral("192.168.1.1") };
    setLines(*view, QStringLiteral("more_ranges"), more);
    setLines(*view, QStringLiteral("exclude"), exclude);
    clickSave(*view);
    QTRY_COMPARE(_dialogs.size(), 1);

    Settings::useStore(iniPath()); // the next run
    // Kept until the end of the test: after the second save this same object must report the
    // emptied lists.
    const auto settings = awaitTask(Settings::getInstance());
    QCOMPARE(settings->scanMoreRanges(), more.join(u'\n'));
    QCOMPARE(settings->scanExclusions(), exclude.join(u'\n'));
    const auto reopened = openPage();
    QCOMPARE(find<QPlainTextEdit>(*reopened, QStringLiteral("more_ranges"))->toPlainText(), more.join(u'\n'));
    QCOMPARE(find<QPlainTextEdit>(*reopened, QStringLiteral("exclude"))->toPlainText(), exclude.join(u'\n'));
    // What a scan of these settings walks: the pair and the three targets, less the router
    // (192.168.1.1 lies outside the pair: it takes nothing away).
    const MinerScanRange range = ScanTargets::scanRange(settings->scanIntervalFirst(), settings->scanIntervalLast(),
        settings->scanMoreRanges(), settings->scanExclusions());
    QCOMPARE(range.size(), quint64(253 + 1024 - 1 + 41 + 512));

    // Emptied, they are saved empty.
    setLines(*reopened, QStringLiteral("more_ranges"), { QString() });
    setLines(*reopened, QStringLiteral("exclude"), { QString() });
    clickSave(*reopened);
    // Two dialogs by now, one from each page; the list is not cleared within a test.
    QTRY_COMPARE(_dialogs.size(), 2);
    QCOMPARE(settings->scanMoreRanges(), QString());
    QCOMPARE(settings->scanExclusions(), QString());
}

// The large-scan note counts every address the scan walks, and follows the lists as typed.
void TestSettingsView::sizeNoteCountsTheWholeScan()
{
    const auto view = openPage();
    auto *lastField = find<OutlinedField>(*view, QStringLiteral("interval_last_field"));
    // The default pair holds 253 addresses, far below the size that needs a note.
    QCOMPARE(lastField->note(), QString());
    setLines(*view, QStringLiteral("more_ranges"), { QStringLiteral("10.0.0.0/16") });
    // 65,536 from the /16 and 253 from the default pair make 65,789. The note stands under the
    // last address even though the list caused it.
    QCOMPARE(lastField->note(),
        QStringLiteral("Large range: 65,789 addresses, more than a /16. A scan probes every one of them."));
    // Overlaps count once.
    setLines(*view, QStringLiteral("more_ranges"), { QStringLiteral("10.0.0.0/16"), QStringLiteral("10.0.1.0/24") });
    QCOMPARE(lastField->note(),
        QStringLiteral("Large range: 65,789 addresses, more than a /16. A scan probes every one of them."));
    // The excluded /24 lies inside the /16: 65,789 - 256 = 65,533, which is under 65,536 again.
    setLines(*view, QStringLiteral("exclude"), { QStringLiteral("10.0.255.0/24") });
    QCOMPARE(lastField->note(), QString()); // 65,533: no more than a /16
    // The refused /0 line is left out of the count: 16,777,216 + 253 - 256 = 16,777,213.
    setLines(*view, QStringLiteral("more_ranges"), { QStringLiteral("10.0.0.0/8"), QStringLiteral("0.0.0.0/0") });
    QCOMPARE(lastField->note(),
        QStringLiteral("Large range: 16,777,213 addresses, more than a /16. A scan probes every one of them."));
    clickSave(*view);
    QVERIFY(!messageOf(*view, QStringLiteral("more_ranges")).isEmpty()); // the /0 is refused all the same
}

// Two ways to go on after a password could not be read. In both, the stored password may change
// only if the user typed another one.
void TestSettingsView::unreadPasswordIsNotSavedOverTheStoredOne_data()
{
    QTest::addColumn<QString>("typed"); // what the user types into the empty field
    QTest::addColumn<QString>("storedAfter");
    QTest::newRow("nothing typed: the stored one stays") << ""
                                                         << "the-real-one";
    QTest::newRow("a new one typed: it is saved") << "typed-anew"
                                                  << "typed-anew";
}

// A credential store that answers after the time limit: the page must neither show the
// default nor save it over the password the store really holds.
void TestSettingsView::unreadPasswordIsNotSavedOverTheStoredOne()
{
    QFETCH(QString, typed);
    QFETCH(QString, storedAfter);
    // Written straight to the credential store, so the page meets a password that it did not save
    // itself.
    QCOMPARE(awaitTask(
                 CredentialStore::write(_service, QStringLiteral("miner_password"), QStringLiteral("the-real-one"), 5s))
                 .outcome,
        CredentialStore::Outcome::Ok);
    Settings::setCredentialTimeout(0ms); // no Secret Service answers within it

    const auto view = openPage();
    auto *password = find<QLineEdit>(*view, QStringLiteral("password"));
    auto *field = find<OutlinedField>(*view, QStringLiteral("password_field"));
    // An empty field and not the default: a default shown here would look like the stored password
    // and could be saved over it.
    QCOMPARE(password->text(), QString());
    QCOMPARE(field->note(), QStringLiteral("The stored password could not be read. Leave this empty to keep it."));
    QVERIFY(field->findChild<QLabel *>(QStringLiteral("fieldMessage"))->isVisible());
    QCOMPARE(field->message(), QString()); // a notice, not an error

    // The store answers again by the time the user saves.
    Settings::setCredentialTimeout(5s);
    // With nothing to type the field is left alone completely, as it would be by a user who
    // follows the notice.
    if (!typed.isEmpty())
        setEntry(*view, QStringLiteral("password"), typed);
    // Another setting is changed as well, to show that an unread password does not hold up the
    // rest of the save.
    setEntry(*view, QStringLiteral("max_parallel_updates"), QStringLiteral("3"));
    clickSave(*view);
    QTRY_COMPARE(_dialogs.size(), 1);
    QCOMPARE(field->message(), QString());
    QCOMPARE(credential(), storedAfter);
    QVERIFY(readText(iniPath()).contains(QStringLiteral("max_parallel_updates=3")));
    // The notice goes away once a new password is saved. When the field was left empty it stays,
    // because the page still does not know the stored one.
    QCOMPARE(field->note().isEmpty(), !typed.isEmpty());

    // A page opened later reads the store again and shows what it holds.
    const auto later = openPage();
    QCOMPARE(find<QLineEdit>(*later, QStringLiteral("password"))->text(), storedAfter);
    QCOMPARE(find<OutlinedField>(*later, QStringLiteral("password_field"))->note(), QString());
}

// Changes seven settings away from their defaults, saves once and reads all of them back on a new
// page. A setting that is not written would show its default there and fail.
void TestSettingsView::successfulSaveWritesAllSevenAndConfirms()
{
    const auto view = openPage();
    setEntry(*view, QStringLiteral("interval_first"), QStringLiteral("127.0.0.2"));
    setEntry(*view, QStringLiteral("interval_last"), QStringLiteral("127.0.0.40"));
    // The space at the end belongs to the password and must survive; trimming is right for numbers
    // but not here.
    setEntry(*view, QStringLiteral("password"), QStringLiteral("hunter2 "));
    QTest::mouseClick(find<QRadioButton>(*view, QStringLiteral("software_channel_stable")), Qt::LeftButton);
    // The switch's title flips it like the switch itself.
    auto *title = find<QLabel>(*view, QStringLiteral("keep_settings_title"));
    QTest::mouseClick(title, Qt::LeftButton);
    QVERIFY(!find<ToggleSwitch>(*view, QStringLiteral("keep_settings"))->isChecked());
    setEntry(*view, QStringLiteral("self_refresh_interval"), QStringLiteral("0"));
    setEntry(*view, QStringLiteral("max_parallel_updates"), QStringLiteral("8"));
    clickSave(*view);

    QTRY_COMPARE(_dialogs.size(), 1);
    SettingsSavedDialog *dialog = _dialogs.first();
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("dialogTitle"))->text(), QStringLiteral("Settings Saved"));
    QCOMPARE(dialog->okButton()->text(), QStringLiteral("OK"));
    QVERIFY(!dialog->findChild<QLabel *>(QStringLiteral("dialogIcon"))->pixmap().isNull());
    // The exact list in order: one save logs one message, whatever the number of settings written.
    QCOMPARE(messages(false), (QStringList { QStringLiteral("Settings loaded."), QStringLiteral("Settings saved.") }));
    QCOMPARE(messages(true), QStringList());
    QVERIFY(find<QPushButton>(*view, QStringLiteral("save_settings"))->isEnabled());

    // The next run reads every value back; the password only from the credential store.
    const QString text = readText(iniPath());
    // Looks for the password anywhere in the file, under any key, because it must be kept only in
    // the credential store.
    QVERIFY2(!text.contains(QStringLiteral("hunter2")), qPrintable(text));
    QCOMPARE(credential(), QStringLiteral("hunter2 "));
    // Naming the store again stands for a restart, so the values below come from what was saved.
    Settings::useStore(iniPath());
    const auto reopened = openPage();
    QCOMPARE(find<QLineEdit>(*reopened, QStringLiteral("interval_first"))->text(), QStringLiteral("127.0.0.2"));
    QCOMPARE(find<QLineEdit>(*reopened, QStringLiteral("interval_last"))->text(), QStringLiteral("127.0.0.40"));
    QCOMPARE(find<QLineEdit>(*reopened, QStringLiteral("password"))->text(), QStringLiteral("hunter2 "));
    QVERIFY(find<QRadioButton>(*reopened, QStringLiteral("software_channel_stable"))->isChecked());
    QVERIFY(!find<ToggleSwitch>(*reopened, QStringLiteral("keep_settings"))->isChecked());
    QCOMPARE(find<QLineEdit>(*reopened, QStringLiteral("self_refresh_interval"))->text(), QStringLiteral("0"));
    QCOMPARE(find<QLineEdit>(*reopened, QStringLiteral("max_parallel_updates"))->text(), QStringLiteral("8"));
}

void TestSettingsView::dialogCloses_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("OK") << "ok";
    QTest::newRow("click outside") << "outside";
    QTest::newRow("Escape") << "escape";
}

// Whichever way the dialog is closed, it must be deleted and must leave the same pair of
// navigation records.
void TestSettingsView::dialogCloses()
{
    QFETCH(QString, how);
    const auto view = openPage();
    // Nothing was edited: saving unchanged values is allowed and is confirmed as well.
    clickSave(*view);
    QTRY_COMPARE(_dialogs.size(), 1);
    QPointer<SettingsSavedDialog> dialog = _dialogs.first();
    QCOMPARE(dialog->geometry(), view->rect()); // covers the window: the page takes no clicks
    // The click outside goes to the dialog widget itself, near its corner: the widget covers the
    // whole page, and its box with the button does not reach there.
    if (how == u"ok")
        QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
    else if (how == u"outside")
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
    else
        QTest::keyClick(dialog->okButton(), Qt::Key_Escape);
    // Waits until the pointer turns null, that is until the dialog is deleted and not merely
    // hidden.
    QTRY_VERIFY(!dialog);

    QStringList navigation;
    for (const EventRecord &record : EventLog::instance().records()) {
        if (const NavigationRecord *change = record.navigation())
            navigation.append(change->kind + u' ' + change->route);
    }
    // Exactly one push and one pop. A close that is handled twice would add a second pop.
    QCOMPARE(navigation,
        (QStringList { QStringLiteral("push settingsSavedDialog"), QStringLiteral("pop settingsSavedDialog") }));
}

void TestSettingsView::saveButtonDisabledWhileSaving()
{
    const auto view = openPage();
    // A new password goes to the Secret Service over D-Bus: the save waits for it.
    setEntry(*view, QStringLiteral("password"), QStringLiteral("a-new-one"));
    auto *save = find<QPushButton>(*view, QStringLiteral("save_settings"));
    clickSave(*view);
    // Checked without returning to the event loop, while the password is still being written. A
    // save that could finish within the click would not reach this state.
    QVERIFY(view->isSaving());
    QVERIFY(!save->isEnabled());
    // Sent directly, since clickSave() insists on an enabled button.
    QTest::mouseClick(save, Qt::LeftButton); // ignored while disabled
    QTRY_VERIFY(!view->isSaving());
    QVERIFY(save->isEnabled());
    // One dialog and one message show that the second click did not start another save.
    QCOMPARE(_dialogs.size(), 1);
    QCOMPARE(messages(false).count(QStringLiteral("Settings saved.")), 1);
}

// The page is destroyed halfway through a save. The save has to run to its end without it and
// still be logged, so the code after the wait must not rely on the page being alive.
void TestSettingsView::pageClosedDuringSaveStillRecordsTheOutcome()
{
    auto view = openPage();
    setEntry(*view, QStringLiteral("password"), QStringLiteral("while-leaving"));
    clickSave(*view);
    QVERIFY(view->isSaving());
    view.reset(); // the user switches pages while the credential store is still writing
    QTRY_VERIFY(messages(false).contains(QStringLiteral("Settings saved.")));
    // The confirmation belongs to the page, so there is none once the page is gone.
    QVERIFY(_dialogs.isEmpty());
    QCOMPARE(credential(), QStringLiteral("while-leaving"));
}

void TestSettingsView::failingWriteRecordsErrorWithoutDialog()
{
    // The preferences file cannot be created while a plain file sits where its folder goes.
    const QString blocker = _dir->filePath(QStringLiteral("blocked"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // The path leads through a plain file as if it were a folder, so creating the preferences file
    // fails whatever the permissions are.
    Settings::useStore(blocker + QStringLiteral("/prefs.ini"));

    // The page still loads: only writing is blocked, and there is no stored value to read.
    const auto view = openPage();
    setEntry(*view, QStringLiteral("max_parallel_updates"), QStringLiteral("3"));
    // No dialog comes after a failure, so this signal is the mark that the save is over. The spy
    // has to exist before the click or it could miss it.
    QSignalSpy finished(view.get(), &SettingsView::saveFinished);
    clickSave(*view);
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(messages(true), QStringList { QStringLiteral("Failed to save settings.") });
    QVERIFY(!messages(false).contains(QStringLiteral("Settings saved.")));
    // Gives a dialog that is opened late the time to appear, since an empty list right after the
    // signal would prove little.
    QTest::qWait(50);
    QVERIFY(_dialogs.isEmpty());
    QVERIFY(find<QPushButton>(*view, QStringLiteral("save_settings"))->isEnabled());
}

void TestSettingsView::writeFailingOutrightRecordsItsText()
{
    // The lambda captures nothing, so the coroutine cannot be left with captured values that are
    // gone by the time it runs. cleanup() takes this source away again.
    SettingsView::setSettingsSource(
        []() -> QCoro::Task<std::shared_ptr<Settings>> { co_return std::make_shared<ThrowingSettings>(); });
    const auto view = openPage();
    // Confirms that the page was filled from ThrowingSettings before its failing setters are
    // tried.
    QCOMPARE(find<QLineEdit>(*view, QStringLiteral("interval_first"))->text(), QStringLiteral("10.0.0.1"));
    QSignalSpy finished(view.get(), &SettingsView::saveFinished);
    clickSave(*view);
    QTRY_COMPARE(finished.size(), 1);
    // The outright failure wins over the write that only reported false.
    QCOMPARE(messages(true), QStringList { QStringLiteral("Failed to save settings: Exception: disk on fire") });
    QVERIFY(_dialogs.isEmpty());
}

void TestSettingsView::storeThatCannotLoadKeepsTheProgressIndicator()
{
    QVERIFY(QDir().mkpath(iniPath())); // a folder where the file should be
    // Created directly and not through openPage(), which would wait for a load that never comes
    // and then fail the test with its warning.
    SettingsView view(*_context);
    view.show();
    QTest::qWait(50);
    QVERIFY(!view.isLoaded());
    QVERIFY(view.findChild<QWidget *>(QStringLiteral("settingsLoading"))->isVisible());
    QVERIFY(!view.findChild<QWidget *>(QStringLiteral("settingsScroll"))->isVisible());
    QCOMPARE(messages(false), QStringList());
    QCOMPARE(messages(true).size(), 1);
    // Only the start is compared, as the rest is the text of the underlying error.
    QVERIFY2(messages(true).first().startsWith(QStringLiteral("Failed to load settings: Exception: ")),
        qPrintable(messages(true).first()));
}

void TestSettingsView::reopenedPageShowsStoredValuesNotEdits()
{
    {
        const auto view = openPage();
        setEntry(*view, QStringLiteral("max_parallel_updates"), QStringLiteral("5"));
        clickSave(*view);
        QTRY_COMPARE(_dialogs.size(), 1);
        setEntry(*view, QStringLiteral("max_parallel_updates"), QStringLiteral("9"));
        setEntry(*view, QStringLiteral("interval_first"), QStringLiteral("10.9.9.9"));
    }
    const auto view = openPage();
    QCOMPARE(find<QLineEdit>(*view, QStringLiteral("max_parallel_updates"))->text(), QStringLiteral("5"));
    QCOMPARE(find<QLineEdit>(*view, QStringLiteral("interval_first"))->text(), QStringLiteral("192.168.1.2"));
    // One load for each page: the second page does not take over the first one's fields.
    QCOMPARE(messages(false).count(QStringLiteral("Settings loaded.")), 2);
}

void TestSettingsView::languageChangeRelabelsKeepsEntriesAndTurnsRightToLeft()
{
    const auto view = openPage();
    setEntry(*view, QStringLiteral("max_parallel_updates"), QStringLiteral("4"));
    // The language changes while the page is open and holds an unsaved entry, so the texts must be
    // replaced in place without filling the fields again.
    _context->setLanguage(QStringLiteral("fa"));
    // The expected texts come from a separate object for the same language, so no Persian wording
    // has to be repeated here.
    const AppLocalizations persian(QStringLiteral("fa"));
    QCOMPARE(view->layoutDirection(), Qt::RightToLeft);
    QCOMPARE(
        find<OutlinedField>(*view, QStringLiteral("interval_first_field"))->label(), persian.ipRangeFirstAddress());
    QCOMPARE(find<OutlinedField>(*view, QStringLiteral("max_parallel_updates_field"))->label(),
        persian.maxParallelUpdates());
    QCOMPARE(find<QPushButton>(*view, QStringLiteral("save_settings"))->text(), persian.settingsSaved());
    QCOMPARE(find<QLineEdit>(*view, QStringLiteral("max_parallel_updates"))->text(), QStringLiteral("4"));
    // The option texts and the check messages stay English.
    QCOMPARE(find<QRadioButton>(*view, QStringLiteral("software_channel_latest"))->text(), QStringLiteral("Latest"));
    // The page is still in Persian at this point, which makes the English message below a real
    // check.
    setEntry(*view, QStringLiteral("interval_first"), QString());
    clickSave(*view);
    QCOMPARE(messageOf(*view, QStringLiteral("interval_first")), QStringLiteral("This field cannot be empty."));

    _context->setLanguage(QStringLiteral("en"));
    QCOMPARE(view->layoutDirection(), Qt::LeftToRight);
    QCOMPARE(find<OutlinedField>(*view, QStringLiteral("interval_first_field"))->label(),
        QStringLiteral("IP Range: First Address"));
}

// With BEXA_SCREENSHOTS=<folder>, writes the page as the user sees it: light, dark, Persian,
// with check messages, and with the confirmation dialog.
void TestSettingsView::screenshots()
{
    const QString folder = qEnvironmentVariable("BEXA_SCREENSHOTS");
    if (folder.isEmpty())
        QSKIP("set BEXA_SCREENSHOTS to a folder to write the screenshots");
    QVERIFY(QDir().mkpath(folder));
    // Takes one picture from a page opened afresh, so that entries and messages of one picture do
    // not carry over into the next. A failed check inside returns from the lambda only, and the
    // later pictures are still tried.
    const auto shoot = [&](const QString &name, bool dark, const QString &language, bool withErrors, bool withDialog) {
        _context->setLanguage(language);
        _context->setDarkMode(dark);
        QApplication::setPalette(AppTheme::palette(dark));
        EventLog::instance().clear();
        // Emptied for each picture, since the wait below expects the count to be exactly 1.
        _dialogs.clear();
        const auto view = openPage();
        view->setPalette(AppTheme::palette(dark));
        if (withErrors) {
            // Two refused entries of different kinds, an address out of range and a number that is
            // not whole, so the picture shows more than one message.
            setEntry(*view, QStringLiteral("interval_last"), QStringLiteral("192.168.1.256"));
            setEntry(*view, QStringLiteral("self_refresh_interval"), QStringLiteral("1.5"));
            clickSave(*view);
        }
        if (withDialog) {
            clickSave(*view);
            QTRY_COMPARE(_dialogs.size(), 1);
        }
        // Lets pending layout and painting finish before the page is grabbed.
        QTest::qWait(50);
        QVERIFY(view->grab().save(folder + u'/' + name + QStringLiteral(".png")));
    };
    shoot(QStringLiteral("settings-light"), false, QStringLiteral("en"), false, false);
    shoot(QStringLiteral("settings-dark"), true, QStringLiteral("en"), false, false);
    shoot(QStringLiteral("settings-persian"), false, QStringLiteral("fa"), false, false);
    shoot(QStringLiteral("settings-errors"), false, QStringLiteral("en"), true, false);
    shoot(QStringLiteral("settings-errors-dark-persian"), true, QStringLiteral("fa"), true, false);
    // The notes and the range and interval messages, and the notice of an unread password.
    const auto shootNotes = [&](const QString &name, bool dark, const QString &language) {
        _context->setLanguage(language);
        _context->setDarkMode(dark);
        QApplication::setPalette(AppTheme::palette(dark));
        Settings::useStore(iniPath());
        // With no time to answer, the password counts as unread and the page shows its notice.
        Settings::setCredentialTimeout(0ms);
        const auto view = openPage();
        view->setPalette(AppTheme::palette(dark));
        setEntry(*view, QStringLiteral("interval_first"), QStringLiteral("10.0.0.0"));
        setEntry(*view, QStringLiteral("interval_last"), QStringLiteral("10.255.255.255"));
        // Above the timer's limit, so the save is refused: the picture shows that message together
        // with the note on the large range, and nothing is stored.
        setEntry(*view, QStringLiteral("self_refresh_interval"), QStringLiteral("4294968"));
        clickSave(*view);
        QTest::qWait(50);
        QVERIFY(view->grab().save(folder + u'/' + name + QStringLiteral(".png")));
        // The same two addresses swapped, which replaces the note with the message about a
        // reversed range.
        setEntry(*view, QStringLiteral("interval_first"), QStringLiteral("10.255.255.255"));
        setEntry(*view, QStringLiteral("interval_last"), QStringLiteral("10.0.0.0"));
        clickSave(*view);
        QTest::qWait(50);
        QVERIFY(view->grab().save(folder + u'/' + name + QStringLiteral("-reversed.png")));
        // Put back at once, because the pictures that follow need a password that can be read.
        Settings::setCredentialTimeout(5s);
    };
    // The target lists: typed lists with a comment, a refused line and the whole scan's note.
    const auto shootLists = [&](const QString &name, bool dark, const QString &language) {
        _context->setLanguage(language);
        _context->setDarkMode(dark);
        QApplication::setPalette(AppTheme::palette(dark));
        Settings::useStore(iniPath());
        const auto view = openPage();
        view->setPalette(AppTheme::palette(dark));
        setLines(*view, QStringLiteral("more_ranges"),
            { QStringLiteral("10.1.0.0/22   # containers A-D"), QStringLiteral("10.1.8.10-50"),
                QStringLiteral("10.2.0.0/8"), QStringLiteral("0.0.0.0/0") });
        setLines(*view, QStringLiteral("exclude"), { QStringLiteral("10.1.0.1 # router") });
        clickSave(*view);
        QTest::qWait(50);
        QVERIFY(view->grab().save(folder + u'/' + name + QStringLiteral(".png")));
        // Both lists are emptied so that the second picture shows their placeholders.
        setLines(*view, QStringLiteral("more_ranges"), { QString() });
        setLines(*view, QStringLiteral("exclude"), { QString() });
        QTest::qWait(50);
        QVERIFY(view->grab().save(folder + u'/' + name + QStringLiteral("-empty.png")));
    };
    shootLists(QStringLiteral("settings-lists"), false, QStringLiteral("en"));
    shootLists(QStringLiteral("settings-lists-dark"), true, QStringLiteral("en"));
    shootLists(QStringLiteral("settings-lists-persian"), false, QStringLiteral("fa"));
    shootNotes(QStringLiteral("settings-notes"), false, QStringLiteral("en"));
    shootNotes(QStringLiteral("settings-notes-dark"), true, QStringLiteral("en"));
    shootNotes(QStringLiteral("settings-notes-persian"), false, QStringLiteral("fa"));
    shootNotes(QStringLiteral("settings-notes-dark-persian"), true, QStringLiteral("fa"));
    // Taken after the other pictures of the page, because these two are the ones whose save goes
    // through and writes the file.
    shoot(QStringLiteral("settings-saved-dialog"), false, QStringLiteral("en"), false, true);
    shoot(QStringLiteral("settings-saved-dialog-dark"), true, QStringLiteral("en"), false, true);
    // The palette belongs to the whole application, so the light one is put back after the dark
    // pictures.
    QApplication::setPalette(AppTheme::palette(false));

    // The page inside the application window, in the dark theme. The window's start-up
    // version check goes to a loopback port where nothing listens.
    ServiceUrl::setBase(QUrl(QStringLiteral("http://127.0.0.1:1")));
    Bexa root(iniPath());
    root.resize(900, 760);
    root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&root));
    auto *themeButton = root.findChild<QWidget *>(QStringLiteral("themeButton"));
    auto *destination = root.findChild<QWidget *>(QStringLiteral("destination1"));
    // findChild() returns null for an unknown name, so both are checked before they are clicked.
    QVERIFY(themeButton && destination);
    QTest::mouseClick(themeButton, Qt::LeftButton);
    QTest::mouseClick(destination, Qt::LeftButton);
    // The settings page may not exist until its destination is chosen, so the wait covers both its
    // creation and its loading. The lookup is repeated on each try for that reason.
    QTRY_VERIFY(root.findChild<SettingsView *>() && root.findChild<SettingsView *>()->isLoaded());
    QTest::qWait(400); // the theme's cross-fade
    QVERIFY(root.grab().save(folder + QStringLiteral("/settings-in-window-dark.png")));
}

// Creates the QApplication that the widgets need and runs the slots. The .moc file is included
// afterwards because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_MAIN(TestSettingsView)
#include "test_settings_view.moc"
