#pragma once

#include <QtGlobal>

#include <QCoroTask>

#include <memory>

// Polling locks for asynchronous tasks on the single event loop. Waiting tasks are not
// queued: each retries every `retryInterval` until its attempt succeeds, so there is no
// order among waiters. Neither lock knows who holds it. A task still waiting when its lock
// is destroyed fails with a BexaException instead of touching the freed lock.

// One slot: at most one holder at a time. Not reentrant.
class Lock final
{
public:
    static constexpr int retryIntervalMs = 100;

    Lock();
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

    bool locked() const;

    // Takes the lock if it is free; true when taken.
    bool tryAcquire();
    // Tries at once, within the call, then every 100 ms until the lock is taken.
    QCoro::Task<> acquire();
    // Frees the lock, whoever holds it (freeing a free lock leaves it free).
    void release();

private:
    struct State;
    std::shared_ptr<State> _state;
};

// A counting lock: at most `limit()` slots taken at once. Nothing ties a slot to a task, so
// one task may take several slots. The limit may change at any time; slots already taken
// stay taken.
class LockReentrantWithLimit final
{
public:
    static constexpr int retryIntervalMs = Lock::retryIntervalMs;

    // Throws BexaException when `limit` is below 1.
    explicit LockReentrantWithLimit(qint64 limit);
    ~LockReentrantWithLimit();
    LockReentrantWithLimit(const LockReentrantWithLimit &) = delete;
    LockReentrantWithLimit &operator=(const LockReentrantWithLimit &) = delete;

    qint64 limit() const;
    // A limit below 1 would leave every acquire waiting for ever: it is refused with a
    // BexaException and the old limit stays.
    void setLimit(qint64 limit);
    qint64 count() const;

    // Takes a slot if `count() < limit()`; true when taken.
    bool tryAcquire();
    // Tries at once, within the call, then every 100 ms until a slot is taken.
    QCoro::Task<> acquire();
    // Gives back one slot (not checked against what was taken).
    void release();

private:
    struct State;
    std::shared_ptr<State> _state;
};
