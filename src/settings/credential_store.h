#pragma once

#include <QString>

#include <QCoroTask>

#include <chrono>

// One entry of the platform credential store, reached through qtkeychain with a time limit
// on every job. qtkeychain's plain-text fallback is never enabled.
namespace CredentialStore
{

enum class Outcome {
    Ok,
    NotFound, // the store answered: no such entry (also what a locked keyring says)
    Unavailable, // the store could not be reached, refused, or did not answer in time
};

struct Result {
    Outcome outcome = Outcome::Unavailable;
    QString text; // the entry's text after a successful read
    QString error; // why the job failed; never contains the secret
};

QCoro::Task<Result> read(QString service, QString key, std::chrono::milliseconds timeout);
QCoro::Task<Result> write(QString service, QString key, QString text, std::chrono::milliseconds timeout);
QCoro::Task<Result> remove(QString service, QString key, std::chrono::milliseconds timeout);

} // namespace CredentialStore
