/*
 * Builds the miner page and drives scans, bulk updates, row menus and the CSV export on behalf of
 * a manager object that outlives the page. Data flows from the manager through a table model and a
 * filter model to the list, and the manager's signals lead back to redraw, which derives the
 * button states afresh from the manager and two flags of the page. Until the settings have been
 * read, redraw keeps the loading page in front and the scan and update actions return at once.
 * Scans and updates are coroutines that may outlast the page, so they copy what they need before
 * their first suspension and check a guarded pointer before touching the page again.
 */
#include "ui/miner/miner_manager_view.h"

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"
#include "miner/miner_scan_range.h"
#include "miner/miner_scan_targets.h"
#include "miner/miner_table_csv.h"
#include "settings/settings.h"
#include "ui/common/app_context.h"
#include "ui/common/focus_keeper.h"
#include "ui/common/material_icons.h"
#include "ui/common/overlay_dialog.h"
#include "ui/miner/miner_filter_bar.h"
#include "ui/miner/miner_filter_model.h"
#include "ui/miner/miner_list_view.h"
#include "ui/miner/miner_page_history.h"
#include "ui/miner/miner_row_delegate.h"
#include "ui/miner/miner_table_header.h"
#include "ui/miner/miner_table_model.h"
#include "ui/miner/progress_ring.h"
#include "ui/miner/run_header.h"
#include "ui/miner/select_all_box.h"
#include "ui/miner/rollout_plan_chooser.h"
#include "ui/miner/rollout_progress_bar.h"
#include "ui/miner/update_confirmation.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace
{

constexpr int buttonIconSize = 20;

// Draws a single still frame of the busy ring at the phase of the current moment. The motion comes
// from animateScanIcon calling this again on each timer tick.
QIcon spinnerIcon(const QColor &color)
{
    // The bitmap is 20 x 2 = 40 pixels wide and high, but the device pixel ratio lets the painter
    // work in 20 x 20 logical units. The ring below therefore gets a 16 x 16 square, 2 units in
    // from each edge, and stays sharp on high-density screens.
    const qreal scale = 2.0;
    QPixmap pixmap(QSize(buttonIconSize, buttonIconSize) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    ProgressRing::paint(painter, QRectF(2, 2, buttonIconSize - 4, buttonIconSize - 4),
        { .determinate = false, .color = color, .track = QColor(), .phase = ProgressRing::phaseNow(), .width = 2.5 });
    // The painter has to let go of the pixmap before the icon takes it over; its destructor would
    // run too late for that.
    painter.end();
    return QIcon(pixmap);
}

QString text(const AppContext &context, const char *key)
{
    return context.localizations().text(QString::fromLatin1(key));
}

} // namespace

// Both pages are built up front, and the loading page stays current until redraw finds the
// settings. The signals are connected before the first drawing and before loadSettings, which ends
// in a redraw and so needs the widgets to exist.
MinerKorvelOSView::MinerKorvelOSView(AppContext &context, MinerManager &manager, QWidget *parent)
    : QWidget(parent)
    , _context(context)
    , _manager(&manager)
    , _eventLog(EventLog::instance())
{
    setObjectName(QStringLiteral("minerPage"));
    _stack = new QStackedWidget(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(_stack);

    // "Loading..." until the settings have been read.
    _loadingPage = new QWidget(_stack);
    _loadingPage->setObjectName(QStringLiteral("loadingPage"));
    auto *loading = new QVBoxLayout(_loadingPage);
    loading->addStretch();
    auto *ring = new BusyRing(_loadingPage);
    ring->setFixedSize(40, 40);
    loading->addWidget(ring, 0, Qt::AlignHCenter);
    auto *loadingText = new QLabel(QStringLiteral("Loading..."), _loadingPage);
    loadingText->setObjectName(QStringLiteral("loadingText"));
    loading->addWidget(loadingText, 0, Qt::AlignHCenter);
    loading->addStretch();
    _stack->addWidget(_loadingPage);

    // Filter bar, header, rows, summary, bottom bar.
    _tablePage = new QWidget(_stack);
    _tablePage->setObjectName(QStringLiteral("tablePage"));
    auto *table = new QVBoxLayout(_tablePage);
    table->setContentsMargins(0, 0, 0, 0);
    table->setSpacing(0);

    _model = new MinerTableModel(manager, this);
    // The settings are looked up at each call, not captured here: the model is made before they
    // have loaded, and answers "latest" until then.
    _model->setChannelSource([this] { return _settings ? _settings->softwareChannel() : QStringLiteral("latest"); });
    // The list shows this filter model, not the table model beneath it. Row numbers coming from
    // the list are therefore rows of _shown and must be resolved through it.
    _shown = new MinerFilterModel(this);
    _shown->setSourceModel(_model);
    // Made first, so that Tab reaches the filter before the rows.
    _filterBar = new MinerFilterBar(*_shown, _tablePage);
    _list = new MinerListView(_tablePage);
    _list->setObjectName(QStringLiteral("minerList"));
    _delegate = new MinerRowDelegate(_list);
    _list->setRowDelegate(_delegate);
    _list->setModel(_shown);
    _header = new MinerTableHeader(_list, _tablePage);
    _header->setObjectName(QStringLiteral("minerTableHeader"));
    // QWidget::update has several overloads; the empty qOverload picks the one without parameters,
    // which repaints the whole header.
    connect(_list, &MinerListView::columnsChanged, _header, qOverload<>(&QWidget::update));
    connect(_header, &MinerTableHeader::titleClicked, _filterBar, &MinerFilterBar::sortByColumn);
    connect(_filterBar, &MinerFilterBar::sortShown, _header, &MinerTableHeader::setSortIndicator);
    table->addWidget(_filterBar);
    table->addWidget(_header);
    table->addWidget(_list, 1);

    _runHeader = new RunHeader(manager, _tablePage);
    _history = new MinerPageHistory(context, manager, _tablePage);
    table->addWidget(_history->banner());
    _rolloutBar = new RolloutProgressBar(context, _tablePage);
    _rolloutBar->follow(manager);
    table->addWidget(_rolloutBar);
    table->addWidget(_runHeader);

    auto *bar = new QWidget(_tablePage);
    bar->setObjectName(QStringLiteral("minerBottomBar"));
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(12, 8, 12, 8);
    _scanButton = new QPushButton(bar);
    _scanButton->setObjectName(QStringLiteral("scanButton"));
    _scanButton->setIconSize(QSize(buttonIconSize, buttonIconSize));
    _stopButton = new QPushButton(bar);
    _stopButton->setObjectName(QStringLiteral("stopScanButton"));
    _stopButton->setIconSize(QSize(buttonIconSize, buttonIconSize));
    _stopButton->setVisible(false);
    _scanProgress = new QProgressBar(bar);
    _scanProgress->setObjectName(QStringLiteral("scanProgress"));
    // Shows the value and the maximum, for example "37 / 254", in place of a percentage.
    _scanProgress->setFormat(QStringLiteral("%v / %m"));
    _scanProgress->setMaximumWidth(180);
    _scanProgress->setVisible(false);
    _updateButton = new QPushButton(bar);
    _updateButton->setObjectName(QStringLiteral("updateButton"));
    _updateButton->setIconSize(QSize(buttonIconSize, buttonIconSize));
    _cancelButton = new QPushButton(bar);
    _cancelButton->setObjectName(QStringLiteral("cancelUpdateButton"));
    _cancelButton->setIconSize(QSize(buttonIconSize, buttonIconSize));
    _cancelButton->setVisible(false);
    _counter = new QLabel(bar);
    _counter->setObjectName(QStringLiteral("selectionCounter"));
    _selectAllBox = new TriStateSelectAllBox(bar);
    _selectAllBox->setObjectName(QStringLiteral("selectAllBox"));
    barLayout->addWidget(_scanButton);
    barLayout->addWidget(_stopButton);
    barLayout->addWidget(_scanProgress);
    barLayout->addStretch(1);
    barLayout->addWidget(_updateButton);
    barLayout->addWidget(_cancelButton);
    barLayout->addStretch(1);
    barLayout->addWidget(_counter);
    barLayout->addWidget(_selectAllBox);
    table->addWidget(bar);
    _stack->addWidget(_tablePage);
    _stack->setCurrentWidget(_loadingPage);

    // The default chooser offers two filters with the same extension, so the file name cannot tell
    // them apart. The filter the user picked comes back in `chosen`, and comparing it with the
    // spreadsheet entry decides the byte-order mark. A cancelled dialog gives an empty path.
    _chooseSaveFile = [this](QWidget *parent, const QString &suggested, bool *bom) {
        const QString plain = QStringLiteral("CSV (*.csv)");
        const QString spreadsheet = text(_context, "exportCsvSpreadsheet") + QStringLiteral(" (*.csv)");
        QString chosen = plain;
        const QString path = QFileDialog::getSaveFileName(parent, text(_context, "exportCsv"),
            QDir::home().filePath(suggested), plain + QStringLiteral(";;") + spreadsheet, &chosen);
        *bom = chosen == spreadsheet;
        return path;
    };

    _scanIconFrames = new QTimer(this);
    // The timer runs at half the ring's own frame rate. A skipped frame does not slow the spinner,
    // as its phase comes from the clock and not from a count of ticks.
    _scanIconFrames->setInterval(ProgressRing::frameMs * 2);
    connect(_scanIconFrames, &QTimer::timeout, this, &MinerKorvelOSView::animateScanIcon);

    connect(_scanButton, &QPushButton::clicked, this, &MinerKorvelOSView::startScan);
    connect(_stopButton, &QPushButton::clicked, this, &MinerKorvelOSView::stopScan);
    connect(_updateButton, &QPushButton::clicked, this, &MinerKorvelOSView::startBulkUpdate);
    connect(_cancelButton, &QPushButton::clicked, this, &MinerKorvelOSView::cancelBulkUpdate);
    connect(_runHeader, &RunHeader::selectFailedRequested, this, &MinerKorvelOSView::selectFailed);
    // The failed miners must be selected first, because startBulkUpdate works on the manager's
    // selection and refuses an empty one.
    connect(_rolloutBar, &RolloutProgressBar::retryFailedClicked, this, [this] {
        selectFailed();
        startBulkUpdate();
    });
    connect(_runHeader, &RunHeader::failuresFirstRequested, this, [this] {
        // The status order puts failures first; the list starts over at its top.
        _filterBar->applySort(int(MinerFilterModel::SortKey::Status), Qt::AscendingOrder);
        _list->scrollToTop();
    });
    connect(_runHeader, &RunHeader::phaseFilterRequested, _filterBar, &MinerFilterBar::applyState);
    connect(_filterBar, &MinerFilterBar::exportRequested, this, &MinerKorvelOSView::exportCsv);
    connect(_list, &MinerListView::rowMenuRequested, this, &MinerKorvelOSView::onRowMenu);
    // clicked is emitted for the user's action but not when code sets the check state. Connected
    // to a state-change signal instead, a mere update of the box's display would alter the
    // selection.
    connect(_selectAllBox, &QCheckBox::clicked, this, [this] {
        const Qt::CheckState state = _selectAllBox->checkState();
        selectAllAction(state == Qt::PartiallyChecked ? std::nullopt : std::optional<bool>(state == Qt::Checked));
    });
    // The counter and the select-all box speak of the rows shown: they follow the filter.
    for (const auto signal : { &QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved })
        connect(_shown, signal, this, &MinerKorvelOSView::showSelectionState);
    // A reset or a new layout can change which rows are shown without a row being inserted or
    // removed, so these two signals are needed besides the loop above.
    connect(_shown, &QAbstractItemModel::modelReset, this, &MinerKorvelOSView::showSelectionState);
    connect(_shown, &QAbstractItemModel::layoutChanged, this, &MinerKorvelOSView::showSelectionState);
    connect(_list, &MinerListView::rowTapped, this, &MinerKorvelOSView::onRowTapped);
    connect(_list, &MinerListView::boxClicked, this, &MinerKorvelOSView::onBoxClicked);
    connect(_list, &MinerListView::addressClicked, this, &MinerKorvelOSView::onAddressClicked);

    connect(&manager, &MinerManager::changed, this, &MinerKorvelOSView::redraw);
    connect(&manager, &MinerManager::scanStarted, this, &MinerKorvelOSView::showScanProgress);
    connect(&manager, &MinerManager::scanProgressChanged, this, &MinerKorvelOSView::showScanProgress);
    connect(&manager, &MinerManager::scanFinished, this, &MinerKorvelOSView::showScanProgress);
    // Work started from any page object shows here, and its end re-enables the buttons.
    connect(&manager, &MinerManager::scanStarted, this, &MinerKorvelOSView::redraw);
    connect(&manager, &MinerManager::scanFinished, this, &MinerKorvelOSView::redraw);
    connect(&manager, &MinerManager::scanStopped, this, &MinerKorvelOSView::redraw);
    connect(&manager, &MinerManager::updateStarted, this, &MinerKorvelOSView::redraw);
    connect(&manager, &MinerManager::updateFinished, this, &MinerKorvelOSView::redraw);
    connect(&manager, &MinerManager::outcomeChanged, this, &MinerKorvelOSView::showSummary);
    connect(&context, &AppContext::languageChanged, this, &MinerKorvelOSView::retranslate);
    connect(&context, &AppContext::themeChanged, this, &MinerKorvelOSView::restyle);

    retranslate();
    restyle();
    showScanProgress();
    // Comes last because a coroutine runs within this call up to its first suspension. Should the
    // settings be at hand already, redraw runs before the constructor returns.
    loadSettings();
}

MinerKorvelOSView::~MinerKorvelOSView()
{
    // A confirmation still open would start an update for a page that is gone.
    if (_confirmation) {
        _confirmation->disconnect(this);
        _confirmation->dismiss();
    }
}

// The page's flag covers the time from the click until the scan's end has been logged; the
// manager's answer covers a scan that another page object started.
bool MinerKorvelOSView::isScanning() const
{
    return _scanning || (_manager && _manager->isScanning());
}

// The page's flag is needed besides the manager's answer: bulkUpdate sets it before it waits for
// the password, when the manager has not been given the run yet.
bool MinerKorvelOSView::isUpdating() const
{
    return _updating || (_manager && _manager->isUpdating());
}

// A failed read leaves _settings null, so redraw stays on the loading page. settingsLoadFinished
// is emitted in either case, and a listener has to ask isLoading for the result.
QCoro::Task<> MinerKorvelOSView::loadSettings()
{
    const QPointer<MinerKorvelOSView> self(this);
    std::shared_ptr<Settings> settings;
    try {
        settings = co_await Settings::getInstance();
    } catch (...) {
        // The page stays "Loading..."; the store's failure is its own to report.
    }
    // The page may have been destroyed during the wait. From here on its members can be used only
    // if the guarded pointer still holds it.
    if (!self)
        co_return;
    _settings = std::move(settings);
    redraw();
    Q_EMIT settingsLoadFinished();
}

// Returns without a message when a scan runs or the settings are not there yet. The task that scan
// returns is dropped on purpose: the coroutine goes on without it.
void MinerKorvelOSView::startScan()
{
    if (isScanning() || !_settings || !_manager)
        return;
    scan();
}

// Only asks the manager to stop. The buttons change when the manager's signals bring redraw about,
// and isStopping then greys the Stop button until the scan has ended.
void MinerKorvelOSView::stopScan()
{
    if (_manager)
        _manager->stopScan();
}

// Precondition: startScan has checked that the settings and the manager exist. Neither is checked
// again here, as nothing is awaited before their first use.
QCoro::Task<> MinerKorvelOSView::scan()
{
    // What the scan needs is held here: the page may be gone when findMiners completes.
    const QPointer<MinerKorvelOSView> self(this);
    const QPointer<MinerManager> manager = _manager;
    const std::shared_ptr<Settings> settings = _settings;
    // A local reference to the log itself, so that the closing record can be written without
    // reaching through a destroyed page.
    EventLog &log = _eventLog;

    setScanning(true);
    log.info(QStringLiteral("Network scan started."), EventCategory::Activity);
    std::exception_ptr failure;
    try {
        // The first/last pair, the further targets and the exclusions of the settings.
        const MinerScanRange range = ScanTargets::scanRange(settings->scanIntervalFirst(), settings->scanIntervalLast(),
            settings->scanMoreRanges(), settings->scanExclusions());
        co_await manager->findMiners(range);
    } catch (...) {
        failure = std::current_exception();
    }
    // The result is logged before the page is checked, so a scan whose page was left still gets
    // its closing record.
    if (!failure) {
        log.info(QStringLiteral("Network scan ended successfully."), EventCategory::Activity);
    } else {
        log.error(QStringLiteral("Network scan failed: ") + failureText(failure), EventCategory::Activity);
    }
    if (!self)
        co_return;
    setScanning(false);
    Q_EMIT scanFinished();
}

// An open confirmation blocks a second one. Refusals are settled before the dialog opens, so the
// user is not asked to confirm a run that cannot start.
void MinerKorvelOSView::startBulkUpdate()
{
    if (!_settings || !_manager || _confirmation)
        return;
    if (refuseBulkUpdate())
        return;
    confirmBulkUpdate();
}

// Called twice for one update: before the confirmation opens and again after it is accepted, since
// another run may have begun or the selection may have become empty in between. A running update
// is named ahead of an empty selection when both hold. The page shows the localized reason, while
// the log entry is in English.
bool MinerKorvelOSView::refuseBulkUpdate()
{
    const char *reason = isUpdating()  ? "refusedAnotherRun"
        : _manager->isSelectionEmpty() ? "refusedNothingSelected"
                                       : nullptr;
    if (!reason)
        return false;
    _eventLog.error(QStringLiteral("Bulk Update refused: ")
            + (isUpdating() ? QStringLiteral("another bulk update is running.")
                            : QStringLiteral("no miner is selected.")),
        EventCategory::Activity);
    _runHeader->setRefusal(text(_context, reason));
    showSummary();
    return true;
}

void MinerKorvelOSView::cancelBulkUpdate()
{
    if (!_manager)
        return;
    // The call does not wait for the run to end. bulkUpdate is still suspended at this point and
    // resets the page's flag when the manager completes the run.
    _manager->cancelUpdate();
    // "Cancelling…" at once; the run's end follows when the miners under way have finished.
    redraw();
}

// Opens the dialog and returns; the update itself starts from the accepted handler. Both this
// method and that handler use _settings unchecked, relying on startBulkUpdate's test, as a loaded
// _settings is not reset afterwards.
void MinerKorvelOSView::confirmBulkUpdate()
{
    // Captured by the handler below, so that the up-to-date miners are worked out for the same
    // channel the dialog was opened with.
    const QString channel = _settings->softwareChannel();
    UpdateConfirmation *confirmation = UpdateConfirmation::open(
        window(), _context, *_manager, channel, shownMiners(), _settings->leaveOutUpToDate());
    _confirmation = confirmation->dialog();
    // The plan: all at once (as without one), or a pilot and batches; offered again next time.
    const QPointer<RolloutPlanChooser> chooser = new RolloutPlanChooser(_context);
    chooser->setSelection(*_manager);
    chooser->setPlan(_plan);
    confirmation->dialog()->addContent(chooser);
    // Time has passed since the dialog opened, so the manager and the chooser are checked again,
    // and shown rows and selection are read anew. The miners to leave out are first gathered and
    // then deselected together, which keeps the selection unchanged while the loops go through it.
    connect(confirmation, &UpdateConfirmation::accepted, this, [this, channel, chooser](const UpdateChoice &choice) {
        if (!_manager)
            return;
        if (chooser)
            _plan = chooser->plan();
        // What leaves the selection is not updated: the update takes the rest.
        QList<Miner *> leaving;
        if (choice.onlyShown) {
            // The miners the filter hides.
            const QList<Miner *> shown = shownMiners();
            // A set makes the lookup quick for large tables. Example: with A, B and C selected and
            // the filter showing A and B, only C ends up in `leaving`.
            const QSet<const Miner *> onRows(shown.cbegin(), shown.cend());
            for (Miner *miner : _manager->selection()) {
                if (!onRows.contains(miner))
                    leaving.append(miner);
            }
        }
        if (choice.upToDateOffered) {
            // Remembered for the next confirmation; the write runs on its own.
            _settings->setLeaveOutUpToDate(choice.leaveOutUpToDate);
            if (choice.leaveOutUpToDate) {
                // An up-to-date miner can also be hidden by the filter and so be in the list
                // already; the check keeps it from being added twice.
                for (Miner *miner : UpdateConfirmation::upToDateSelection(*_manager, channel)) {
                    if (!leaving.contains(miner))
                        leaving.append(miner);
                }
            }
        }
        if (!leaving.isEmpty())
            _manager->deselectMiners(leaving);
        // The deselection may have left nothing to update. The second refusal check then reports
        // this on the page and in the log instead of starting an empty run.
        if (!refuseBulkUpdate())
            bulkUpdate();
    });
}

// Works on copies of the settings pointer, verify options and plan, so that neither a closed page
// nor a later confirmation affects a run under way. Exceptions end in the log and are not passed
// on to a caller.
QCoro::Task<> MinerKorvelOSView::bulkUpdate()
{
    const QPointer<MinerKorvelOSView> self(this);
    const QPointer<MinerManager> manager = _manager;
    const std::shared_ptr<Settings> settings = _settings;
    const VerifyOptions verify = _verify;
    const std::optional<RolloutOptions> plan = _plan;
    EventLog &log = _eventLog;

    // Clears the reason left by an earlier refused attempt, which would otherwise stand beside the
    // new run.
    _runHeader->setRefusal(QString());
    // Set before the password is awaited: isUpdating is true from here on, and a second start
    // during the wait is refused.
    setUpdating(true);
    log.info(QStringLiteral("Bulk Update started for selected miners."), EventCategory::Activity);
    bool withoutErrors = false;
    try {
        QString password;
        try {
            // Throws, before any miner is touched, when the stored password cannot be read.
            password = co_await Settings::minerPasswordForUpdate();
        } catch (...) {
            // The page says so where the run's outcome would stand; the event log has the why.
            if (self)
                _runHeader->setRefusal(text(_context, "refusedPassword"), failureText(std::current_exception()));
            // Passed on to the outer handler, which logs the failure. This also skips the update
            // calls, so no miner is contacted without a password.
            throw;
        }
        // Every update from the page is watched until the miner is back with its new version.
        MinerPageHistory::prepareRun(
            manager, password, settings->softwareChannel(), settings->maxParallelUpdates(), verify, plan);
        // The manager may have gone while the password was read. Then neither branch runs,
        // withoutErrors stays false and the closing record says "with errors". With a plan the
        // rollout call is used, without one the plain update of the whole selection.
        if (manager && plan)
            withoutErrors = co_await manager->rolloutSelection(
                password, settings->softwareChannel(), settings->maxParallelUpdates(), *plan, verify);
        else if (manager)
            withoutErrors = co_await manager->updateSelection(
                password, settings->softwareChannel(), settings->maxParallelUpdates(), verify);
    } catch (...) {
        // The bulk update reports single miners' failures in its result; anything thrown is
        // a failure of the whole run, recorded so that the closing record is not alone.
        log.error(
            QStringLiteral("Bulk Update failed: ") + failureText(std::current_exception()), EventCategory::Activity);
    }
    if (self)
        setUpdating(false);
    log.info(QStringLiteral("Bulk Update ended ") + (withoutErrors ? QStringLiteral("without") : QStringLiteral("with"))
            + QStringLiteral(" errors."),
        EventCategory::Activity);
    // Sent after the page's own flag has been cleared and the closing record written, so listeners
    // find both done.
    if (self)
        Q_EMIT bulkUpdateFinished(withoutErrors);
}

// The row is one of the filter model. A row without a valid URL is ignored silently, and a failed
// launch leads to a warning in the debug output.
void MinerKorvelOSView::onAddressClicked(int row)
{
    const QUrl url = _shown->index(row, 0).data(MinerTableModel::UrlRole).toUrl();
    if (!url.isValid())
        return;
    // Runs on its own: nothing on the page depends on it.
    if (!QDesktopServices::openUrl(url))
        qWarning("%s", qPrintable(QStringLiteral("Exception: Could not launch ") + url.toString()));
}

// Closes a menu still open, then builds a new one that deletes itself on closing; the guarded
// _rowMenu becomes null with it. The texts are read now and copied into the actions, so sorting or
// removing rows while the menu is open does not change what is copied.
void MinerKorvelOSView::onRowMenu(int row, const QPoint &globalPos)
{
    if (_rowMenu)
        _rowMenu->close();
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("minerRowMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    _rowMenu = menu;
    const QString status = _list->rowLook(row).statusReport();
    const QString name = _shown->index(row, 0).data(MinerTableModel::NameRole).toString();
    // Pasted into a ticket or a chat, the status names its miner and the version it was to get.
    QStringList report { name, status };
    const QString expected
        = _shown->index(row, 0).data(MinerTableModel::UpdateOutcomeRole).value<UpdateOutcome>().expected;
    if (!expected.isEmpty())
        report << text(_context, "copyExpectedVersion").arg(expected);
    QAction *copyStatus = menu->addAction(text(_context, "copyStatus"));
    copyStatus->setObjectName(QStringLiteral("copyStatusAction"));
    // Without a status the report would still hold the name, so the action is disabled on the
    // status alone and not on the joined text.
    copyStatus->setEnabled(!status.isEmpty());
    connect(copyStatus, &QAction::triggered, this,
        [copied = report.join(u'\n')] { QGuiApplication::clipboard()->setText(copied); });
    QAction *copyAddress = menu->addAction(text(_context, "copyAddress"));
    copyAddress->setObjectName(QStringLiteral("copyAddressAction"));
    connect(copyAddress, &QAction::triggered, this, [name] { QGuiApplication::clipboard()->setText(name); });
    _history->addMenuEntries(menu, name);
    menu->popup(globalPos);
}

// Takes the miners in the order shown, so the file follows the current filter and sorting. Without
// a manager the result is empty.
QByteArray MinerKorvelOSView::visibleRowsCsv(bool bom) const
{
    if (!_manager)
        return {};
    return minersCsv(shownMiners(), *_manager, _model->channel(), bom);
}

void MinerKorvelOSView::exportCsv()
{
    bool bom = false;
    const QString path = _chooseSaveFile ? _chooseSaveFile(this, QStringLiteral("miners.csv"), &bom) : QString();
    if (path.isEmpty())
        return;
    // QSaveFile writes to a temporary file and replaces the target on commit. If a step fails, a
    // file already at that path keeps its content.
    QSaveFile file(path);
    // The steps stop at the first failure. write returns -1 on an error, while 0 is a valid count
    // for empty content, hence the comparison with >= 0.
    const bool ok = file.open(QIODevice::WriteOnly) && file.write(visibleRowsCsv(bom)) >= 0 && file.commit();
    if (ok)
        _eventLog.info(QStringLiteral("Miner table exported to ") + path + u'.');
    else
        _eventLog.error(QStringLiteral("Miner table export failed: ") + file.errorString());
    Q_EMIT csvExported(path, ok);
}

void MinerKorvelOSView::setScanning(bool scanning)
{
    _scanning = scanning;
    redraw();
}

void MinerKorvelOSView::setUpdating(bool updating)
{
    _updating = updating;
    redraw();
}

// Safe to call repeatedly: it takes the state from the manager and the page's flags and sets the
// controls to match. Many manager signals lead here, so a step added here must not start work or
// change the selection.
void MinerKorvelOSView::redraw()
{
    if (!_settings || !_manager) {
        _stack->setCurrentWidget(_loadingPage);
        return;
    }
    // Every drawing hands the refresh interval to the manager first; an unchanged value
    // changes nothing there, a new one (saved on the settings page) takes effect at once.
    _manager->setRefreshDelay(std::chrono::duration_cast<std::chrono::milliseconds>(_settings->selfRefreshInterval()));

    _stack->setCurrentWidget(_tablePage);
    const bool scanning = isScanning();
    const bool updating = isUpdating();
    // Buttons that disable themselves keep the keyboard focus: a second Space does nothing.
    // Every control that disables or hides itself goes through the FocusKeeper.
    FocusKeeper::setEnabled(_scanButton, !scanning);
    FocusKeeper::setVisible(_stopButton, scanning);
    // While a stop is pending the button stays visible but disabled, showing that the request was
    // taken.
    FocusKeeper::setEnabled(_stopButton, scanning && !_manager->isStopping());
    // The icons are rebuilt here only when work has begun or ended since they were last drawn. In
    // between the timer redraws them, so frequent manager changes do not cost extra drawing.
    if (_scanIconSpinning != scanning || _updateIconSpinning != updating)
        animateScanIcon();
    FocusKeeper::setEnabled(_updateButton, !_manager->isSelectionEmpty() && !updating);
    FocusKeeper::setVisible(_cancelButton, updating);
    const bool cancelling = updating && _manager->isCancelling();
    FocusKeeper::setEnabled(_cancelButton, updating && !cancelling);
    _cancelButton->setText(cancelling ? text(_context, "cancelling") : _context.localizations().cancel());
    _list->setRowActionsEnabled(!updating);
    showSummary();
    showSelectionState();
}

// Serves as the timer's tick and as the direct refresh for redraw and restyle. It controls its own
// timer: running work starts it, and the first call that finds both jobs idle puts the plain icons
// back and stops it.
void MinerKorvelOSView::animateScanIcon()
{
    // The buttons of running work show a spinner in place of their icon.
    const bool scanning = isScanning();
    const bool updating = isUpdating();
    const QColor text = palette().color(QPalette::Active, QPalette::ButtonText);
    const QColor disabled = palette().color(QPalette::Disabled, QPalette::ButtonText);
    // The idle icon needs no disabled colour here, unlike the upload icon below: redraw disables
    // this button only during a scan, when the spinner is shown.
    _scanButton->setIcon(scanning ? spinnerIcon(palette().color(QPalette::Highlight))
                                  : MaterialIcons::icon(QStringLiteral("search"), text, buttonIconSize));
    _updateButton->setIcon(updating ? spinnerIcon(palette().color(QPalette::Highlight))
                                    : MaterialIcons::icon(QStringLiteral("upload"),
                                        _updateButton->isEnabled() ? text : disabled, buttonIconSize));
    // Records what the buttons now show, for redraw to compare with the current state.
    _scanIconSpinning = scanning;
    _updateIconSpinning = updating;
    // start is skipped on an active timer because it would begin the interval again, and frequent
    // calls could then hold back the next tick.
    if (!scanning && !updating)
        _scanIconFrames->stop();
    else if (!_scanIconFrames->isActive())
        _scanIconFrames->start();
}

QString MinerKorvelOSView::summaryText() const
{
    return _runHeader->summaryText();
}

QString MinerKorvelOSView::refusalText() const
{
    return _runHeader->refusalText();
}

void MinerKorvelOSView::showSummary()
{
    _runHeader->refresh(_context.localizations(), isUpdating());
}

// Asks the manager and not the page's isScanning, whose flag is already set before the manager has
// a scan to count. This also picks up a scan begun by an earlier page.
void MinerKorvelOSView::showScanProgress()
{
    if (!_manager)
        return;
    const ScanProgress progress = _manager->scanProgress();
    const bool running = _manager->isScanning();
    _scanProgress->setVisible(running);
    if (!running)
        return;
    // The counts are 64-bit while QProgressBar takes int. A count of 5,000,000,000 is shown as
    // 2,147,483,647 instead of wrapping round.
    const auto clamp = [](quint64 value) { return int(std::min<quint64>(value, quint64(INT_MAX))); };
    // At least 1, because a range from 0 to 0 turns the bar into a busy indicator. A total of 0
    // thus reads "0 / 1". The maximum is set before the value, as QProgressBar ignores a value
    // outside its range.
    _scanProgress->setMaximum(std::max(1, clamp(progress.total)));
    _scanProgress->setValue(clamp(progress.probed));
}

// Runs once from the constructor, before the settings are there, and again on each language
// change. It must therefore not use _settings and has to cope with a missing manager.
void MinerKorvelOSView::retranslate()
{
    const AppLocalizations &texts = _context.localizations();
    _header->setTitles({ texts.ipAddress(), texts.hostName(), texts.minerModel(), texts.platForm(),
        texts.installationType(), texts.buildName(), texts.availableVersionButton() });
    _delegate->setLocalizations(texts);
    _filterBar->retranslate(texts);
    _rolloutBar->retranslate();
    _rolloutBar->refresh();
    showSummary();
    const std::pair<QPushButton *, QStringList> labels[] = { { _scanButton, { texts.scanNetwork() } },
        { _updateButton, { texts.updateSelectedMiners() } }, { _stopButton, { text(_context, "stopScan") } },
        { _cancelButton, { texts.cancel(), text(_context, "cancelling") } } };
    for (const auto &[button, choices] : labels) {
        // Wide enough for its longest label. The style measures Persian text a little short
        // next to an icon: a margin keeps it whole.
        int width = 0;
        // Each label is put on the button to be measured and the widest one wins. With hints of 80
        // and 110 for Cancel's two labels, the sums are 96 and 126 and the minimum becomes 126, so
        // the button need not grow when its text switches.
        for (const QString &label : choices) {
            button->setText(label);
            button->setMinimumWidth(0);
            width = std::max(width, button->sizeHint().width() + 16);
        }
        button->setText(choices.first());
        button->setMinimumWidth(width);
    }
    // The loop above has put the resting label back, so a cancellation in progress needs its own
    // text again.
    if (_manager && _manager->isCancelling())
        _cancelButton->setText(text(_context, "cancelling"));
    _selectAllBox->setText(texts.selectAll());
    showSelectionState();
}

// Icons are pixmaps painted in the palette's colours and do not follow a new palette by
// themselves, so they are made again.
void MinerKorvelOSView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        restyle();
    else if (event->type() == QEvent::LayoutDirectionChange)
        showSelectionState();
}

void MinerKorvelOSView::restyle()
{
    _delegate->setDarkMode(_context.isDarkMode());
    const QColor color = palette().color(QPalette::ButtonText);
    _stopButton->setIcon(MaterialIcons::icon(QStringLiteral("stop"), color, buttonIconSize));
    _cancelButton->setIcon(MaterialIcons::icon(QStringLiteral("cancel"), color, buttonIconSize));
    _filterBar->restyle();
    _rolloutBar->restyle();
    animateScanIcon();
    // The delegate is not a widget and cannot repaint itself; the list's viewport has to be asked
    // before the rows take on the new mode.
    _list->viewport()->update();
}
