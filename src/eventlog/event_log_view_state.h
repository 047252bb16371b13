#pragma once

#include <QString>

#include <optional>

// What the event log page shows, kept while the application runs: the page is rebuilt each
// time it is shown and takes its tab, search, network filters and reading position from here.
struct EventLogViewState {
    int tab = 0;
    QString search;
    QString method;
    int statusFilter = 0;
    // At the newest end the page follows new records; otherwise it keeps the record at its top.
    bool atNewest = true;
    std::optional<quint64> topSerial;

    static EventLogViewState &shared();
};
