#include "settings/credential_store.h"

#include <QObject>
#include <QPointer>

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#if BEXA_SECRET_SERVICE
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#endif

#include <memory>

namespace CredentialStore
{
namespace
{

    // What a job's finish wakes. Owned by the waiting coroutine: a job deletes itself right
    // after finishing, so it cannot be what the coroutine waits on (QCoro delivers the wake-up
    // queued, and a deleted sender's queued wake-up would be lost along with the time limit).
    class JobWaiter final : public QObject
    {
        Q_OBJECT

    Q_SIGNALS:
        void settled();
    };

    // Starts the job and waits for it at most `timeout`. A job that never finishes (a keyring
    // prompt nobody can answer) is left to itself; its late answer lands in `state`, which the
    // connection keeps alive, and is ignored.
    QCoro::Task<Result> run(QKeychain::Job *job, std::chrono::milliseconds timeout)
    {
        // The plain-text fallback would write the secret to a .conf file; it must stay off.
        job->setInsecureFallback(false);
        Q_ASSERT(!job->insecureFallback());
        job->setAutoDelete(true);

        struct State {
            bool done = false;
            Result result;
            QPointer<JobWaiter> waiter;
        };
        const auto waiter = std::make_unique<JobWaiter>();
        auto state = std::make_shared<State>();
        state->waiter = waiter.get();
        QObject::connect(job, &QKeychain::Job::finished, job, [state](QKeychain::Job *finished) {
            state->done = true;
            switch (finished->error()) {
            case QKeychain::NoError:
                state->result.outcome = Outcome::Ok;
                if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
                    state->result.text = read->textData();
                break;
            case QKeychain::EntryNotFound:
                state->result.outcome = Outcome::NotFound;
                break;
            default:
                state->result.outcome = Outcome::Unavailable;
                state->result.error = finished->errorString();
                break;
            }
            if (state->waiter)
                Q_EMIT state->waiter->settled();
        });

        job->start();
        if (!state->done)
            co_await qCoro(waiter.get(), &JobWaiter::settled, timeout);
        if (!state->done) {
            Result timedOut;
            timedOut.error = QStringLiteral("the credential store did not answer in time");
            co_return timedOut;
        }
        co_return state->result;
    }

#if BEXA_SECRET_SERVICE
    const QString secretsName = QStringLiteral("org.freedesktop.secrets");
    const QString secretsPath = QStringLiteral("/org/freedesktop/secrets");

    // One Secret Service call with a time limit; nullopt when it failed or did not answer.
    QCoro::Task<std::optional<QDBusMessage>> callBus(QString service, QString path, QString interface, QString method,
        QVariantList arguments, std::chrono::milliseconds timeout)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        QDBusPendingCallWatcher watcher(QDBusConnection::sessionBus().asyncCall(message, int(timeout.count())));
        if (!watcher.isFinished())
            co_await qCoro(&watcher, &QDBusPendingCallWatcher::finished);
        if (watcher.isError())
            co_return std::nullopt;
        co_return watcher.reply();
    }

    // Whether a collection of the Secret Service is locked. A lookup in a locked keyring finds
    // nothing and says "not found"; only a service with every collection open may be believed.
    // nullopt: the service is there but did not tell.
    QCoro::Task<std::optional<bool>> secretServiceLocked(std::chrono::milliseconds timeout)
    {
        if (!QDBusConnection::sessionBus().isConnected())
            co_return false; // no Secret Service: another backend answered
        // Arguments built before each co_await: g++ 12 miscompiles braced lists of literals there.
        const QString busName = QStringLiteral("org.freedesktop.DBus");
        const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");
        const QVariantList ownerQuery { secretsName };
        const std::optional<QDBusMessage> owned = co_await callBus(
            busName, QStringLiteral("/org/freedesktop/DBus"), busName, QStringLiteral("NameHasOwner"), ownerQuery, timeout);
        if (!owned || owned->arguments().isEmpty())
            co_return std::nullopt;
        if (!owned->arguments().first().toBool())
            co_return false; // another backend answered (KWallet): its "not found" stands
        const QVariantList collectionsQuery { QStringLiteral("org.freedesktop.Secret.Service"),
            QStringLiteral("Collections") };
        const std::optional<QDBusMessage> collections
            = co_await callBus(secretsName, secretsPath, properties, QStringLiteral("Get"), collectionsQuery, timeout);
        if (!collections || collections->arguments().isEmpty())
            co_return std::nullopt;
        const QVariant list = collections->arguments().first().value<QDBusVariant>().variant();
        QList<QDBusObjectPath> paths;
        list.value<QDBusArgument>() >> paths;
        const QVariantList lockedQuery { QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked") };
        for (const QDBusObjectPath &path : std::as_const(paths)) {
            const std::optional<QDBusMessage> locked
                = co_await callBus(secretsName, path.path(), properties, QStringLiteral("Get"), lockedQuery, timeout);
            if (!locked || locked->arguments().isEmpty())
                co_return std::nullopt;
            if (locked->arguments().first().value<QDBusVariant>().variant().toBool())
                co_return true;
        }
        co_return false;
    }
#endif

} // namespace

QCoro::Task<Result> read(QString service, QString key, std::chrono::milliseconds timeout)
{
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(key);
    Result result = co_await run(job, timeout);
#if BEXA_SECRET_SERVICE
    if (result.outcome == Outcome::NotFound) {
        const std::optional<bool> locked = co_await secretServiceLocked(timeout);
        if (!locked) {
            result.outcome = Outcome::Unavailable;
            result.error = QStringLiteral("the credential store did not say whether it is locked");
        } else if (*locked) {
            result.outcome = Outcome::Locked;
            result.error = QStringLiteral("the credential store is locked");
        }
    }
#endif
    co_return result;
}

QCoro::Task<Result> write(QString service, QString key, QString text, std::chrono::milliseconds timeout)
{
    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(key);
    job->setTextData(text);
    co_return co_await run(job, timeout);
}

QCoro::Task<Result> remove(QString service, QString key, std::chrono::milliseconds timeout)
{
    auto *job = new QKeychain::DeletePasswordJob(service);
    job->setKey(key);
    co_return co_await run(job, timeout);
}

} // namespace CredentialStore

#include "credential_store.moc"
