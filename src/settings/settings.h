#pragma once

#include <QHostAddress>
#include <QString>
#include <QtGlobal>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

// Typed access, with defaults, to the user's settings.
//
// Nine values live in the per-user preferences store (QSettings, native format: an INI file
// on Linux, a plist on macOS); the miner password lives in the per-user credential store
// (qtkeychain: macOS Keychain, Secret Service on Linux), filed under the service
// `credentialService()` ("Bexa" unless changed) and the key "miner_password".
//
// One process-wide copy of the values is loaded on the first `getInstance()` and shared by
// every object it returns: a value set through one object is seen at once by all others.
// Getters are synchronous and never fail; an absent key, an address text that does not
// parse, a negative number or a value of another type (text under an integer key, an
// integer under the bool key) gives the default. Because INI files keep no types, a text
// that is a whole decimal number counts as an integer and "true"/"false" as a bool.
//
// The miner password never reaches the preferences file, a log record or qtkeychain's
// plain-text fallback. A password found under the preferences key "miner_password" (left
// by older versions) is moved into the credential store on the first `getInstance()` of a
// run; the plain copy is removed only after the credential store confirmed the write (or
// at once when the credential store already holds a password). Setting the password the
// credential store already holds writes nothing and succeeds.
//
// The default "rudur" stands in only when the credential store answered that it holds no
// password. When a read fails or does not answer in time (no Secret Service, a keychain
// prompt still open: every job gives up after `credentialTimeout()`), the password is
// unknown: `isMinerPasswordKnown()` is false, `minerPassword()` gives an empty text, and the
// next `getInstance()` (or `minerPasswordForUpdate()`) reads again. A password still held
// under the old preferences key, or one set during the run, is known and used; when the
// credential store cannot take it, it lives in memory only, the event log tells the user
// once per run why it will not persist, and `setMinerPassword` reports false so the settings
// page says the save failed. The password is never written anywhere in clear as a fallback.
class Settings
{
public:
    virtual ~Settings() = default;

    // Loads the preferences store (once per run, or again after a failed load) and the miner
    // password (on the first call of a run, and again while it is unknown); then returns a new
    // object bound to the shared values. Throws BexaException when the preferences store
    // cannot be loaded; an unread password is no failure here (see isMinerPasswordKnown).
    static QCoro::Task<std::shared_ptr<Settings>> getInstance();

    virtual QHostAddress scanIntervalFirst() const = 0; // default 192.168.1.2
    virtual QHostAddress scanIntervalLast() const = 0; // default 192.168.1.254
    // Default "rudur"; empty while the password is unknown.
    virtual QString minerPassword() const = 0;
    virtual bool isMinerPasswordKnown() const = 0;
    virtual QString softwareChannel() const = 0; // default "latest"
    // Whole seconds; zero means no automatic refresh. Default 30 s.
    virtual std::chrono::seconds selfRefreshInterval() const = 0;
    // The longest interval the refresh timer can hold (it counts milliseconds in an int).
    static constexpr std::chrono::seconds maxSelfRefreshInterval { 2147483 };
    virtual bool keepSettings() const = 0; // default true
    virtual qint64 maxParallelUpdates() const = 0; // default 2

    // Scan targets beside the first/last pair ("scan_more_ranges") and addresses left out of
    // every scan ("scan_exclusions"): one target a line, kept as typed with their comments
    // (ScanTargets reads them). Default: empty.
    virtual QString scanMoreRanges() const = 0;
    virtual QString scanExclusions() const = 0;
    // Whether a bulk update leaves out the selected miners already running the version their
    // channel offers ("leave_out_up_to_date"), as last chosen in its confirmation. Default
    // false: they are updated like the others.
    virtual bool leaveOutUpToDate() const = 0;
    // Connections to addresses on the network at once ("max_in_flight"): the size of the
    // scan's neighbour gate (NeighbourLimit), for an operator whose routers hold more (or
    // fewer) neighbours than this machine. 0, the default, leaves the size to the scan path,
    // which takes it from this machine's neighbour table; a stored value below 0 or above
    // maxInFlightLimit reads as 0.
    virtual qint64 maxInFlight() const = 0;
    static constexpr qint64 maxInFlightLimit = 1000000;

    // Each setter updates the shared copy at once (getters see the new value before the
    // write completes) and completes with true when the value reached its store.
    virtual QCoro::Task<bool> setScanIntervalFirst(QHostAddress address) = 0;
    virtual QCoro::Task<bool> setScanIntervalLast(QHostAddress address) = 0;
    virtual QCoro::Task<bool> setMinerPassword(QString password) = 0;
    virtual QCoro::Task<bool> setSoftwareChannel(QString channel) = 0;
    // Stores whole seconds; a fraction of a second is dropped (toward zero).
    virtual QCoro::Task<bool> setSelfRefreshInterval(std::chrono::duration<double> interval) = 0;
    virtual QCoro::Task<bool> setKeepSettings(bool keep) = 0;
    virtual QCoro::Task<bool> setMaxParallelUpdates(qint64 maximum) = 0;
    virtual QCoro::Task<bool> setScanMoreRanges(QString lines) = 0;
    virtual QCoro::Task<bool> setScanExclusions(QString lines) = 0;
    virtual QCoro::Task<bool> setLeaveOutUpToDate(bool leaveOut) = 0;
    virtual QCoro::Task<bool> setMaxInFlight(qint64 bound) = 0;

    // The stored "max_in_flight" for a process that reads nothing else of the settings (a
    // scan from the command line): read from the application's preferences store alone, the
    // credential store untouched; 0 when absent, out of range or unreadable.
    static qint64 storedMaxInFlight();

    // The password for work that sends it to miners. When the last read of the credential
    // store failed, it is read once more; throws BexaException (naming why) when the
    // password is still unknown then, so that nothing is sent with a stand-in.
    static QCoro::Task<QString> minerPasswordForUpdate();
    // Whether the last read of the password found the credential store locked (the password
    // is then unknown until the store is unlocked).
    static bool isCredentialStoreLocked();

    // --- Where the values live (tests, demos, command-line tools) ---

    // Points the process-wide store at an INI file instead of the user's preferences, and
    // forgets every loaded value (including the miner password) so the next getInstance()
    // loads afresh. An empty path returns to the native per-user store.
    static void useStore(const QString &iniPath);
    // The credential-store service the password is filed under. Changing it forgets the
    // loaded values like useStore().
    static QString credentialService();
    static void setCredentialService(const QString &service);
    // How long one credential-store job may take before it counts as failed.
    static std::chrono::milliseconds credentialTimeout();
    static void setCredentialTimeout(std::chrono::milliseconds timeout);

    // Parses a numeric address the way the store reads it: IPv4 as exactly four decimal
    // groups 0-255 without leading zeros, or an IPv6 text. Anything else gives nullopt.
    static std::optional<QHostAddress> parseAddress(const QString &text);
};
