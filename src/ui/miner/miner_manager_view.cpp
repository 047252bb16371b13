#include "ui/miner/miner_manager_view.h"

#include "eventlog/event_log.h"
#include "miner/miner_manager.h"
#include "miner/miner_scan_range.h"
#include "base/bexa_exception.h"
#include "settings/settings.h"
#include "ui/common/app_context.h"
#include "ui/common/material_icons.h"
#include "ui/miner/miner_list_view.h"
#include "ui/miner/miner_row_delegate.h"
#include "ui/miner/miner_table_header.h"
#include "ui/miner/miner_table_model.h"
#include "ui/miner/progress_ring.h"
#include "ui/miner/select_all_box.h"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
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

    // Header, rows, bottom bar.
    _tablePage = new QWidget(_stack);
    _tablePage->setObjectName(QStringLiteral("tablePage"));
    auto *table = new QVBoxLayout(_tablePage);
    table->setContentsMargins(0, 0, 0, 0);
    table->setSpacing(0);
    _list = new MinerListView(_tablePage);
    _list->setObjectName(QStringLiteral("minerList"));
    _delegate = new MinerRowDelegate(_list);
    _list->setRowDelegate(_delegate);
    _model = new MinerTableModel(manager, this);
    _model->setChannelSource([this] { return _settings ? _settings->softwareChannel() : QStringLiteral("latest"); });
    _list->setModel(_model);
    _header = new MinerTableHeader(_list, _tablePage);
    _header->setObjectName(QStringLiteral("minerTableHeader"));
    table->addWidget(_header);
    table->addWidget(_list, 1);

    auto *bar = new QWidget(_tablePage);
    bar->setObjectName(QStringLiteral("minerBottomBar"));
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(12, 8, 12, 8);
    _scanButton = new QPushButton(bar);
    _scanButton->setObjectName(QStringLiteral("scanButton"));
    _scanButton->setIconSize(QSize(buttonIconSize, buttonIconSize));
    _scanProgress = new QProgressBar(bar);
    _scanProgress->setObjectName(QStringLiteral("scanProgress"));
    _scanProgress->setFormat(QStringLiteral("%v / %m"));
    _scanProgress->setMaximumWidth(180);
    _scanProgress->setVisible(false);
    _updateButton = new QPushButton(bar);
    _updateButton->setObjectName(QStringLiteral("updateButton"));
    _updateButton->setIconSize(QSize(buttonIconSize, buttonIconSize));
    _counter = new QLabel(bar);
    _counter->setObjectName(QStringLiteral("selectionCounter"));
    _selectAllBox = new TriStateSelectAllBox(bar);
    _selectAllBox->setObjectName(QStringLiteral("selectAllBox"));
    barLayout->addWidget(_scanButton);
    barLayout->addWidget(_scanProgress);
    barLayout->addStretch(1);
    barLayout->addWidget(_updateButton);
    barLayout->addStretch(1);
    barLayout->addWidget(_counter);
    barLayout->addWidget(_selectAllBox);
    table->addWidget(bar);
    _stack->addWidget(_tablePage);
    _stack->setCurrentWidget(_loadingPage);

    _scanIconFrames = new QTimer(this);
    _scanIconFrames->setInterval(ProgressRing::frameMs * 2);
    connect(_scanIconFrames, &QTimer::timeout, this, &MinerKorvelOSView::animateScanIcon);

    connect(_scanButton, &QPushButton::clicked, this, &MinerKorvelOSView::startScan);
    connect(_updateButton, &QPushButton::clicked, this, &MinerKorvelOSView::startBulkUpdate);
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
    connect(&context, &AppContext::languageChanged, this, &MinerKorvelOSView::retranslate);
    connect(&context, &AppContext::themeChanged, this, &MinerKorvelOSView::restyle);

    retranslate();
    restyle();
    showScanProgress();
    loadSettings();
}

MinerKorvelOSView::~MinerKorvelOSView() = default;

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
    if (_scanning || !_settings || !_manager)
        return;
    scan();
}

QCoro::Task<> MinerKorvelOSView::scan()
{
    // What the scan needs is held here: the page may be gone when findMiners completes.
    const QPointer<MinerKorvelOSView> self(this);
    const QPointer<MinerManager> manager = _manager;
    const std::shared_ptr<Settings> settings = _settings;
    EventLog &log = _eventLog;

    setScanning(true);
    log.info(QStringLiteral("Network scan started."));
    std::exception_ptr failure;
    try {
        const MinerScanRange range
            = MinerScanRange::fromInterval(settings->scanIntervalFirst(), settings->scanIntervalLast());
        co_await manager->findMiners(range);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (self && manager)
            self->_minerCount = manager->size();
        log.info(QStringLiteral("Network scan ended successfully."));
    } else {
        log.error(QStringLiteral("Network scan failed: ") + failureText(failure));
    }
    if (!self)
        co_return;
    setScanning(false);
    Q_EMIT scanFinished();
}

void MinerKorvelOSView::startBulkUpdate()
{
    if (_updating || !_settings || !_manager || _manager->isSelectionEmpty())
        return;
    bulkUpdate();
}

QCoro::Task<> MinerKorvelOSView::bulkUpdate()
{
    const QPointer<MinerKorvelOSView> self(this);
    const QPointer<MinerManager> manager = _manager;
    const std::shared_ptr<Settings> settings = _settings;
    EventLog &log = _eventLog;

    setUpdating(true);
    log.info(QStringLiteral("Bulk Update started for selected miners."));
    bool withoutErrors = false;
    try {
        // Throws, before any miner is touched, when the stored password cannot be read.
        const QString password = co_await Settings::minerPasswordForUpdate();
        if (manager)
            withoutErrors = co_await manager->updateSelection(
                password, settings->softwareChannel(), settings->maxParallelUpdates());
    } catch (...) {
        // The bulk update reports single miners' failures in its result; anything thrown is
        // a failure of the whole run, recorded so that the closing record is not alone.
        log.error(QStringLiteral("Bulk Update failed: ") + failureText(std::current_exception()));
    }
    if (self)
        setUpdating(false);
    log.info(QStringLiteral("Bulk Update ended ") + (withoutErrors ? QStringLiteral("without") : QStringLiteral("with"))
        + QStringLiteral(" errors."));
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

void MinerKorvelOSView::onRowTapped(int row)
{
    if (_updating || !_manager)
        return;
    Miner *miner = _model->minerAt(row);
    if (!miner)
        return;
    // The row's value as drawn, flipped.
    onBoxClicked(row, !_manager->isSelected(*miner));
}

void MinerKorvelOSView::onBoxClicked(int row, bool checked)
{
    if (_updating || !_manager)
        return;
    Miner *miner = _model->minerAt(row);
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
    const QUrl url = _model->index(row).data(MinerTableModel::UrlRole).toUrl();
    if (!url.isValid())
        return;
    // Runs on its own: nothing on the page depends on it.
    if (!QDesktopServices::openUrl(url))
        qWarning("%s", qPrintable(QStringLiteral("Exception: Could not launch ") + url.toString()));
}

void MinerKorvelOSView::setScanning(bool scanning)
{
    _scanning = scanning;
    if (scanning)
        _scanIconFrames->start();
    else
        _scanIconFrames->stop();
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
    _scanButton->setEnabled(!_scanning);
    if (_scanIconSpinning != _scanning)
        animateScanIcon();
    _updateButton->setEnabled(!_manager->isSelectionEmpty() && !_updating);
    _list->setRowActionsEnabled(!_updating);
    showCounter();
    const Qt::CheckState all = _manager->isSelectionEmpty() ? Qt::Unchecked
        : _manager->isSelectionFull()                       ? Qt::Checked
                                                            : Qt::PartiallyChecked;
    _selectAllBox->setCheckState(all);
}

void MinerKorvelOSView::animateScanIcon()
{
    const QColor color
        = palette().color(_scanButton->isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
    _scanButton->setIcon(_scanning ? spinnerIcon(palette().color(QPalette::Highlight))
                                   : MaterialIcons::icon(QStringLiteral("search"), color, buttonIconSize));
    _scanIconSpinning = _scanning;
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
    for (const auto &[button, text] :
        { std::pair { _scanButton, texts.scanNetwork() }, std::pair { _updateButton, texts.updateSelectedMiners() } }) {
        button->setText(text);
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
    const QColor text = palette().color(QPalette::ButtonText);
    _updateButton->setIcon(MaterialIcons::icon(QStringLiteral("upload"), text, buttonIconSize));
    animateScanIcon();
    _list->viewport()->update();
}
