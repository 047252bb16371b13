#pragma once

#include <QObject>

// Folds several outcomes of an operation (connected or failed, finished or failed to start)
// into one signal that fires once, so that a coroutine can await whichever comes first.
// Check `hasFired()` before awaiting: the outcome may already have happened.
class SignalLatch final : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    bool hasFired() const { return _fired; }

    void fire()
    {
        if (_fired)
            return;
        _fired = true;
        Q_EMIT fired();
    }

Q_SIGNALS:
    void fired();

private:
    bool _fired = false;
};
