#pragma once

#include <QEventLoop>

#include <QCoroTask>

#include <exception>
#include <optional>

// Runs a task to its end on a local event loop and hands over its value or its exception
// (QCoro::waitFor of QCoro 0.8 never returns when the task throws). The coroutine that
// awaits it is a named lambda: a temporary one would be gone while its frame still runs.
template <typename T> T awaitTask(QCoro::Task<T> task)
{
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    QEventLoop loop;
    auto runner = [&]() -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}
