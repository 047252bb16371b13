#include "settings/credential_store.h"

#include <QObject>
#include <QPointer>

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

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

} // namespace

QCoro::Task<Result> read(QString service, QString key, std::chrono::milliseconds timeout)
{
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(key);
    co_return co_await run(job, timeout);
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
