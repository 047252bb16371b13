#pragma once

#include <QPointer>
#include <QWidget>

#include "miner/miner_outcome.h"
#include "miner/rollout_plan.h"

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class AppContext;
class EventLog;
class Miner;
class MinerFilterBar;
class MinerFilterModel;
class MinerListView;
class MinerManager;
class MinerRowDelegate;
class MinerTableHeader;
class MinerTableModel;
class QLabel;
class MinerPageHistory;
class QMenu;
class OverlayDialog;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;
class RolloutPlanChooser;
class RolloutProgressBar;
class RunHeader;
class Settings;
class TriStateSelectAllBox;

// The miner page: the table of the miners the shared MinerManager holds, and the bottom bar
// that scans the configured range, updates the selected miners and selects or clears all.
//
// The page is created anew each time it is shown and destroyed when it is left. A scan or a
// bulk update started here goes on in the manager after that; its completion then only
// writes the event log, never the destroyed page. Whether a scan or a bulk update runs is the
// manager's to say: a page shown again shows the running work and starts no second one.
//
// Above the table: a filter by text and state, the sort key and order, the CSV export. Below
// it: how the last bulk update ended, with the failed miners one click away from a retry.
class MinerKorvelOSView final : public QWidget
{
    Q_OBJECT

public:
    MinerKorvelOSView(AppContext &context, MinerManager &manager, QWidget *parent = nullptr);
    ~MinerKorvelOSView() override;

    // "Loading..." until the settings have been read.
    bool isLoading() const { return !_settings; }
    // A scan / a bulk update runs, from this page or from an earlier one.
    bool isScanning() const;
    bool isUpdating() const;
    // The miners selected and found, as the manager holds them now.
    qsizetype selectedCount() const;
    qsizetype minerCount() const;
    // "12 shown · 3 selected · 500 found": the rows the filter shows, the miners selected
    // (shown or not) and the miners found, following the manager as a scan adds them.
    QString counterText() const;

    MinerListView *listView() const { return _list; }
    MinerTableModel *model() const { return _model; }
    // The rows as shown: filtered and sorted.
    MinerFilterModel *shownModel() const { return _shown; }
    // The line under the table that tells how the last bulk update ended.
    QString summaryText() const;
    // Why the last bulk update from this page did not start; empty when it did.
    QString refusalText() const;

    // Where the CSV export writes: asked of the user with a file dialog unless a test sets
    // another chooser. An empty answer cancels the export. The chooser sets `bom` when the file
    // is for a spreadsheet (UTF-8 with its byte-order mark, so that it is not read as ANSI).
    using SaveFileChooser = std::function<QString(QWidget *parent, const QString &suggestedName, bool *bom)>;
    void setSaveFileChooser(SaveFileChooser chooser) { _chooseSaveFile = std::move(chooser); }
    // How the page's bulk updates watch the miners come back (always on; tests shorten it).
    void setVerifyOptions(const VerifyOptions &options) { _verify = options; }
    const VerifyOptions &verifyOptions() const { return _verify; }

    // The visible rows as CSV (what the export writes).
    QByteArray visibleRowsCsv(bool bom = false) const;

    // The actions of the bottom bar, as its controls start them.
    void startScan();
    void stopScan();
    // Asks for confirmation first; the update starts when the user confirms.
    void startBulkUpdate();
    void cancelBulkUpdate();
    void selectFailed();
    void exportCsv();
    // `checked`: the select-all box's next value; nullopt for its indeterminate state. It
    // acts on the rows shown: true selects them, anything else deselects them; miners the
    // filter hides keep their selection.
    void selectAllAction(std::optional<bool> checked);
    // The manager's miners on the rows shown, top to bottom.
    QList<Miner *> shownMiners() const;

Q_SIGNALS:
    // The settings were read (or could not be: the page then stays "Loading...").
    void settingsLoadFinished();
    void scanFinished();
    void bulkUpdateFinished(bool withoutErrors);
    void csvExported(const QString &path, bool ok);

protected:
    void changeEvent(QEvent *event) override;

private:
    QCoro::Task<> loadSettings();
    QCoro::Task<> scan();
    QCoro::Task<> bulkUpdate();
    void confirmBulkUpdate();
    // True when a bulk update cannot start now (another runs, nothing is selected): the page
    // then says why in its summary line and records it.
    bool refuseBulkUpdate();

    void setScanning(bool scanning);
    void setUpdating(bool updating);
    void redraw();
    void retranslate();
    // The counter and the select-all box's state, from the rows shown.
    void showSelectionState();
    void restyle();
    void showScanProgress();
    void showSummary();
    void animateScanIcon();

    void onRowTapped(int row);
    void onBoxClicked(int row, bool checked);
    void onAddressClicked(int row);
    void onRowMenu(int row, const QPoint &globalPos);
    // The manager's miner shown at row `row` of the list.
    Miner *shownMiner(int row) const;

    AppContext &_context;
    QPointer<MinerManager> _manager;

    // The page object's own state: it starts afresh every time the page is shown.
    EventLog &_eventLog;
    std::shared_ptr<Settings> _settings;
    bool _scanning = false;
    bool _updating = false;

    QStackedWidget *_stack = nullptr;
    QWidget *_loadingPage = nullptr;
    QWidget *_tablePage = nullptr;
    MinerTableHeader *_header = nullptr;
    MinerListView *_list = nullptr;
    MinerTableModel *_model = nullptr;
    MinerFilterModel *_shown = nullptr;
    MinerRowDelegate *_delegate = nullptr;
    MinerFilterBar *_filterBar = nullptr;
    RunHeader *_runHeader = nullptr;
    RolloutProgressBar *_rolloutBar = nullptr;
    // The plan chosen in the last confirmation (none: all at once), offered again in the next.
    std::optional<RolloutOptions> _plan;
    QPushButton *_scanButton = nullptr;
    QPushButton *_stopButton = nullptr;
    QProgressBar *_scanProgress = nullptr;
    QPushButton *_updateButton = nullptr;
    QPushButton *_cancelButton = nullptr;
    QPointer<OverlayDialog> _confirmation;
    QPointer<QMenu> _rowMenu;
    MinerPageHistory *_history = nullptr;
    SaveFileChooser _chooseSaveFile;
    VerifyOptions _verify { .enabled = true };
    QLabel *_counter = nullptr;
    TriStateSelectAllBox *_selectAllBox = nullptr;
    QTimer *_scanIconFrames = nullptr;
    bool _scanIconSpinning = false; // the Scan button shows the spinner, not the magnifier
    bool _updateIconSpinning = false;
};
