#include "settings/credential_store.h"

#include <QPointer>

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace CredentialStore
{
namespace
{

    // Starts the job and waits for it at most `timeout`. A job that never finishes (a keyring
    // prompt nobody can answer) is left to itself; its late answer lands in `result`, which the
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
        };
        auto state = std::make_shared<State>();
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
        });

        QPointer<QKeychain::Job> guard(job);
        job->start();
        if (!state->done && guard)
            co_await qCoro(job, &QKeychain::Job::finished, timeout);
        if (!state->done) {
            Result timedOut;
            timedOut.error = guard ? QStringLiteral("the credential store did not answer in time")
                                   : QStringLiteral("the credential store job ended without an answer");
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
