#include "settings/settings_store.h"

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "settings/credential_store.h"

#include <QCoreApplication>
#include <QCoroSignal>

const QString SettingsStore::passwordKey = QStringLiteral("miner_password");
const QString SettingsStore::defaultPassword = QStringLiteral("rudur");

namespace
{

QString statusText(QSettings::Status status)
{
    switch (status) {
    case QSettings::NoError:
        return QStringLiteral("no error");
    case QSettings::AccessError:
        return QStringLiteral("access error");
    case QSettings::FormatError:
        return QStringLiteral("format error");
    }
    return QStringLiteral("unknown error");
}

} // namespace

SettingsStore &SettingsStore::instance()
{
    static SettingsStore store;
    return store;
}

std::unique_ptr<QSettings> SettingsStore::openPreferences() const
{
    return _iniPath.isEmpty() ? std::make_unique<QSettings>()
                              : std::make_unique<QSettings>(_iniPath, QSettings::IniFormat);
}

void SettingsStore::loadPreferences()
{
    if (_preferences)
        return;
    auto preferences = openPreferences();
    if (preferences->status() != QSettings::NoError) {
        throw BexaException(QStringLiteral("The preferences store could not be loaded (")
            + statusText(preferences->status()) + QStringLiteral("): ") + preferences->fileName());
    }
    _preferences = std::move(preferences);
}

QVariant SettingsStore::value(const QString &key) const
{
    return _preferences ? _preferences->value(key) : QVariant();
}

QVariant SettingsStore::applicationValue(const QString &key) const
{
    if (_preferences)
        return _preferences->value(key);
    if (!_iniPath.isEmpty() || !QCoreApplication::organizationName().isEmpty())
        return openPreferences()->value(key);
        // Where the application's own identity puts its store (macOS files it by the domain).
#ifdef Q_OS_MACOS
    const QSettings preferences(QStringLiteral("korvel.example"), QStringLiteral("Bexa"));
#else
    const QSettings preferences(QStringLiteral("Korvel"), QStringLiteral("Bexa"));
#endif
    return preferences.value(key);
}

bool SettingsStore::setValue(const QString &key, const QVariant &value)
{
    if (!_preferences)
        return false;
    // QSettings keeps reporting a failed write until the object is replaced; a new one on
    // the same file starts clean and still carries the changes not yet written (Qt shares
    // them per file), so the next write retries those too.
    if (_preferences->status() != QSettings::NoError)
        _preferences = openPreferences();
    _preferences->setValue(key, value);
    _preferences->sync();
    return _preferences->status() == QSettings::NoError;
}

QCoro::Task<> SettingsStore::ensurePasswordLoaded()
{
    // One read per call at most: a store that does not answer costs each caller one time
    // limit, not a retry loop. Only a switch of the stores meanwhile starts over.
    for (;;) {
        const quint64 generation = _generation;
        switch (_passwordLoad) {
        case PasswordLoad::Loaded:
            co_return;
        case PasswordLoad::Loading:
            co_await qCoro(this, &SettingsStore::passwordLoadFinished);
            break;
        case PasswordLoad::NotLoaded:
            co_await loadPassword();
            break;
        }
        if (generation == _generation)
            co_return;
    }
}

void SettingsStore::removePlainCopy()
{
    if (!_preferences || !_preferences->contains(passwordKey))
        return;
    if (_preferences->status() != QSettings::NoError)
        _preferences = openPreferences();
    _preferences->remove(passwordKey);
    _preferences->sync();
    if (_preferences->status() != QSettings::NoError)
        EventLog::instance().error(
            QStringLiteral("Could not remove the old miner password from the preferences store."));
}

QCoro::Task<> SettingsStore::loadPassword()
{
    _passwordLoad = PasswordLoad::Loading;
    const quint64 generation = _generation;
    const quint64 sets = _passwordSets;
    const QString service = _service;

    const CredentialStore::Result stored = co_await CredentialStore::read(service, passwordKey, _timeout);
    if (generation != _generation)
        co_return; // the stores were switched meanwhile; the new ones load on their own
    if (sets != _passwordSets) {
        // The user set a password while the read ran: that one holds, whatever the answer.
        _passwordLoad = PasswordLoad::Loaded;
        Q_EMIT passwordLoadFinished();
        co_return;
    }

    const QVariant plain = value(passwordKey);
    const bool hasPlain = plain.typeId() == QMetaType::QString;

    switch (stored.outcome) {
    case CredentialStore::Outcome::Ok:
        _password = stored.text;
        _passwordKnown = true;
        _passwordMatchesStore = true;
        // The credential store already holds the password: a clear copy left by an older
        // version serves nothing and must not stay on disk.
        removePlainCopy();
        break;
    case CredentialStore::Outcome::NotFound:
        _passwordKnown = true;
        if (!hasPlain) {
            _password.reset();
            _passwordMatchesStore = true;
            break;
        }
        _password = plain.toString();
        _passwordMatchesStore = false;
        {
            const CredentialStore::Result moved
                = co_await CredentialStore::write(service, passwordKey, *_password, _timeout);
            if (generation != _generation)
                co_return;
            if (moved.outcome == CredentialStore::Outcome::Ok) {
                _passwordMatchesStore = true;
                removePlainCopy();
                EventLog::instance().info(QStringLiteral("Miner password moved to the credential store."));
            } else {
                warnNotPersisting(moved.error);
            }
        }
        break;
    case CredentialStore::Outcome::Locked:
    case CredentialStore::Outcome::Unavailable:
        _passwordMatchesStore = false;
        if (hasPlain) {
            // Keep using an old plain copy for this run, but leave it where it is: without
            // the credential store it is the only place the password survives.
            _password = plain.toString();
            _passwordKnown = true;
            warnNotPersisting(stored.error);
            break;
        }
        // Not the default: the store may well hold a password, and a run that used "rudur"
        // would fail every unlock and offer "rudur" to the next save. Read again next time.
        _password.reset();
        _passwordKnown = false;
        _readFailure = stored.error;
        _storeLocked = stored.outcome == CredentialStore::Outcome::Locked;
        if (!_warnedUnreadable) {
            _warnedUnreadable = true;
            EventLog::instance().error(
                QStringLiteral("The miner password could not be read from the credential store (") + stored.error
                + QStringLiteral("); it will be read again when it is needed."));
        }
        _passwordLoad = PasswordLoad::NotLoaded;
        Q_EMIT passwordLoadFinished();
        co_return;
    }

    _readFailure.clear();
    _storeLocked = false;
    _warnedUnreadable = false;
    _passwordLoad = PasswordLoad::Loaded;
    Q_EMIT passwordLoadFinished();
}

QCoro::Task<bool> SettingsStore::setPassword(QString password)
{
    // Nothing to write when the credential store already holds this very password (or holds
    // none and this is the default): the next run reads the same value either way.
    if (_passwordKnown && _passwordMatchesStore && _password.value_or(defaultPassword) == password)
        co_return true;

    ++_passwordSets;
    _password = password;
    _passwordKnown = true;
    _readFailure.clear();
    _storeLocked = false;
    if (_passwordLoad == PasswordLoad::NotLoaded)
        _passwordLoad = PasswordLoad::Loaded; // the typed password needs no read
    _passwordMatchesStore = false;
    const quint64 generation = _generation;
    const CredentialStore::Result written = co_await CredentialStore::write(_service, passwordKey, password, _timeout);
    if (generation != _generation)
        co_return false;
    if (written.outcome != CredentialStore::Outcome::Ok) {
        warnNotPersisting(written.error);
        co_return false;
    }
    // A clear copy of an older password would be read again by a run without the store.
    removePlainCopy();
    // A later change may have started meanwhile; only then is the store behind again.
    _passwordMatchesStore = _password == password;
    co_return true;
}

void SettingsStore::warnNotPersisting(const QString &reason)
{
    if (_warned)
        return;
    _warned = true;
    EventLog::instance().error(
        QStringLiteral("The miner password is kept for this run only: the credential store cannot be reached (")
        + reason + QStringLiteral(")."));
}

void SettingsStore::forget()
{
    ++_generation;
    _preferences.reset();
    _passwordLoad = PasswordLoad::NotLoaded;
    _password.reset();
    _passwordKnown = false;
    _readFailure.clear();
    _storeLocked = false;
    _passwordMatchesStore = false;
    _warned = false;
    _warnedUnreadable = false;
    // Wake callers waiting for a load that will never finish; they start a new one.
    Q_EMIT passwordLoadFinished();
}

void SettingsStore::useStore(const QString &iniPath)
{
    _iniPath = iniPath;
    forget();
}

void SettingsStore::setCredentialService(const QString &service)
{
    _service = service;
    forget();
}
