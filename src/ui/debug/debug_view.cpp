#include "ui/debug/debug_view.h"

#include "eventlog/event_log_export.h"
#include "eventlog/event_log_model.h"
#include "eventlog/event_log_view_state.h"
#include "ui/common/material_icons.h"
#include "ui/debug/event_record_view.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace
{

using Tab = EventLogFilterModel::Tab;
using StatusFilter = EventLogFilterModel::StatusFilter;

// Colours follow the kind of record and the status of an exchange; the page is always light.
class EventLogDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        const auto kind = index.data(EventLogModel::KindRole).value<EventLogModel::Kind>();
        QColor color;
        switch (kind) {
        case EventLogModel::Kind::Error:
            if (index.column() == EventLogModel::KindColumn || index.column() == EventLogModel::TextColumn)
                color = QColor(0xc6, 0x28, 0x28);
            break;
        case EventLogModel::Kind::Exchange:
            if (index.column() == EventLogModel::StatusColumn || index.column() == EventLogModel::KindColumn) {
                const int status = index.data(EventLogModel::StatusCodeRole).toInt();
                if (status == 0)
                    color = QColor(0x75, 0x75, 0x75);
                else if (status >= 400)
                    color = QColor(0xc6, 0x28, 0x28);
                else if (status >= 200 && status < 300)
                    color = QColor(0x2e, 0x7d, 0x32);
                else
                    color = QColor(0xef, 0x6c, 0x00);
            }
            if (index.column() == EventLogModel::MethodColumn)
                option->font.setBold(true);
            break;
        case EventLogModel::Kind::Navigation:
            if (index.column() == EventLogModel::KindColumn)
                color = QColor(0x15, 0x65, 0xc0);
            break;
        case EventLogModel::Kind::Info:
            break;
        }
        if (index.column() == EventLogModel::TimeColumn)
            color = QColor(0x75, 0x75, 0x75);
        if (color.isValid())
            option->palette.setColor(QPalette::Text, color);
    }
};

constexpr int searchDelayMs = 150;

DebugView::SaveFileChooser &saveFileChooser()
{
    static DebugView::SaveFileChooser chooser;
    return chooser;
}

QString askWhereToSave(QWidget *parent)
{
    const QString jsonLines = u"JSON Lines (*.jsonl)"_qs;
    const QString plainText = u"Plain text (*.txt)"_qs;
    QString filter = jsonLines;
    const QString suggested = QDir::home().filePath(
        u"bexa-event-log-"_qs + QDateTime::currentDateTime().toString(u"yyyyMMdd-HHmmss"_qs) + u".jsonl"_qs);
    QString path = QFileDialog::getSaveFileName(
        parent, u"Save the event log"_qs, suggested, jsonLines + u";;"_qs + plainText, &filter);
    if (!path.isEmpty() && QFileInfo(path).suffix().isEmpty())
        path += filter == plainText ? u".txt"_qs : u".jsonl"_qs;
    return path;
}

QString numberText(qint64 number)
{
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(number);
}

} // namespace

DebugView::DebugView(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(u"debugView"_qs);
    // A frame of its own inside the page area: English, left to right and the light theme,
    // whatever the rest of the window uses.
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    setLayoutDirection(Qt::LeftToRight);
    setPalette(QApplication::style()->standardPalette());
    setAutoFillBackground(true);

    _model = new EventLogModel(EventLog::instance(), this);
    _filter = new EventLogFilterModel(this);
    _filter->setSourceModel(_model);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _stack = new QStackedWidget;
    _stack->setObjectName(u"eventLogStack"_qs);
    layout->addWidget(_stack);

    auto *listPage = new QWidget;
    buildList(listPage);
    _stack->addWidget(listPage);

    _detail = new EventRecordView(*_model);
    _detail->setObjectName(u"eventRecordView"_qs);
    connect(_detail, &EventRecordView::backRequested, this, &DebugView::showList);
    _stack->addWidget(_detail);

    // The page as it was last left: tab, search, filters; the reading position follows once
    // the list has its size.
    const EventLogViewState &state = EventLogViewState::shared();
    _method->setCurrentIndex(qMax(0, _method->findData(state.method)));
    _status->setCurrentIndex(qMax(0, _status->findData(QVariant::fromValue(StatusFilter(state.statusFilter)))));
    _search->setText(state.search);
    _searchDelay->stop();
    _filter->setSearchText(state.search);
    _tabs->setCurrentIndex(qBound(0, state.tab, _tabs->count() - 1));
    onTabChanged(_tabs->currentIndex());
    applyNetworkFilters();
    updateCount();
}

void DebugView::setSaveFileChooser(SaveFileChooser chooser)
{
    saveFileChooser() = std::move(chooser);
}

void DebugView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!_restoring)
        return;
    restoreReadingPosition();
    // Once more when the layout has given the list its final size.
    QTimer::singleShot(0, this, [this] {
        restoreReadingPosition();
        _restoring = false;
    });
}

void DebugView::buildList(QWidget *page)
{
    auto *layout = new QVBoxLayout(page);

    _tabs = new QTabBar;
    _tabs->setObjectName(u"eventLogTabs"_qs);
    _tabs->setExpanding(true);
    _tabs->setDrawBase(true);
    for (const QString &name : { u"All"_qs, u"Logs"_qs, u"Network"_qs, u"Navigation"_qs })
        _tabs->addTab(name);
    connect(_tabs, &QTabBar::currentChanged, this, &DebugView::onTabChanged);
    layout->addWidget(_tabs);

    auto *tools = new QHBoxLayout;
    _search = new QLineEdit;
    _search->setObjectName(u"eventLogSearch"_qs);
    _search->setPlaceholderText(u"Search"_qs);
    _search->setClearButtonEnabled(true);
    _search->addAction(
        MaterialIcons::icon(u"search"_qs, palette().color(QPalette::PlaceholderText), 18), QLineEdit::LeadingPosition);
    // Filtering waits for a pause in typing so that a long log does not stall each key.
    _searchDelay = new QTimer(this);
    _searchDelay->setSingleShot(true);
    _searchDelay->setInterval(searchDelayMs);
    connect(_search, &QLineEdit::textChanged, _searchDelay, qOverload<>(&QTimer::start));
    connect(
        _search, &QLineEdit::textChanged, this, [](const QString &text) { EventLogViewState::shared().search = text; });
    connect(_search, &QLineEdit::returnPressed, this, &DebugView::applySearch);
    connect(_searchDelay, &QTimer::timeout, this, &DebugView::applySearch);
    tools->addWidget(_search, 1);

    _networkFilters = new QWidget;
    auto *filters = new QHBoxLayout(_networkFilters);
    filters->setContentsMargins(0, 0, 0, 0);
    _method = new QComboBox;
    _method->setObjectName(u"methodFilter"_qs);
    _method->addItem(u"Any method"_qs, QString());
    for (const QString &method : { u"GET"_qs, u"POST"_qs, u"PUT"_qs, u"PATCH"_qs, u"DELETE"_qs, u"HEAD"_qs })
        _method->addItem(method, method);
    _status = new QComboBox;
    _status->setObjectName(u"statusFilter"_qs);
    _status->addItem(u"Any status"_qs, QVariant::fromValue(StatusFilter::Any));
    _status->addItem(u"2xx Success"_qs, QVariant::fromValue(StatusFilter::Success));
    _status->addItem(u"3xx Redirect"_qs, QVariant::fromValue(StatusFilter::Redirect));
    _status->addItem(u"4xx Client error"_qs, QVariant::fromValue(StatusFilter::ClientError));
    _status->addItem(u"5xx Server error"_qs, QVariant::fromValue(StatusFilter::ServerError));
    _status->addItem(u"No response yet"_qs, QVariant::fromValue(StatusFilter::Pending));
    connect(_method, &QComboBox::currentIndexChanged, this, &DebugView::applyNetworkFilters);
    connect(_status, &QComboBox::currentIndexChanged, this, &DebugView::applyNetworkFilters);
    filters->addWidget(_method);
    filters->addWidget(_status);
    tools->addWidget(_networkFilters);

    _count = new QLabel;
    _count->setObjectName(u"eventLogCount"_qs);
    tools->addWidget(_count);

    // No icon on buttons here: with an icon, Qt places a button's text by the application's
    // direction, which is mirrored in a right-to-left window while this page is not.
    auto *clear = new QPushButton(u"Clear"_qs);
    clear->setObjectName(u"eventLogClear"_qs);
    clear->setToolTip(u"Remove every record from the log"_qs);
    connect(clear, &QPushButton::clicked, this, [] { EventLog::instance().clear(); });
    auto *save = new QPushButton(u"Save…"_qs);
    save->setObjectName(u"eventLogSave"_qs);
    save->setToolTip(u"Write the records shown to a file (JSON Lines or plain text)"_qs);
    connect(save, &QPushButton::clicked, this, &DebugView::saveShownRecords);
    tools->addWidget(save);
    tools->addWidget(clear);
    layout->addLayout(tools);

    auto *notes = new QHBoxLayout;
    _dropped = new QLabel;
    _dropped->setObjectName(u"eventLogDropped"_qs);
    QPalette muted = _dropped->palette();
    muted.setColor(QPalette::WindowText, QColor(0x61, 0x61, 0x61));
    _dropped->setPalette(muted);
    notes->addWidget(_dropped, 1);
    _saveStatus = new QLabel;
    _saveStatus->setObjectName(u"eventLogSaveStatus"_qs);
    _saveStatus->setTextFormat(Qt::PlainText);
    _saveStatus->hide();
    notes->addWidget(_saveStatus);
    layout->addLayout(notes);

    _table = new QTableView;
    _table->setObjectName(u"eventLogTable"_qs);
    _table->setModel(_filter);
    _table->setItemDelegate(new EventLogDelegate(_table));
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setAlternatingRowColors(true);
    _table->setShowGrid(false);
    _table->setWordWrap(false);
    _table->setTextElideMode(Qt::ElideMiddle);
    _table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    _table->verticalHeader()->hide();
    // Fixed row heights keep a long log cheap: nothing measures rows off screen.
    _table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    _table->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 10);
    QHeaderView *header = _table->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setSectionResizeMode(EventLogModel::TextColumn, QHeaderView::Stretch);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter | Qt::AlignAbsolute);
    const int digit = fontMetrics().horizontalAdvance(u'0');
    header->resizeSection(EventLogModel::TimeColumn, digit * 14);
    header->resizeSection(EventLogModel::KindColumn, digit * 8);
    header->resizeSection(EventLogModel::MethodColumn, digit * 9);
    header->resizeSection(EventLogModel::StatusColumn, digit * 8);
    header->resizeSection(EventLogModel::DurationColumn, digit * 10);
    header->resizeSection(EventLogModel::SizeColumn, digit * 11);
    connect(_table, &QAbstractItemView::clicked, this, &DebugView::openRow);
    connect(_table, &QAbstractItemView::activated, this, &DebugView::openRow);
    layout->addWidget(_table, 1);

    connect(_filter, &QAbstractItemModel::rowsAboutToBeInserted, this, &DebugView::rememberScrollPosition);
    connect(_filter, &QAbstractItemModel::rowsInserted, this, &DebugView::followNewRows);
    connect(_filter, &QAbstractItemModel::rowsAboutToBeRemoved, this, &DebugView::rememberScrollPosition);
    connect(_filter, &QAbstractItemModel::rowsRemoved, this, &DebugView::keepReadingPosition);
    connect(_filter, &QAbstractItemModel::layoutAboutToBeChanged, this, &DebugView::rememberScrollPosition);
    connect(_filter, &QAbstractItemModel::layoutChanged, this, &DebugView::keepReadingPosition);
    connect(_table->verticalScrollBar(), &QScrollBar::valueChanged, this, &DebugView::saveReadingPosition);
    connect(_table->verticalScrollBar(), &QScrollBar::rangeChanged, this, &DebugView::saveReadingPosition);
    connect(&EventLog::instance(), &EventLog::recordsDropped, this, &DebugView::updateCount);
    connect(&EventLog::instance(), &EventLog::cleared, this, &DebugView::updateCount);
    connect(_filter, &QAbstractItemModel::rowsInserted, this, &DebugView::updateCount);
    connect(_filter, &QAbstractItemModel::rowsRemoved, this, &DebugView::updateCount);
    connect(_filter, &QAbstractItemModel::modelReset, this, &DebugView::updateCount);
    connect(_filter, &QAbstractItemModel::layoutChanged, this, &DebugView::updateCount);
}

EventRecordView *DebugView::openRecordView() const
{
    return _stack->currentWidget() == _detail ? _detail : nullptr;
}

void DebugView::onTabChanged(int tab)
{
    const auto chosen = Tab(tab);
    _filter->setTab(chosen);
    _networkFilters->setVisible(chosen == Tab::Network);
    const bool exchanges = chosen == Tab::All || chosen == Tab::Network;
    _table->setColumnHidden(EventLogModel::KindColumn, chosen == Tab::Network);
    for (const int column : { EventLogModel::MethodColumn, EventLogModel::StatusColumn, EventLogModel::DurationColumn,
             EventLogModel::SizeColumn })
        _table->setColumnHidden(column, !exchanges);
    EventLogViewState::shared().tab = tab;
    updateCount();
}

void DebugView::applySearch()
{
    _searchDelay->stop();
    _filter->setSearchText(_search->text());
    EventLogViewState::shared().search = _search->text();
    updateCount();
}

void DebugView::applyNetworkFilters()
{
    _filter->setMethodFilter(_method->currentData().toString());
    _filter->setStatusFilter(_status->currentData().value<StatusFilter>());
    EventLogViewState &state = EventLogViewState::shared();
    state.method = _method->currentData().toString();
    state.statusFilter = int(_status->currentData().value<StatusFilter>());
    updateCount();
}

void DebugView::openRow(const QModelIndex &proxyIndex)
{
    if (!proxyIndex.isValid())
        return;
    _detail->showRecord(proxyIndex.data(EventLogModel::SerialRole).value<quint64>());
    _stack->setCurrentWidget(_detail);
}

void DebugView::showList()
{
    _stack->setCurrentIndex(0);
    _table->setFocus();
}

void DebugView::updateCount()
{
    const EventLog &log = EventLog::instance();
    QString text = numberText(log.size()) + u" records"_qs;
    if (_filter->isFiltering())
        text = numberText(_filter->rowCount()) + u" of "_qs + text;
    if (log.droppedCount() > 0)
        text += u" ("_qs + numberText(log.droppedCount()) + u" older dropped)"_qs;
    _count->setText(text);

    QStringList dropped;
    const std::pair<EventShare, QString> shares[] = { { EventShare::Routine, u"routine"_qs },
        { EventShare::Errors, u"error"_qs }, { EventShare::Activity, u"scan, update and start-up"_qs } };
    for (const auto &[share, name] : shares) {
        if (const qint64 count = log.droppedCount(share); count > 0)
            dropped << numberText(count) + u" older "_qs + name + (count == 1 ? u" record"_qs : u" records"_qs)
                    + u" dropped"_qs;
    }
    _dropped->setText(dropped.join(u" · "_qs));
    _dropped->setVisible(!dropped.isEmpty());
}

void DebugView::rememberScrollPosition()
{
    const QScrollBar *bar = _table->verticalScrollBar();
    _wasAtBottom = bar->value() >= bar->maximum();
    const QModelIndex top = _table->indexAt(QPoint(0, 0));
    _topSerial.reset();
    if (top.isValid())
        _topSerial = top.data(EventLogModel::SerialRole).value<quint64>();
}

void DebugView::followNewRows()
{
    // New records keep the newest in sight only for a reader who is already at the end.
    if (_wasAtBottom)
        _table->scrollToBottom();
}

void DebugView::keepReadingPosition()
{
    // Old records leaving above the reader must not move what they read.
    if (_wasAtBottom) {
        _table->scrollToBottom();
        return;
    }
    if (!_topSerial)
        return;
    int sourceRow = _model->rowAtOrAfterSerial(*_topSerial);
    // Records that no longer pass the filter are skipped: the next one shown takes the top.
    for (int steps = 0; sourceRow < _model->rowCount() && steps < 10000; ++sourceRow, ++steps) {
        const QModelIndex shown = _filter->mapFromSource(_model->index(sourceRow, 0));
        if (shown.isValid()) {
            _table->scrollTo(shown, QAbstractItemView::PositionAtTop);
            return;
        }
    }
}

void DebugView::restoreReadingPosition()
{
    const EventLogViewState &state = EventLogViewState::shared();
    _wasAtBottom = state.atNewest || !state.topSerial;
    _topSerial = state.topSerial;
    keepReadingPosition();
}

void DebugView::saveReadingPosition()
{
    if (_restoring)
        return;
    EventLogViewState &state = EventLogViewState::shared();
    const QScrollBar *bar = _table->verticalScrollBar();
    state.atNewest = bar->value() >= bar->maximum();
    const QModelIndex top = _table->indexAt(QPoint(0, 0));
    if (top.isValid())
        state.topSerial = top.data(EventLogModel::SerialRole).value<quint64>();
}

void DebugView::saveShownRecords()
{
    const SaveFileChooser &chooser = saveFileChooser();
    const QString path = chooser ? chooser(this) : askWhereToSave(this);
    if (path.isEmpty())
        return;
    QList<EventRecord> records;
    records.reserve(_filter->rowCount());
    for (int row = 0; row < _filter->rowCount(); ++row) {
        if (const EventRecord *record = _model->record(_filter->mapToSource(_filter->index(row, 0)).row()))
            records.append(*record);
    }
    QString error;
    _saveStatus->show();
    if (EventLogExport::writeFile(path, records, EventLogExport::formatForPath(path), &error))
        _saveStatus->setText(u"Saved "_qs + numberText(records.size()) + u" records to "_qs + path);
    else
        _saveStatus->setText(u"Could not save the log: "_qs + error);
}
