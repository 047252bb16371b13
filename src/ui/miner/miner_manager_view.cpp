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
#include "ui/miner/miner_filter_model.h"
#include "ui/miner/miner_list_view.h"
#include "ui/miner/miner_row_delegate.h"
#include "ui/miner/miner_table_header.h"
#include "ui/miner/miner_table_model.h"
#include "ui/miner/progress_ring.h"
#include "ui/miner/select_all_box.h"

#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

namespace
{

constexpr int buttonIconSize = 20;

QString failureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const BexaException &e) {
        return e.toString();
    } catch (const DecodeException &e) {
        return e.toString();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown failure");
    }
}

QIcon spinnerIcon(const QColor &color)
{
    const qreal scale = 2.0;
    QPixmap pixmap(QSize(buttonIconSize, buttonIconSize) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    ProgressRing::paint(painter, QRectF(2, 2, buttonIconSize - 4, buttonIconSize - 4),
        { .determinate = false, .color = color, .track = QColor(), .phase = ProgressRing::phaseNow(), .width = 2.5 });
    painter.end();
    return QIcon(pixmap);
}

QString text(const AppContext &context, const char *key)
{
    return context.localizations().text(QString::fromLatin1(key));
}

// The column of the header that stands for a sort key; -1 for keys without one.
int columnOf(MinerFilterModel::SortKey key)
{
    using Key = MinerFilterModel::SortKey;
    switch (key) {
    case Key::Address:
        return 0;
    case Key::HostName:
        return 1;
    case Key::Model:
        return 2;
    case Key::Platform:
        return 3;
    case Key::InstallationType:
        return 4;
    case Key::BuildName:
        return 5;
    case Key::AvailableVersion:
        return 6;
    case Key::CurrentVersion:
    case Key::Status:
        break;
    }
    return -1;
}

} // namespace

MinerKorvelOSView::MinerKorvelOSView(AppContext &context, MinerManager &manager, QWidget *parent)
    : QWidget(parent)
    , _context(context)
    , _manager(&manager)
    , _eventLog(EventLog::instance())
{
    setObjectName(QStringLiteral("minerPage"));
    // Counters start from what the shared manager holds, so a page shown again after a scan
    // counts the miners and the selection it shows.
    _selectedCount = manager.selectionSize();
    _minerCount = manager.size();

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

    auto *filterBar = new QWidget(_tablePage);
    filterBar->setObjectName(QStringLiteral("minerFilterBar"));
    auto *filterLayout = new QHBoxLayout(filterBar);
    filterLayout->setContentsMargins(12, 6, 12, 6);
    _filter = new QLineEdit(filterBar);
    _filter->setObjectName(QStringLiteral("minerFilter"));
    _filter->setClearButtonEnabled(true);
    _filter->setMinimumWidth(160);
    _stateFilter = new QComboBox(filterBar);
    _stateFilter->setObjectName(QStringLiteral("stateFilter"));
    _sortKey = new QComboBox(filterBar);
    _sortKey->setObjectName(QStringLiteral("sortKey"));
    _sortOrder = new QToolButton(filterBar);
    _sortOrder->setObjectName(QStringLiteral("sortOrder"));
    _sortOrder->setAutoRaise(true);
    _sortOrder->setFocusPolicy(Qt::StrongFocus);
    _exportButton = new QPushButton(filterBar);
    _exportButton->setObjectName(QStringLiteral("exportCsvButton"));
    _exportButton->setIconSize(QSize(buttonIconSize, buttonIconSize));
    filterLayout->addWidget(_filter, 2);
    filterLayout->addWidget(_stateFilter);
    filterLayout->addSpacing(8);
    filterLayout->addWidget(_sortKey);
    filterLayout->addWidget(_sortOrder);
    filterLayout->addStretch(1);
    filterLayout->addWidget(_exportButton);
    table->addWidget(filterBar);

    _list = new MinerListView(_tablePage);
    _list->setObjectName(QStringLiteral("minerList"));
    _delegate = new MinerRowDelegate(_list);
    _list->setRowDelegate(_delegate);
    _model = new MinerTableModel(manager, this);
    _model->setChannelSource([this] { return _settings ? _settings->softwareChannel() : QStringLiteral("latest"); });
    _shown = new MinerFilterModel(this);
    _shown->setSourceModel(_model);
    _list->setModel(_shown);
    _header = new MinerTableHeader(_list, _tablePage);
    _header->setObjectName(QStringLiteral("minerTableHeader"));
    table->addWidget(_header);
    table->addWidget(_list, 1);

    _summaryBar = new QWidget(_tablePage);
    _summaryBar->setObjectName(QStringLiteral("updateSummaryBar"));
    auto *summaryLayout = new QHBoxLayout(_summaryBar);
    summaryLayout->setContentsMargins(12, 4, 12, 0);
    _summary = new QLabel(_summaryBar);
    _summary->setObjectName(QStringLiteral("updateSummary"));
    _summary->setTextFormat(Qt::PlainText);
    _summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _selectFailedButton = new QPushButton(_summaryBar);
    _selectFailedButton->setObjectName(QStringLiteral("selectFailedButton"));
    summaryLayout->addWidget(_summary, 1);
    summaryLayout->addWidget(_selectFailedButton);
    _summaryBar->setVisible(false);
    table->addWidget(_summaryBar);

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

    _chooseSaveFile = [this](QWidget *parent, const QString &suggested) {
        return QFileDialog::getSaveFileName(
            parent, text(_context, "exportCsv"), QDir::home().filePath(suggested), QStringLiteral("CSV (*.csv)"));
    };

    _scanIconFrames = new QTimer(this);
    _scanIconFrames->setInterval(ProgressRing::frameMs * 2);
    connect(_scanIconFrames, &QTimer::timeout, this, &MinerKorvelOSView::animateScanIcon);

    connect(_scanButton, &QPushButton::clicked, this, &MinerKorvelOSView::startScan);
    connect(_stopButton, &QPushButton::clicked, this, &MinerKorvelOSView::stopScan);
    connect(_updateButton, &QPushButton::clicked, this, &MinerKorvelOSView::startBulkUpdate);
    connect(_cancelButton, &QPushButton::clicked, this, &MinerKorvelOSView::cancelBulkUpdate);
    connect(_selectFailedButton, &QPushButton::clicked, this, &MinerKorvelOSView::selectFailed);
    connect(_exportButton, &QPushButton::clicked, this, &MinerKorvelOSView::exportCsv);
    connect(_filter, &QLineEdit::textChanged, _shown, &MinerFilterModel::setFilterText);
    connect(_stateFilter, &QComboBox::currentIndexChanged, this,
        [this](int index) { _shown->setState(MinerFilterModel::State(std::max(0, index))); });
    connect(_sortKey, &QComboBox::currentIndexChanged, this,
        [this](int index) { applySort(std::max(0, index), _shown->sortOrderOf()); });
    connect(_sortOrder, &QToolButton::clicked, this, [this] {
        applySort(int(_shown->sortKey()),
            _shown->sortOrderOf() == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder);
    });
    connect(_header, &MinerTableHeader::titleClicked, this, &MinerKorvelOSView::onTitleClicked);
    connect(_list, &MinerListView::rowMenuRequested, this, &MinerKorvelOSView::onRowMenu);
    connect(_selectAllBox, &QCheckBox::clicked, this, [this] {
        const Qt::CheckState state = _selectAllBox->checkState();
        selectAllAction(state == Qt::PartiallyChecked ? std::nullopt : std::optional<bool>(state == Qt::Checked));
    });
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

bool MinerKorvelOSView::isScanning() const
{
    return _scanning || (_manager && _manager->isScanning());
}

bool MinerKorvelOSView::isUpdating() const
{
    return _updating || (_manager && _manager->isUpdating());
}

QCoro::Task<> MinerKorvelOSView::loadSettings()
{
    const QPointer<MinerKorvelOSView> self(this);
    std::shared_ptr<Settings> settings;
    try {
        settings = co_await Settings::getInstance();
    } catch (...) {
        // The page stays "Loading..."; the store's failure is its own to report.
    }
    if (!self)
        co_return;
    _settings = std::move(settings);
    redraw();
    Q_EMIT settingsLoadFinished();
}

void MinerKorvelOSView::startScan()
{
    if (isScanning() || !_settings || !_manager)
        return;
    scan();
}

void MinerKorvelOSView::stopScan()
{
    if (_manager)
        _manager->stopScan();
}

QCoro::Task<> MinerKorvelOSView::scan()
{
    // What the scan needs is held here: the page may be gone when findMiners completes.
    const QPointer<MinerKorvelOSView> self(this);
    const QPointer<MinerManager> manager = _manager;
    const std::shared_ptr<Settings> settings = _settings;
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
    if (!failure) {
        if (self && manager)
            self->_minerCount = manager->size();
        log.info(QStringLiteral("Network scan ended successfully."), EventCategory::Activity);
    } else {
        log.error(QStringLiteral("Network scan failed: ") + failureText(failure), EventCategory::Activity);
    }
    if (!self)
        co_return;
    setScanning(false);
    Q_EMIT scanFinished();
}

void MinerKorvelOSView::startBulkUpdate()
{
    if (isUpdating() || !_settings || !_manager || _manager->isSelectionEmpty() || _confirmation)
        return;
    confirmBulkUpdate();
}

void MinerKorvelOSView::cancelBulkUpdate()
{
    if (_manager)
        _manager->cancelUpdate();
}

QString MinerKorvelOSView::confirmationText() const
{
    // Which version each selected miner gets: the first its channel offers, counted by version.
    const QString channel = _settings->softwareChannel();
    QStringList versions;
    QList<int> counts;
    int without = 0;
    for (Miner *miner : _manager->selection()) {
        const auto *korvel = qobject_cast<const MinerKorvelOS *>(miner);
        const QStringList offered = korvel ? MinerTableModel::channelVersions(*korvel, channel) : QStringList();
        if (offered.isEmpty()) {
            ++without;
            continue;
        }
        const qsizetype at = versions.indexOf(offered.first());
        if (at < 0) {
            versions.append(offered.first());
            counts.append(1);
        } else {
            ++counts[at];
        }
    }
    QStringList parts;
    for (qsizetype i = 0; i < versions.size(); ++i)
        parts << QStringLiteral("%1 (%2)").arg(versions.at(i)).arg(counts.at(i));
    QStringList lines { text(_context, "confirmUpdateChannel").arg(channel) };
    if (!parts.isEmpty())
        lines << text(_context, "confirmUpdateVersions").arg(parts.join(text(_context, "listSeparator")));
    if (without > 0)
        lines << text(_context, "confirmUpdateWithout").arg(without);
    return lines.join(u'\n');
}

void MinerKorvelOSView::confirmBulkUpdate()
{
    auto *dialog = new OverlayDialog(window(), QStringLiteral("confirmUpdateDialog"));
    _confirmation = dialog;
    dialog->messageLabel()->setTextFormat(Qt::PlainText);
    QPushButton *ok = dialog->addButton(QString(), QStringLiteral("confirmUpdateButton"));
    QPushButton *cancel = dialog->addButton(QString(), QStringLiteral("confirmCancelButton"));
    dialog->setDismissButton(cancel);
    // Flashing a farm is not undone: the safe answer is the one a stray Enter or Space gives.
    dialog->setInitialFocus(cancel);
    dialog->setRetranslate([this, dialog, ok, cancel] {
        dialog->setTitle(text(_context, "confirmUpdateTitle").arg(_manager ? _manager->selectionSize() : 0));
        dialog->setMessage(confirmationText());
        ok->setText(text(_context, "confirmUpdateButton"));
        cancel->setText(_context.localizations().cancel());
    });
    connect(&_context, &AppContext::languageChanged, dialog, &OverlayDialog::retranslate);
    connect(dialog, &OverlayDialog::finished, this, [this, ok](QPushButton *button) {
        if (button == ok && !isUpdating() && _manager && !_manager->isSelectionEmpty())
            bulkUpdate();
    });
    dialog->open();
}

QCoro::Task<> MinerKorvelOSView::bulkUpdate()
{
    const QPointer<MinerKorvelOSView> self(this);
    const QPointer<MinerManager> manager = _manager;
    const std::shared_ptr<Settings> settings = _settings;
    const VerifyOptions verify = _verify;
    EventLog &log = _eventLog;

    setUpdating(true);
    log.info(QStringLiteral("Bulk Update started for selected miners."), EventCategory::Activity);
    bool withoutErrors = false;
    try {
        // Throws, before any miner is touched, when the stored password cannot be read.
        const QString password = co_await Settings::minerPasswordForUpdate();
        // Every update from the page is watched until the miner is back with its new version.
        if (manager)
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
    if (self)
        Q_EMIT bulkUpdateFinished(withoutErrors);
}

void MinerKorvelOSView::selectAllAction(std::optional<bool> checked)
{
    if (!_manager)
        return;
    if (checked == true) {
        _manager->selectAll();
        _selectedCount = _manager->size();
    } else {
        _manager->deselectAll();
        _selectedCount = 0;
    }
    redraw();
}

Miner *MinerKorvelOSView::shownMiner(int row) const
{
    return _model->minerAt(_shown->sourceRow(row));
}

void MinerKorvelOSView::selectFailed()
{
    if (!_manager || isUpdating())
        return;
    _manager->selectFailed();
    _selectedCount = _manager->selectionSize();
    redraw();
}

void MinerKorvelOSView::onRowTapped(int row)
{
    if (isUpdating() || !_manager)
        return;
    Miner *miner = shownMiner(row);
    if (!miner)
        return;
    // The row's value as drawn, flipped.
    onBoxClicked(row, !_manager->isSelected(*miner));
}

void MinerKorvelOSView::onBoxClicked(int row, bool checked)
{
    if (isUpdating() || !_manager)
        return;
    Miner *miner = shownMiner(row);
    if (!miner)
        return;
    if (checked)
        _manager->select(miner);
    else
        _manager->deselect(miner);
    // Counted from the manager: the page's own arithmetic would drift (even below zero) when
    // the selection was made by an earlier page object.
    _selectedCount = _manager->selectionSize();
    redraw();
}

void MinerKorvelOSView::onAddressClicked(int row)
{
    const QUrl url = _shown->index(row, 0).data(MinerTableModel::UrlRole).toUrl();
    if (!url.isValid())
        return;
    // Runs on its own: nothing on the page depends on it.
    if (!QDesktopServices::openUrl(url))
        qWarning("%s", qPrintable(QStringLiteral("Exception: Could not launch ") + url.toString()));
}

void MinerKorvelOSView::onRowMenu(int row, const QPoint &globalPos)
{
    if (_rowMenu)
        _rowMenu->close();
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("minerRowMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    _rowMenu = menu;
    const QString report = _list->rowLook(row).statusReport();
    const QString name = _shown->index(row, 0).data(MinerTableModel::NameRole).toString();
    QAction *copyStatus = menu->addAction(text(_context, "copyStatus"));
    copyStatus->setObjectName(QStringLiteral("copyStatusAction"));
    copyStatus->setEnabled(!report.isEmpty());
    connect(copyStatus, &QAction::triggered, this, [report] { QGuiApplication::clipboard()->setText(report); });
    QAction *copyAddress = menu->addAction(text(_context, "copyAddress"));
    copyAddress->setObjectName(QStringLiteral("copyAddressAction"));
    connect(copyAddress, &QAction::triggered, this, [name] { QGuiApplication::clipboard()->setText(name); });
    menu->popup(globalPos);
}

QByteArray MinerKorvelOSView::visibleRowsCsv() const
{
    if (!_manager)
        return {};
    QList<Miner *> rows;
    rows.reserve(_shown->rowCount());
    for (int row = 0; row < _shown->rowCount(); ++row)
        rows.append(shownMiner(row));
    return minersCsv(rows, *_manager, _model->channel());
}

void MinerKorvelOSView::exportCsv()
{
    const QString path = _chooseSaveFile ? _chooseSaveFile(this, QStringLiteral("miners.csv")) : QString();
    if (path.isEmpty())
        return;
    QSaveFile file(path);
    const bool ok = file.open(QIODevice::WriteOnly) && file.write(visibleRowsCsv()) >= 0 && file.commit();
    if (ok)
        _eventLog.info(QStringLiteral("Miner table exported to ") + path + u'.');
    else
        _eventLog.error(QStringLiteral("Miner table export failed: ") + file.errorString());
    Q_EMIT csvExported(path, ok);
}

void MinerKorvelOSView::applySort(int key, Qt::SortOrder order)
{
    const auto sortKey = MinerFilterModel::SortKey(std::clamp(key, 0, MinerFilterModel::sortKeyCount - 1));
    _shown->setSortKey(sortKey, order);
    {
        const QSignalBlocker block(_sortKey);
        _sortKey->setCurrentIndex(int(sortKey));
    }
    _header->setSortIndicator(columnOf(sortKey), order);
    const bool ascending = order == Qt::AscendingOrder;
    _sortOrder->setIcon(
        MaterialIcons::icon(ascending ? QStringLiteral("arrow_upward") : QStringLiteral("arrow_downward"),
            palette().color(QPalette::ButtonText), buttonIconSize));
    _sortOrder->setToolTip(text(_context, ascending ? "sortAscending" : "sortDescending"));
}

void MinerKorvelOSView::onTitleClicked(int column)
{
    using Key = MinerFilterModel::SortKey;
    static constexpr Key keys[] = { Key::Address, Key::HostName, Key::Model, Key::Platform, Key::InstallationType,
        Key::BuildName, Key::AvailableVersion };
    const Key key = keys[std::clamp(column, 0, 6)];
    // The column sorted by turns its order around; another column starts ascending.
    const Qt::SortOrder order = key == _shown->sortKey() && _shown->sortOrderOf() == Qt::AscendingOrder
        ? Qt::DescendingOrder
        : Qt::AscendingOrder;
    applySort(int(key), order);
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

QString MinerKorvelOSView::counterText() const
{
    return QStringLiteral("( ") + QString::number(_selectedCount) + QStringLiteral(" / ") + QString::number(_minerCount)
        + QStringLiteral(" ) ") + _context.localizations().selectAll();
}

void MinerKorvelOSView::showCounter()
{
    QString text = counterText();
    if (layoutDirection() == Qt::RightToLeft) {
        // In a right-to-left line the bidi algorithm would reverse "( 2 / 5 )" into
        // "( 5 / 2 )": the numbers are isolated as one left-to-right run.
        const qsizetype close = text.indexOf(QStringLiteral(" ) ")) + 2;
        text = QChar(0x2066) + text.left(close) + QChar(0x2069) + text.mid(close);
    }
    _counter->setText(text);
}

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
    FocusKeeper::setEnabled(_scanButton, !scanning);
    FocusKeeper::setVisible(_stopButton, scanning);
    _stopButton->setEnabled(scanning && !_manager->isStopping());
    if (_scanIconSpinning != scanning || _updateIconSpinning != updating)
        animateScanIcon();
    FocusKeeper::setEnabled(_updateButton, !_manager->isSelectionEmpty() && !updating);
    FocusKeeper::setVisible(_cancelButton, updating);
    _cancelButton->setEnabled(updating && !_manager->isCancelling());
    _list->setRowActionsEnabled(!updating);
    showSummary();
    showCounter();
    const Qt::CheckState all = _manager->isSelectionEmpty() ? Qt::Unchecked
        : _manager->isSelectionFull()                       ? Qt::Checked
                                                            : Qt::PartiallyChecked;
    _selectAllBox->setCheckState(all);
}

void MinerKorvelOSView::animateScanIcon()
{
    // The buttons of running work show a spinner in place of their icon.
    const bool scanning = isScanning();
    const bool updating = isUpdating();
    const QColor text = palette().color(QPalette::Active, QPalette::ButtonText);
    const QColor disabled = palette().color(QPalette::Disabled, QPalette::ButtonText);
    _scanButton->setIcon(scanning ? spinnerIcon(palette().color(QPalette::Highlight))
                                  : MaterialIcons::icon(QStringLiteral("search"), text, buttonIconSize));
    _updateButton->setIcon(updating ? spinnerIcon(palette().color(QPalette::Highlight))
                                    : MaterialIcons::icon(QStringLiteral("upload"),
                                        _updateButton->isEnabled() ? text : disabled, buttonIconSize));
    _scanIconSpinning = scanning;
    _updateIconSpinning = updating;
    if (!scanning && !updating)
        _scanIconFrames->stop();
    else if (!_scanIconFrames->isActive())
        _scanIconFrames->start();
}

QString MinerKorvelOSView::summaryText() const
{
    return _summaryBar->isHidden() ? QString() : _summary->text();
}

void MinerKorvelOSView::showSummary()
{
    if (!_manager)
        return;
    const QString separator = text(_context, "listSeparator");
    if (isUpdating()) {
        int running = 0;
        for (Miner *miner : _manager->miners()) {
            const UpdateOutcome::Kind kind = _manager->updateOutcome(*miner).kind;
            running += kind == UpdateOutcome::Kind::Running || kind == UpdateOutcome::Kind::Uploaded
                || kind == UpdateOutcome::Kind::Rebooting;
        }
        _summary->setText(text(_context, "summaryRunning").arg(running));
        _selectFailedButton->setVisible(false);
        _summaryBar->setVisible(true);
        return;
    }
    const UpdateSummary summary = _manager->lastUpdateSummary();
    if (!summary.any) {
        _summaryBar->setVisible(false);
        return;
    }
    QStringList parts;
    const auto add = [&](int count, const char *key) {
        if (count > 0)
            parts << text(_context, key).arg(count);
    };
    add(summary.updated, "summaryUpdated");
    add(summary.failed, "summaryFailed");
    add(summary.noUpdate, "summaryNoUpdate");
    add(summary.unchanged, "summaryUnchanged");
    add(summary.unreachable, "summaryUnreachable");
    add(summary.cancelled, "summaryCancelled");
    if (parts.isEmpty())
        parts << text(_context, "summaryUpdated").arg(0);
    _summary->setText(parts.join(separator));
    _selectFailedButton->setVisible(summary.failed + summary.unchanged + summary.unreachable > 0);
    _summaryBar->setVisible(true);
}

void MinerKorvelOSView::showScanProgress()
{
    if (!_manager)
        return;
    const ScanProgress progress = _manager->scanProgress();
    const bool running = _manager->isScanning();
    _scanProgress->setVisible(running);
    if (!running)
        return;
    const auto clamp = [](quint64 value) { return int(std::min<quint64>(value, quint64(INT_MAX))); };
    _scanProgress->setMaximum(std::max(1, clamp(progress.total)));
    _scanProgress->setValue(clamp(progress.probed));
}

void MinerKorvelOSView::retranslate()
{
    const AppLocalizations &texts = _context.localizations();
    _header->setTitles({ texts.ipAddress(), texts.hostName(), texts.minerModel(), texts.platForm(),
        texts.installationType(), texts.buildName(), texts.availableVersionButton() });
    _delegate->setLocalizations(texts);
    _filter->setPlaceholderText(text(_context, "filterPlaceholder"));
    {
        const QSignalBlocker block(_stateFilter);
        const int state = std::max(0, _stateFilter->currentIndex());
        _stateFilter->clear();
        for (const char *key : { "stateAll", "stateSelected", "stateFailed", "stateWithUpdate", "stateUpToDate" })
            _stateFilter->addItem(text(_context, key));
        _stateFilter->setCurrentIndex(state);
    }
    {
        const QSignalBlocker block(_sortKey);
        const int key = std::max(0, _sortKey->currentIndex());
        _sortKey->clear();
        const bool english = texts.languageCode() == u"en";
        for (const QString &title : { texts.ipAddress(),
                 texts.text(english ? QStringLiteral("currentVersion") : QStringLiteral("CurrentVersion")),
                 texts.hostName(), texts.minerModel(), texts.platForm(), texts.installationType(), texts.buildName(),
                 texts.availableVersionButton(), text(_context, "sortStatus") })
            _sortKey->addItem(title);
        _sortKey->setCurrentIndex(key);
    }
    _sortKey->setToolTip(text(_context, "sortBy"));
    _stateFilter->setToolTip(text(_context, "stateFilter"));
    applySort(int(_shown->sortKey()), _shown->sortOrderOf());
    _selectFailedButton->setText(text(_context, "selectFailed"));
    showSummary();
    for (const auto &[button, label] :
        { std::pair { _scanButton, texts.scanNetwork() }, std::pair { _updateButton, texts.updateSelectedMiners() },
            std::pair { _stopButton, text(_context, "stopScan") }, std::pair { _cancelButton, texts.cancel() },
            std::pair { _exportButton, text(_context, "exportCsv") } }) {
        button->setText(label);
        // The style measures Persian text a little short next to an icon: a margin keeps it whole.
        button->setMinimumWidth(0);
        button->setMinimumWidth(button->sizeHint().width() + 16);
    }
    showCounter();
}

void MinerKorvelOSView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        restyle();
    else if (event->type() == QEvent::LayoutDirectionChange)
        showCounter();
}

void MinerKorvelOSView::restyle()
{
    _delegate->setDarkMode(_context.isDarkMode());
    const QColor color = palette().color(QPalette::ButtonText);
    _stopButton->setIcon(MaterialIcons::icon(QStringLiteral("stop"), color, buttonIconSize));
    _cancelButton->setIcon(MaterialIcons::icon(QStringLiteral("cancel"), color, buttonIconSize));
    _exportButton->setIcon(MaterialIcons::icon(QStringLiteral("file_download"), color, buttonIconSize));
    applySort(int(_shown->sortKey()), _shown->sortOrderOf());
    animateScanIcon();
    _list->viewport()->update();
}
