#include "korvel/cache_event_stream.h"

#include <utility>

QString cacheSourceName(CacheSource source)
{
    return source == CacheSource::Cache ? QStringLiteral("Cache") : QStringLiteral("Online");
}

CacheEventStream::CacheEventStream(bool withProgress)
    : _withProgress(withProgress)
{
}

CacheEventStream::~CacheEventStream() = default;

struct CacheEventStream::Arrival {
    CacheEventStream *stream;
    bool await_ready() const noexcept { return !stream->_pending.empty() || stream->_ended; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { stream->_waiter = waiter; }
    void await_resume() const noexcept { }
};

void CacheEventStream::wake()
{
    if (!_waiter || _wakeScheduled)
        return;
    _wakeScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _wakeScheduled = false;
            if (std::coroutine_handle<> waiter = std::exchange(_waiter, {}))
                waiter.resume();
        },
        Qt::QueuedConnection);
}

void CacheEventStream::push(const CacheEvent &event)
{
    if (_ended)
        return;
    if (std::holds_alternative<CacheProgress>(event) && !_pending.empty()
        && std::holds_alternative<CacheProgress>(_pending.back())) {
        _pending.back() = event;
    } else {
        _pending.push_back(event);
    }
    wake();
    Q_EMIT changed();
}

void CacheEventStream::end()
{
    if (_ended)
        return;
    _ended = true;
    wake();
    Q_EMIT changed();
}

void CacheEventStream::stopListening()
{
    _pending.clear();
    end();
}

QCoro::Task<std::optional<CacheEvent>> CacheEventStream::next()
{
    while (_pending.empty() && !_ended)
        co_await Arrival { this };
    if (_pending.empty())
        co_return std::nullopt;
    CacheEvent event = std::move(_pending.front());
    _pending.pop_front();
    co_return event;
}
