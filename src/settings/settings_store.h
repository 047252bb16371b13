#pragma once

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

// The process-wide copy behind every Settings object: the preferences store and the miner
// password. Private to the settings module.
class SettingsStore final : public QObject
{
    Q_OBJECT

public:
    static SettingsStore &instance();

    // Opens the preferences store unless it is open; throws BexaException when it cannot
    // be loaded (the next call tries again).
    void loadPreferences();
    // Loads the miner password (moving an old plain copy out of the preferences) unless it
    // is known. Concurrent callers wait for the one load in flight. A read the credential
    // store did not answer leaves the password unknown, and the next call reads again.
    QCoro::Task<> ensurePasswordLoaded();

    QVariant value(const QString &key) const;
    // The stored value of `key` without loading the store for the process: from the loaded
    // copy when there is one, else read once from the application's store (also in a process
    // that does not name itself after the application). Null when it cannot be read.
    QVariant applicationValue(const QString &key) const;
    // Updates the shared copy and writes it through; true when the file was written.
    bool setValue(const QString &key, const QVariant &value);

    // The password, or nullopt when none is stored (the default applies). Meaningless while
    // !isPasswordKnown().
    std::optional<QString> password() const { return _password; }
    // False while the credential store has not answered a read (timed out, failed) and no
    // password was set since: what it holds is unknown, and the default must not stand in.
    bool isPasswordKnown() const { return _passwordKnown; }
    // Why the last read of the password failed.
    QString passwordReadFailure() const { return _readFailure; }
    // Whether the last read found the credential store locked.
    bool isStoreLocked() const { return _storeLocked; }
    QCoro::Task<bool> setPassword(QString password);

    void useStore(const QString &iniPath);
    QString credentialService() const { return _service; }
    void setCredentialService(const QString &service);
    std::chrono::milliseconds credentialTimeout() const { return _timeout; }
    void setCredentialTimeout(std::chrono::milliseconds timeout) { _timeout = timeout; }

    static const QString passwordKey;
    static const QString defaultPassword;

Q_SIGNALS:
    void passwordLoadFinished();

private:
    enum class PasswordLoad { NotLoaded, Loading, Loaded };

    std::unique_ptr<QSettings> openPreferences() const;
    QCoro::Task<> loadPassword();
    void forget();
    // Tells the user once per run why the password lives in memory only.
    void warnNotPersisting(const QString &reason);
    void removePlainCopy();

    QString _iniPath; // empty: the native per-user store
    std::unique_ptr<QSettings> _preferences;
    QString _service = QStringLiteral("Bexa");
    std::chrono::milliseconds _timeout { 5000 };

    PasswordLoad _passwordLoad = PasswordLoad::NotLoaded;
    std::optional<QString> _password; // none: nothing stored, the default applies
    bool _passwordKnown = false;
    QString _readFailure;
    bool _storeLocked = false;
    bool _passwordMatchesStore = false; // the credential store holds exactly _password
    // Counts setPassword calls, so that a read answered after one cannot undo it.
    quint64 _passwordSets = 0;
    bool _warned = false;
    bool _warnedUnreadable = false;
    // Bumped whenever the stores are switched, so a load or write that started before
    // cannot overwrite what belongs to the new stores.
    quint64 _generation = 0;
};
