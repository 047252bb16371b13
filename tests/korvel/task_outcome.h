#pragma once

#include "base/bexa_exception.h"

#include <QString>

#include <QCoroTask>

#include <exception>
#include <memory>
#include <optional>

// The result of a coroutine run to its end in a test: its value or its failure, with the
// failure's kind and text. (QCoro::waitFor never returns when the task throws.)
template <typename T> struct TaskOutcome {
    bool done = false;
    std::optional<T> value;
    QString error; // what(); empty when it succeeded
    QString errorKind; // "BexaException", "DecodeException" or "other"
};

namespace detail
{
template <typename T> QCoro::Task<> captureOutcome(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> out)
{
    try {
        out->value = co_await std::move(task);
    } catch (const BexaException &e) {
        out->error = QString::fromUtf8(e.what());
        out->errorKind = QStringLiteral("BexaException");
    } catch (const DecodeException &e) {
        out->error = QString::fromUtf8(e.what());
        out->errorKind = QStringLiteral("DecodeException");
    } catch (const std::exception &e) {
        out->error = QString::fromUtf8(e.what());
        out->errorKind = QStringLiteral("other");
    }
    out->done = true;
}
} // namespace detail

// Starts `task` under a catcher; poll `->done` (QTRY_VERIFY) for the outcome.
template <typename T> std::shared_ptr<TaskOutcome<T>> runTask(QCoro::Task<T> task)
{
    auto out = std::make_shared<TaskOutcome<T>>();
    detail::captureOutcome(std::move(task), out);
    return out;
}
