#pragma once

#include "eventlog/event_log.h"

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QTimer>

// A live table over the records of an `EventLog`, oldest first. Rows follow the log as it
// grows, pairs responses and drops records to make room; nothing is copied out of the log.
class EventLogModel final : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column {
        TimeColumn,
        KindColumn,
        MethodColumn,
        TextColumn,
        StatusColumn,
        DurationColumn,
        SizeColumn,
        ColumnCount
    };

    enum class Kind { Info, Error, Exchange, Navigation };
    Q_ENUM(Kind)

    enum Role {
        KindRole = Qt::UserRole + 1, // Kind
        StatusCodeRole, // int: 0 while unanswered, -1 for other records
        SerialRole, // quint64, stable for the record's life
    };

    explicit EventLogModel(EventLog &log = EventLog::instance(), QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The record shown in `row`, or nullptr when there is none.
    const EventRecord *record(int row) const;
    static Kind kindOf(const EventRecord &record);
    // The row of the record with `serial`, or -1 once it has left the log.
    int rowOfSerial(quint64 serial) const;
    // The first row whose record is `serial` or newer, or rowCount() when there is none.
    int rowAtOrAfterSerial(quint64 serial) const;

    // Removes at once the rows whose records the log has dropped. Otherwise this waits for
    // `dropBatchInterval`: while the log is full every new record drops an old one, and a
    // filter over this model pays for each removal with a pass over all its rows, so removals
    // are gathered. Until then such rows stay where they were, empty.
    void removeDroppedRows();
    static constexpr int dropBatchInterval = 200; // ms

private:
    void onRecordAppended(qsizetype index);
    void onRecordReplaced(qsizetype index);
    void onRecordsDropped(qsizetype count);
    void onCleared();

    EventLog &_log;
    // The serial of each row's record, ascending. Keeping serials rather than log positions
    // keeps every row answering for its own record while the log has already dropped records
    // that the views are yet to be told about.
    QList<quint64> _serials;
    QTimer _dropBatch;
};

// Narrows an `EventLogModel` to one tab of the log page, a search text and, on the network
// tab, a method and a status class.
class EventLogFilterModel final : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    enum class Tab { All, Logs, Network, Navigation };
    Q_ENUM(Tab)
    enum class StatusFilter { Any, Success, Redirect, ClientError, ServerError, Pending };
    Q_ENUM(StatusFilter)

    explicit EventLogFilterModel(QObject *parent = nullptr);

    void setSourceModel(QAbstractItemModel *model) override;

    Tab tab() const { return _tab; }
    void setTab(Tab tab);
    const QString &searchText() const { return _search; }
    // Case-insensitive; matches the texts a row shows (message, URL, method, status, routes).
    void setSearchText(const QString &text);
    // Empty for any method.
    void setMethodFilter(const QString &method);
    void setStatusFilter(StatusFilter filter);

    // Whether anything narrows the log: a tab other than "All" or a search.
    bool isFiltering() const { return _tab != Tab::All || !_search.isEmpty(); }
    // Whether `record` passes the current tab, search and network filters.
    bool accepts(const EventRecord &record) const;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    void refilter();

    EventLogModel *_model = nullptr;
    Tab _tab = Tab::All;
    QString _search;
    QString _method;
    StatusFilter _status = StatusFilter::Any;
};
