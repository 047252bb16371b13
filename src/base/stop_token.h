#pragma once

#include <functional>
#include <map>
#include <memory>

// A request to stop work before it reaches a point of no return, shared between the one who
// asks (the bulk update's Cancel) and the work that listens (a miner's update, up to the start
// of its upload). Copies share one state; a token made by default is never stopped unless
// someone holding a copy stops it. Everything runs on the event loop; nothing here is
// thread-safe.
class StopToken final
{
    struct State {
        bool stopped = false;
        int nextId = 0;
        std::map<int, std::function<void()>> listeners;
    };

public:
    // Keeps a listener registered while it lives.
    class Subscription final
    {
    public:
        Subscription() = default;
        Subscription(Subscription &&other) noexcept
            : _state(std::move(other._state))
            , _id(other._id)
        {
        }
        Subscription &operator=(Subscription &&other) noexcept
        {
            reset();
            _state = std::move(other._state);
            _id = other._id;
            return *this;
        }
        Subscription(const Subscription &) = delete;
        Subscription &operator=(const Subscription &) = delete;
        ~Subscription() { reset(); }

        void reset()
        {
            if (const std::shared_ptr<State> state = _state.lock())
                state->listeners.erase(_id);
            _state.reset();
        }

    private:
        friend class StopToken;
        Subscription(std::weak_ptr<State> state, int id)
            : _state(std::move(state))
            , _id(id)
        {
        }
        std::weak_ptr<State> _state;
        int _id = 0;
    };

    bool isStopped() const { return _state->stopped; }

    // Marks the token stopped and calls every listener once; later calls do nothing.
    void stop()
    {
        if (_state->stopped)
            return;
        _state->stopped = true;
        // A listener may drop its own subscription, or another one, while being called.
        const std::shared_ptr<State> state = _state;
        while (!state->listeners.empty()) {
            const auto first = state->listeners.begin();
            const std::function<void()> listener = std::move(first->second);
            state->listeners.erase(first);
            listener();
        }
    }

    // Calls `listener` when stop() comes, or at once when it came already.
    [[nodiscard]] Subscription onStop(std::function<void()> listener)
    {
        if (_state->stopped) {
            listener();
            return {};
        }
        const int id = _state->nextId++;
        _state->listeners.emplace(id, std::move(listener));
        return Subscription(_state, id);
    }

private:
    std::shared_ptr<State> _state = std::make_shared<State>();
};

// Thrown by work that ended because its StopToken was stopped.
struct Stopped {
};
