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
    NotFound, // the store answered: no such entry, and nothing of it is locked
    Locked, // the store holds locked entries: what it holds cannot be known
    Unavailable, // the store could not be reached, refused, or did not answer in time
};

struct Result {
    Outcome outcome = Outcome::Unavailable;
    QString text; // the entry's text after a successful read
    QString error; // why the job failed; never contains the secret
};

// A read answers NotFound only when the store said so and holds nothing locked: a locked
// keyring answers a lookup as if the entry did not exist.
QCoro::Task<Result> read(QString service, QString key, std::chrono::milliseconds timeout);
QCoro::Task<Result> write(QString service, QString key, QString text, std::chrono::milliseconds timeout);
QCoro::Task<Result> remove(QString service, QString key, std::chrono::milliseconds timeout);

} // namespace CredentialStore
