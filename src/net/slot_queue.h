#pragma once

#include <QtGlobal>

#include <QCoroTask>

#include <coroutine>
#include <deque>

// A counting gate with a first-come, first-served queue: at most `limit()` holders at a
// time, waiters served in the order they came, each woken on a later turn of the event loop
// when a slot is handed to it. Used to bound how many requests of one kind hold a socket at
// once, so that a request's own time limit starts when it is really sent.
//
// Single-threaded (the application's event loop). The gate must outlive its waiters: use
// it for process-wide or long-lived gates.
class SlotQueue final
{
public:
    explicit SlotQueue(int limit);
    SlotQueue(const SlotQueue &) = delete;
    SlotQueue &operator=(const SlotQueue &) = delete;

    int limit() const { return _limit; }
    // A higher limit wakes waiters at once; a lower one takes no slot away.
    void setLimit(int limit);
    int inUse() const { return _inUse; }
    int waiting() const { return int(_waiters.size()); }
    int peak() const { return _peak; }

    // Takes a slot when one is free and nobody waits.
    bool tryTake();
    // Completes when a slot has been taken.
    QCoro::Task<> take();
    // Gives a slot back; the oldest waiter gets it.
    void release();

    struct Wait {
        SlotQueue *queue;
    };
    struct Awaiter {
        Wait wait;
        bool await_ready() { return wait.queue->tryTake(); }
        void await_suspend(std::coroutine_handle<> handle) { wait.queue->_waiters.push_back(handle); }
        void await_resume() { }
    };

private:
    void wakeWaiters();
    void took();

    int _limit;
    int _inUse = 0;
    int _peak = 0;
    std::deque<std::coroutine_handle<>> _waiters;
};

template <> struct QCoro::detail::awaiter_type<SlotQueue::Wait> {
    using type = SlotQueue::Awaiter;
};
