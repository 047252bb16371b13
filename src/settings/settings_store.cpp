#include "settings/settings_store.h"

#include "eventlog/event_log.h"
#include "base/bexa_exception.h"
#include "settings/credential_store.h"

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
    while (_passwordLoad != PasswordLoad::Loaded) {
        if (_passwordLoad == PasswordLoad::NotLoaded)
            co_await loadPassword();
        else
            co_await qCoro(this, &SettingsStore::passwordLoadFinished);
    }
}

QCoro::Task<> SettingsStore::loadPassword()
{
    _passwordLoad = PasswordLoad::Loading;
    const quint64 generation = _generation;
    const QString service = _service;

    const CredentialStore::Result stored = co_await CredentialStore::read(service, passwordKey, _timeout);
    if (generation != _generation)
        co_return; // the stores were switched meanwhile; the new ones load on their own

    const QVariant plain = value(passwordKey);
    const bool hasPlain = plain.typeId() == QMetaType::QString;
    auto removePlainCopy = [this] {
        if (_preferences->status() != QSettings::NoError)
            _preferences = openPreferences();
        _preferences->remove(passwordKey);
        _preferences->sync();
        if (_preferences->status() != QSettings::NoError)
            EventLog::instance().error(
                QStringLiteral("Could not remove the old miner password from the preferences store."));
    };

    switch (stored.outcome) {
    case CredentialStore::Outcome::Ok:
        _password = stored.text;
        _passwordMatchesStore = true;
        // The credential store already holds the password: a clear copy left by an older
        // version serves nothing and must not stay on disk.
        if (_preferences->contains(passwordKey))
            removePlainCopy();
        break;
    case CredentialStore::Outcome::NotFound:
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
    case CredentialStore::Outcome::Unavailable:
        // Keep using an old plain copy for this run, but leave it where it is: without the
        // credential store it is the only place the password survives.
        if (hasPlain)
            _password = plain.toString();
        else
            _password.reset();
        _passwordMatchesStore = false;
        warnNotPersisting(stored.error);
        break;
    }

    _passwordLoad = PasswordLoad::Loaded;
    Q_EMIT passwordLoadFinished();
}

QCoro::Task<bool> SettingsStore::setPassword(QString password)
{
    // Nothing to write when the credential store already holds this very password (or holds
    // none and this is the default): the next run reads the same value either way.
    if (_passwordMatchesStore && _password.value_or(defaultPassword) == password)
        co_return true;

    _password = password;
    _passwordMatchesStore = false;
    const quint64 generation = _generation;
    const CredentialStore::Result written = co_await CredentialStore::write(_service, passwordKey, password, _timeout);
    if (generation != _generation)
        co_return false;
    if (written.outcome != CredentialStore::Outcome::Ok) {
        warnNotPersisting(written.error);
        co_return false;
    }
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
    _passwordMatchesStore = false;
    _warned = false;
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
