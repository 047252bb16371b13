#include "eventlog/event_log_view_state.h"

EventLogViewState &EventLogViewState::shared()
{
    static EventLogViewState state;
    return state;
}
