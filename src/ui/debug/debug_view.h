#pragma once

#include <QWidget>

#include <functional>
#include <optional>

class EventLogModel;
class EventLogFilterModel;
class EventRecordView;
class QComboBox;
class QLabel;
class QLineEdit;
class QModelIndex;
class QStackedWidget;
class QTabBar;
class QTableView;
class QTimer;

// The event log page: the process-wide event log in a table with the tabs "All", "Logs",
// "Network" and "Navigation", a search, and a method/status filter on the network tab.
// A row opens into the full record (for an exchange: request and response headers and the
// response body), stacked over the list like a page of its own with a way back.
// Always English, left to right and light, whatever the rest of the window shows.
// It opens at the newest record and follows new ones while the reader is at that end; its
// tab, search, filters and reading position outlive the page (EventLogViewState). "Save…"
// writes the records shown as JSON Lines or plain text.
class DebugView final : public QWidget
{
    Q_OBJECT

public:
    // Asks where to save the log; an empty path cancels. Tests answer without a dialog.
    using SaveFileChooser = std::function<QString(QWidget *parent)>;

    explicit DebugView(QWidget *parent = nullptr);

    // The record open in the detail page, or nullptr while the list is shown.
    EventRecordView *openRecordView() const;

    // Replaces the file dialog of "Save…"; an empty function restores the dialog.
    static void setSaveFileChooser(SaveFileChooser chooser);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildList(QWidget *page);
    void onTabChanged(int tab);
    void applySearch();
    void applyNetworkFilters();
    void openRow(const QModelIndex &proxyIndex);
    void showList();
    void updateCount();
    void rememberScrollPosition();
    void followNewRows();
    void keepReadingPosition();
    void restoreReadingPosition();
    void saveReadingPosition();
    void saveShownRecords();

    EventLogModel *_model = nullptr;
    EventLogFilterModel *_filter = nullptr;
    QStackedWidget *_stack = nullptr;
    QTabBar *_tabs = nullptr;
    QLineEdit *_search = nullptr;
    QTimer *_searchDelay = nullptr;
    QComboBox *_method = nullptr;
    QComboBox *_status = nullptr;
    QWidget *_networkFilters = nullptr;
    QLabel *_count = nullptr;
    QLabel *_dropped = nullptr;
    QLabel *_saveStatus = nullptr;
    QTableView *_table = nullptr;
    EventRecordView *_detail = nullptr;
    bool _wasAtBottom = true;
    std::optional<quint64> _topSerial; // the record at the top before rows moved
    bool _restoring = true; // until the first show has placed the list
};
