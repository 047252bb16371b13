/*
 * Counts held slots and queues suspended coroutines. A released slot is counted for the oldest
 * waiter before that waiter resumes, so take() has nothing left to do on waking.
 */
#include "net/slot_queue.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

SlotQueue::SlotQueue(int limit)
    : _limit(std::max(1, limit))
{
}

void SlotQueue::setLimit(int limit)
{
    _limit = std::max(1, limit);
    wakeWaiters();
}

bool SlotQueue::tryTake()
{
    // Refusing while others wait keeps a newcomer from overtaking the queue.
    if (_inUse >= _limit || !_waiters.empty())
        return false;
    took();
    return true;
}

QCoro::Task<> SlotQueue::take()
{
    co_await Wait { this };
}

void SlotQueue::release()
{
    if (_inUse > 0)
        --_inUse;
    wakeWaiters();
}

void SlotQueue::took()
{
    ++_inUse;
    _peak = std::max(_peak, _inUse);
}

void SlotQueue::wakeWaiters()
{
    while (_inUse < _limit && !_waiters.empty()) {
        const std::coroutine_handle<> handle = _waiters.front();
        _waiters.pop_front();
        // Counted now, not on resumption, so nobody can take the slot in between.
        took();
        // A later turn: the releasing code finishes before the next holder runs.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
}
