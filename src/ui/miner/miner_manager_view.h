#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <memory>
#include <optional>

class AppContext;
class EventLog;
class MinerListView;
class MinerManager;
class MinerRowDelegate;
class MinerTableHeader;
class MinerTableModel;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class Settings;
class TriStateSelectAllBox;

// The miner page: the table of the miners the shared MinerManager holds, and the bottom bar
// that scans the configured range, updates the selected miners and selects or clears all.
//
// The page is created anew each time it is shown and destroyed when it is left. A scan or a
// bulk update started here goes on in the manager after that; its completion then only
// writes the event log, never the destroyed page.
class MinerKorvelOSView final : public QWidget
{
    Q_OBJECT

public:
    MinerKorvelOSView(AppContext &context, MinerManager &manager, QWidget *parent = nullptr);
    ~MinerKorvelOSView() override;

    // "Loading..." until the settings have been read.
    bool isLoading() const { return !_settings; }
    bool isScanning() const { return _scanning; }
    bool isUpdating() const { return _updating; }
    qsizetype selectedCount() const { return _selectedCount; }
    qsizetype minerCount() const { return _minerCount; }
    // "( n / m ) " followed by the select-all text.
    QString counterText() const;

    MinerListView *listView() const { return _list; }
    MinerTableModel *model() const { return _model; }

    // The actions of the bottom bar, as its controls start them.
    void startScan();
    void startBulkUpdate();
    // `checked`: the select-all box's next value; nullopt for its indeterminate state.
    void selectAllAction(std::optional<bool> checked);

Q_SIGNALS:
    // The settings were read (or could not be: the page then stays "Loading...").
    void settingsLoadFinished();
    void scanFinished();
    void bulkUpdateFinished(bool withoutErrors);

protected:
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<> loadSettings();
    QCoro::Task<> scan();
    QCoro::Task<> bulkUpdate();

    void setScanning(bool scanning);
    void setUpdating(bool updating);
    void redraw();
    void retranslate();
    void showCounter();
    void restyle();
    void showScanProgress();
    void animateScanIcon();

    void onRowTapped(int row);
    void onBoxClicked(int row, bool checked);
    void onAddressClicked(int row);

    AppContext &_context;
    QPointer<MinerManager> _manager;

    // The page object's own state: it starts afresh every time the page is shown.
    EventLog &_eventLog;
    std::shared_ptr<Settings> _settings;
    bool _scanning = false;
    bool _updating = false;
    qsizetype _selectedCount = 0;
    qsizetype _minerCount = 0;

    QStackedWidget *_stack = nullptr;
    QWidget *_loadingPage = nullptr;
    QWidget *_tablePage = nullptr;
    MinerTableHeader *_header = nullptr;
    MinerListView *_list = nullptr;
    MinerTableModel *_model = nullptr;
    MinerRowDelegate *_delegate = nullptr;
    QPushButton *_scanButton = nullptr;
    QProgressBar *_scanProgress = nullptr;
    QPushButton *_updateButton = nullptr;
    QLabel *_counter = nullptr;
    TriStateSelectAllBox *_selectAllBox = nullptr;
    QTimer *_scanIconFrames = nullptr;
    bool _scanIconSpinning = false; // the Scan button shows the spinner, not the magnifier
};
