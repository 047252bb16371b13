/*
 * Turns the loosely typed values of the process-wide SettingsStore into typed settings with
 * defaults, and writes typed values back through it. A caller awaits getInstance(), which opens
 * the preferences and then tries to load the password; the getters of the returned object ask the
 * store again on each call, since the object itself holds only defaults. The converters in the
 * unnamed namespace decide which stored values count, so bad input is dealt with mainly on
 * reading. Only the password setter waits for the credential store. The static functions at the
 * end need no Settings object and use the same store.
 */
#include "settings/settings.h"

#include "settings/settings_store.h"

#include "base/bexa_exception.h"
#include "base/core_dumps.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{

// These names are the stored format: after a rename, a value saved under the old name reads as
// absent and its default applies.
const QString keyScanFirst = QStringLiteral("scan_interval_first");
const QString keyScanLast = QStringLiteral("scan_interval_last");
const QString keyChannel = QStringLiteral("software_channel");
const QString keyRefresh = QStringLiteral("self_refresh_interval");
const QString keyKeep = QStringLiteral("keep_settings");
const QString keyMaxParallel = QStringLiteral("max_parallel_updates");
const QString keyMoreRanges = QStringLiteral("scan_more_ranges");
const QString keyExclusions = QStringLiteral("scan_exclusions");
const QString keyLeaveOutUpToDate = QStringLiteral("leave_out_up_to_date");
const QString keyMaxInFlight = QStringLiteral("max_in_flight");

// An integer value, or a text holding a whole decimal number (INI files keep no types).
std::optional<qint64> integerValue(const QVariant &value)
{
    // The stored type is checked before converting, because QVariant itself would also turn a bool
    // or a double into a number.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        // Past this limit the conversion to a signed number would wrap: 9223372036854775808 would
        // come out negative.
        if (value.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return value.toLongLong();
    case QMetaType::QString: {
        // Stricter than toLongLong(), which also takes "+5" and surrounding spaces.
        static const QRegularExpression decimal(QStringLiteral("^-?[0-9]+$"));
        const QString text = value.toString();
        if (!decimal.match(text).hasMatch())
            return std::nullopt;
        bool ok = false;
        const qint64 number = text.toLongLong(&ok, 10);
        // The pattern sets no limit on length, so digits too large for 64 bits are caught only by
        // ok.
        return ok ? std::optional<qint64>(number) : std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// The texts are matched exactly: "True", "1" and a stored integer 1 all give nullopt, which leaves
// the choice to the caller's default.
std::optional<bool> boolValue(const QVariant &value)
{
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == u"true")
            return true;
        if (text == u"false")
            return false;
    }
    return std::nullopt;
}

// Numbers are refused rather than turned into text. An empty text is a value and is returned, so
// callers can tell it from an absent key.
std::optional<QString> textValue(const QVariant &value)
{
    if (value.typeId() == QMetaType::QString)
        return value.toString();
    return std::nullopt;
}

// Shared by maxInFlight() and storedMaxInFlight(), so both apply the same range. An excessive
// value is dropped, not cut to the limit: 1000000 is kept, 1000001 gives 0.
qint64 maxInFlightValue(const QVariant &value)
{
    const std::optional<qint64> bound = integerValue(value);
    if (!bound || *bound < 0 || *bound > Settings::maxInFlightLimit)
        return 0;
    return *bound;
}

// Lines of targets; a hand-edited INI line "a, b" reads as a list, taken as one target a line.
QString linesValue(const QVariant &value)
{
    // Without this case textValue() would refuse the list and the targets would read as empty; "a,
    // b" becomes "a" and "b" on two lines.
    if (value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList)
        return value.toStringList().join(u'\n');
    return textValue(value).value_or(QString());
}

// The one implementation: a handle on the shared copy, holding only the defaults.
class SettingsImpl final : public Settings
{
public:
    SettingsImpl()
        : _store(SettingsStore::instance())
    {
    }

    QHostAddress scanIntervalFirst() const override { return address(keyScanFirst, _defaultScanFirst); }
    QHostAddress scanIntervalLast() const override { return address(keyScanLast, _defaultScanLast); }

    QString minerPassword() const override
    {
        // Unknown gives an empty text, known but not stored gives the default. A stored password
        // may itself be empty, so only isMinerPasswordKnown() tells these apart.
        if (!_store.isPasswordKnown())
            return QString();
        return _store.password().value_or(_defaultPassword);
    }

    bool isMinerPasswordKnown() const override { return _store.isPasswordKnown(); }

    QString softwareChannel() const override { return textValue(_store.value(keyChannel)).value_or(_defaultChannel); }

    std::chrono::seconds selfRefreshInterval() const override
    {
        // Zero passes, as it turns the refresh off; -1 gives 30 s and 3000000 is cut to 2147483.
        const std::optional<qint64> seconds = integerValue(_store.value(keyRefresh));
        if (!seconds || *seconds < 0)
            return _defaultRefreshInterval;
        // A hand-edited value past what the refresh timer can hold would wrap to a short one.
        return std::min(std::chrono::seconds(*seconds), maxSelfRefreshInterval);
    }

    bool keepSettings() const override { return boolValue(_store.value(keyKeep)).value_or(_defaultKeepSettings); }

    qint64 maxParallelUpdates() const override
    {
        const std::optional<qint64> maximum = integerValue(_store.value(keyMaxParallel));
        if (!maximum || *maximum < 0)
            return _defaultMaxParallelUpdates;
        return *maximum;
    }

    QString scanMoreRanges() const override { return linesValue(_store.value(keyMoreRanges)); }
    QString scanExclusions() const override { return linesValue(_store.value(keyExclusions)); }
    bool leaveOutUpToDate() const override { return boolValue(_store.value(keyLeaveOutUpToDate)).value_or(false); }
    qint64 maxInFlight() const override { return maxInFlightValue(_store.value(keyMaxInFlight)); }

    // Like the other preference setters this never suspends, and QCoro tasks start at once, so the
    // write has been tried by the time the call returns. A null address is stored as empty text,
    // which reads back as the default.
    QCoro::Task<bool> setScanIntervalFirst(QHostAddress address) override
    {
        co_return _store.setValue(keyScanFirst, address.toString());
    }

    QCoro::Task<bool> setScanIntervalLast(QHostAddress address) override
    {
        co_return _store.setValue(keyScanLast, address.toString());
    }

    QCoro::Task<bool> setMinerPassword(QString password) override
    {
        // The new password is in use before the credential store answers. False means that it was
        // not saved or that the stores were switched during the write.
        co_return co_await _store.setPassword(std::move(password));
    }

    QCoro::Task<bool> setSoftwareChannel(QString channel) override { co_return _store.setValue(keyChannel, channel); }

    QCoro::Task<bool> setSelfRefreshInterval(std::chrono::duration<double> interval) override
    {
        const double seconds = std::trunc(interval.count());
        // Out of range (or NaN) cannot be stored as whole seconds.
        if (!(seconds >= double(std::numeric_limits<qint64>::min()) && seconds < 9.2233720368547758e18))
            co_return false;
        co_return _store.setValue(keyRefresh, qint64(seconds));
    }

    QCoro::Task<bool> setKeepSettings(bool keep) override { co_return _store.setValue(keyKeep, keep); }

    QCoro::Task<bool> setMaxParallelUpdates(qint64 maximum) override
    {
        co_return _store.setValue(keyMaxParallel, maximum);
    }

    QCoro::Task<bool> setScanMoreRanges(QString lines) override { co_return _store.setValue(keyMoreRanges, lines); }
    QCoro::Task<bool> setScanExclusions(QString lines) override { co_return _store.setValue(keyExclusions, lines); }
    QCoro::Task<bool> setLeaveOutUpToDate(bool leaveOut) override
    {
        co_return _store.setValue(keyLeaveOutUpToDate, leaveOut);
    }
    QCoro::Task<bool> setMaxInFlight(qint64 bound) override { co_return _store.setValue(keyMaxInFlight, bound); }

private:
    QHostAddress address(const QString &key, const QHostAddress &fallback) const
    {
        const std::optional<QString> text = textValue(_store.value(key));
        if (!text)
            return fallback;
        return Settings::parseAddress(*text).value_or(fallback);
    }

    // A reference, so objects from separate getInstance() calls see each other's changes. After a
    // switch of stores, existing objects give defaults until the preferences are loaded again.
    SettingsStore &_store;
    const QString _defaultPassword = SettingsStore::defaultPassword;
    const QHostAddress _defaultScanFirst { QStringLiteral("192.168.1.2") };
    const QHostAddress _defaultScanLast { QStringLiteral("192.168.1.254") };
    const std::chrono::seconds _defaultRefreshInterval { 30 };
    const QString _defaultChannel = QStringLiteral("latest");
    const qint64 _defaultMaxParallelUpdates = 2;
    const bool _defaultKeepSettings = true;
};

} // namespace

QCoro::Task<std::shared_ptr<Settings>> Settings::getInstance()
{
    // From here on the process holds the miner password.
    keepOutOfCoreDumps();
    SettingsStore &store = SettingsStore::instance();
    // Must come before the password load, which looks in the open preferences for an old plain
    // copy.
    store.loadPreferences();
    // This can suspend, and a switch of stores meanwhile closes the preferences. The password may
    // still be unknown afterwards, which is left to the caller to check.
    co_await store.ensurePasswordLoaded();
    // The stores may have been switched while the password loaded; bind to what is current.
    store.loadPreferences();
    co_return std::make_shared<SettingsImpl>();
}

QCoro::Task<QString> Settings::minerPasswordForUpdate()
{
    keepOutOfCoreDumps();
    SettingsStore &store = SettingsStore::instance();
    store.loadPreferences();
    co_await store.ensurePasswordLoaded();
    if (!store.isPasswordKnown()) {
        throw BexaException(QStringLiteral("The stored miner password could not be read from the credential store (")
            + store.passwordReadFailure() + QStringLiteral("); no miner was touched."));
    }
    // Here nullopt means the store answered that it holds no password, so the default is right.
    co_return store.password().value_or(SettingsStore::defaultPassword);
}

qint64 Settings::storedMaxInFlight()
{
    // Needs no earlier getInstance(), and no core dump precaution, as no password is read.
    return maxInFlightValue(SettingsStore::instance().applicationValue(keyMaxInFlight));
}

bool Settings::isCredentialStoreLocked()
{
    return SettingsStore::instance().isStoreLocked();
}

void Settings::useStore(const QString &iniPath)
{
    // Loads and password writes still in flight are abandoned: their late answers do not touch the
    // new store's state.
    SettingsStore::instance().useStore(iniPath);
}

QString Settings::credentialService()
{
    return SettingsStore::instance().credentialService();
}

void Settings::setCredentialService(const QString &service)
{
    SettingsStore::instance().setCredentialService(service);
}

std::chrono::milliseconds Settings::credentialTimeout()
{
    return SettingsStore::instance().credentialTimeout();
}

void Settings::setCredentialTimeout(std::chrono::milliseconds timeout)
{
    // Unlike the two switches above, this forgets nothing; it applies to jobs started afterwards.
    SettingsStore::instance().setCredentialTimeout(timeout);
}

std::optional<QHostAddress> Settings::parseAddress(const QString &text)
{
    // Leading zeros are refused because some parsers read "010" as octal. The pattern still lets
    // through groups up to 999, hence the range check in the loop.
    static const QRegularExpression ipv4(
        QStringLiteral("^(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})$"));
    const QRegularExpressionMatch match = ipv4.match(text);
    if (match.hasMatch()) {
        quint32 value = 0;
        for (int group = 1; group <= 4; ++group) {
            const uint part = match.capturedView(group).toUInt();
            if (part > 255)
                return std::nullopt;
            value = (value << 8) | part;
        }
        return QHostAddress(value);
    }
    // Every IPv6 text has a colon, so a dotted text refused above gets no second chance in
    // setAddress(), which has its own rules for IPv4.
    if (!text.contains(u':'))
        return std::nullopt;
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    return address;
}
