#include "locking/lock.h"

#include "base/bexa_exception.h"

#include <QCoroTimer>

#include <chrono>

namespace
{

// Shared by every polling wait: try, and while that fails, sleep and try again. The task
// keeps the state alive, so a lock destroyed mid-wait is noticed, never touched.
template <typename State> QCoro::Task<> pollUntilAcquired(std::shared_ptr<State> state)
{
    while (!state->tryAcquire()) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(Lock::retryIntervalMs));
        if (state->destroyed)
            throw BexaException(QStringLiteral("The lock was destroyed while a task waited for it"));
    }
}

} // namespace

struct Lock::State {
    bool locked = false;
    bool destroyed = false;

    bool tryAcquire()
    {
        if (locked)
            return false;
        locked = true;
        return true;
    }
};

Lock::Lock()
    : _state(std::make_shared<State>())
{
}

Lock::~Lock()
{
    _state->destroyed = true;
}

bool Lock::locked() const
{
    return _state->locked;
}

bool Lock::tryAcquire()
{
    return _state->tryAcquire();
}

QCoro::Task<> Lock::acquire()
{
    return pollUntilAcquired(_state);
}

void Lock::release()
{
    _state->locked = false;
}

struct LockReentrantWithLimit::State {
    qint64 limit = 1;
    qint64 count = 0;
    bool destroyed = false;

    bool tryAcquire()
    {
        if (count >= limit)
            return false;
        ++count;
        return true;
    }
};

namespace
{

void checkLimit(qint64 limit)
{
    if (limit < 1) {
        throw BexaException(QStringLiteral("The limit of parallel tasks must be at least 1, not %1").arg(limit));
    }
}

} // namespace

LockReentrantWithLimit::LockReentrantWithLimit(qint64 limit)
    : _state(std::make_shared<State>())
{
    checkLimit(limit);
    _state->limit = limit;
}

LockReentrantWithLimit::~LockReentrantWithLimit()
{
    _state->destroyed = true;
}

qint64 LockReentrantWithLimit::limit() const
{
    return _state->limit;
}

void LockReentrantWithLimit::setLimit(qint64 limit)
{
    checkLimit(limit);
    _state->limit = limit;
}

qint64 LockReentrantWithLimit::count() const
{
    return _state->count;
}

bool LockReentrantWithLimit::tryAcquire()
{
    return _state->tryAcquire();
}

QCoro::Task<> LockReentrantWithLimit::acquire()
{
    return pollUntilAcquired(_state);
}

void LockReentrantWithLimit::release()
{
    --_state->count;
}
