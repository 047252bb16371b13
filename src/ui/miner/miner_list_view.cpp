#include "ui/miner/miner_list_view.h"

#include "miner/miner_outcome.h"
#include "ui/common/contrast.h"
#include "ui/miner/miner_row_delegate.h"
#include "ui/miner/miner_table_model.h"
#include "ui/miner/progress_ring.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>

struct MinerListView::Geometry {
    MinerRowLayout layout;
    QRect address; // the address text itself
};

MinerListView::MinerListView(QWidget *parent)
    : QListView(parent)
    , _frames(new QTimer(this))
    , _ticks(new QTimer(this))
    , _insertLayout(new QTimer(this))
{
    setUniformItemSizes(true); // one row height: layout of 5,000 rows costs nothing
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMouseTracking(true);
    setFrameShape(QFrame::NoFrame);
    _frames->setInterval(ProgressRing::frameMs);
    connect(_frames, &QTimer::timeout, this, &MinerListView::frame);
    _ticks->setInterval(1000);
    connect(_ticks, &QTimer::timeout, this, &MinerListView::tick);
    _insertLayout->setSingleShot(true);
    _insertLayout->setInterval(ProgressRing::frameMs);
    connect(_insertLayout, &QTimer::timeout, this, &MinerListView::layOutInsertedRows);
}

void MinerListView::setRowDelegate(MinerRowDelegate *delegate)
{
    _delegate = delegate;
    setItemDelegate(delegate);
}

void MinerListView::setModel(QAbstractItemModel *model)
{
    QListView::setModel(model);
    if (!model)
        return;
    connect(model, &QAbstractItemModel::dataChanged, this,
        [this](const QModelIndex &first, const QModelIndex &last) { animateIfSpinning(first, last); });
    connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &, int first, int last) {
        animateIfSpinning(this->model()->index(first, 0), this->model()->index(last, 0));
    });
    // The columns are as wide as the texts shown in them.
    connect(model, &QAbstractItemModel::rowsInserted, this,
        [this](const QModelIndex &, int first, int last) { measureColumns(first, last, false); });
    connect(model, &QAbstractItemModel::dataChanged, this,
        [this](const QModelIndex &first, const QModelIndex &last) { measureColumns(first.row(), last.row(), false); });
    connect(model, &QAbstractItemModel::rowsRemoved, this, &MinerListView::remeasureColumns);
    connect(model, &QAbstractItemModel::modelReset, this, &MinerListView::remeasureColumns);
    remeasureColumns();
}

void MinerListView::remeasureColumns()
{
    if (model())
        measureColumns(0, model()->rowCount() - 1, true);
}

void MinerListView::measureColumns(int first, int last, bool afresh)
{
    if (!_delegate || !model())
        return;
    std::array<int, 7> widths = afresh ? std::array<int, 7> {} : _delegate->columnPlan().cells;
    const QFontMetrics metrics = fontMetrics();
    for (int row = std::max(0, first); row <= last && row < model()->rowCount(); ++row) {
        const QStringList cells = model()->index(row, 0).data(MinerTableModel::CellsRole).toStringList();
        for (qsizetype i = 0; i < cells.size() && i < qsizetype(widths.size()); ++i)
            widths[size_t(i)] = std::max(widths[size_t(i)], metrics.horizontalAdvance(cells.at(i)));
    }
    if (widths == _delegate->columnPlan().cells)
        return;
    _delegate->setColumnCells(widths);
    viewport()->update();
    Q_EMIT columnsChanged();
}

void MinerListView::setRowActionsEnabled(bool enabled)
{
    if (enabled == _rowActionsEnabled)
        return;
    _rowActionsEnabled = enabled;
    if (_delegate)
        _delegate->setBoxesEnabled(enabled);
    viewport()->update();
}

void MinerListView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    // QListView lays out all items and repaints the whole viewport for every insertion; a
    // scan inserts thousands of rows, one at a time. The rows of one frame are laid out
    // together. Until then the view keeps its old layout, whose rows are all still valid
    // (QListView guards rows beyond it), so nothing is drawn wrong in between.
    QAbstractItemView::rowsInserted(parent, start, end);
    if (!_insertLayout->isActive())
        _insertLayout->start();
}

void MinerListView::layOutInsertedRows()
{
    if (model())
        QListView::rowsInserted(QModelIndex(), model()->rowCount(), model()->rowCount() - 1);
    checkVisibleSpinners();
}

void MinerListView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    // QListView answers any change with a relayout of all items and a repaint of the whole
    // viewport. Rows here all have one height that data never changes, so the base view's
    // handling is enough: a single row's change repaints that row alone.
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
}

MinerListView::Geometry MinerListView::geometryOf(int row) const
{
    Geometry geometry;
    if (!model() || row < 0 || row >= model()->rowCount())
        return geometry;
    const QModelIndex index = model()->index(row, 0);
    const int boxSize = style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, this);
    geometry.layout = MinerRowLayout::compute(visualRect(index), fontMetrics(), layoutDirection(), boxSize,
        _delegate ? _delegate->columnPlan() : MinerColumnPlan());
    geometry.address = MinerRowLayout::titleText(
        geometry.layout, fontMetrics(), index.data(MinerTableModel::NameRole).toString(), layoutDirection());
    return geometry;
}

MinerListView::Part MinerListView::partAt(const QPoint &point) const
{
    const QModelIndex index = indexAt(point);
    if (!index.isValid())
        return Part::None;
    const Geometry geometry = geometryOf(index.row());
    if (geometry.address.contains(point))
        return Part::Address;
    // The box answers a little around its square, as a finger or a mouse expects.
    if (geometry.layout.box.adjusted(-8, -8, 8, 8).contains(point))
        return Part::Box;
    return Part::Row;
}

QPoint MinerListView::addressCenter(int row) const
{
    return geometryOf(row).address.center();
}

QPoint MinerListView::boxCenter(int row) const
{
    return geometryOf(row).layout.box.center();
}

QPoint MinerListView::cellCenter(int row, int cell) const
{
    return geometryOf(row).layout.cells[size_t(std::clamp(cell, 0, 6))].center();
}

void MinerListView::mousePressEvent(QMouseEvent *event)
{
    // The rows handle their own taps; the view's selection and editing stay out of it.
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // The press is mapped before anything can move the rows: neither the focus it gives nor the
    // row it makes current scrolls the list, so the release lands on the same row.
    const QPoint point = event->position().toPoint();
    _pressed = indexAt(point);
    _pressedPart = partAt(point);
    setFocus(Qt::MouseFocusReason);
    if (_pressed.isValid())
        setCurrentWithoutScrolling(_pressed);
    event->accept();
}

void MinerListView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    const QPoint point = event->position().toPoint();
    const QModelIndex index = indexAt(point);
    const Part part = partAt(point);
    const bool same = index.isValid() && index == _pressed && part == _pressedPart;
    _pressed = QPersistentModelIndex();
    _pressedPart = Part::None;
    event->accept();
    if (!same)
        return;
    const int row = index.row();
    switch (part) {
    case Part::Address:
        Q_EMIT addressClicked(row);
        break;
    case Part::Box:
        if (_rowActionsEnabled)
            Q_EMIT boxClicked(row, !index.data(MinerTableModel::SelectedRole).toBool());
        break;
    case Part::Row:
        if (_rowActionsEnabled)
            Q_EMIT rowTapped(row);
        break;
    case Part::None:
        break;
    }
}

void MinerListView::mouseMoveEvent(QMouseEvent *event)
{
    const Part part = partAt(event->position().toPoint());
    const bool actionable = part == Part::Address || (_rowActionsEnabled && part != Part::None);
    viewport()->setCursor(actionable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    event->accept();
}

void MinerListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // A double click is two taps, as on a touch screen: the second press starts a tap of its own.
    mousePressEvent(event);
}

void MinerListView::keyPressEvent(QKeyEvent *event)
{
    const QModelIndex current = currentIndex();
    if (current.isValid() && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select)) {
        if (_rowActionsEnabled)
            Q_EMIT rowTapped(current.row());
        event->accept();
        return;
    }
    if (current.isValid() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        Q_EMIT addressClicked(current.row());
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void MinerListView::contextMenuEvent(QContextMenuEvent *event)
{
    QModelIndex index;
    QPoint global = event->globalPos();
    if (event->reason() == QContextMenuEvent::Mouse) {
        index = indexAt(event->pos());
    } else {
        // From the keyboard: the current row's menu, opened at its address.
        index = currentIndex();
        if (index.isValid())
            global = viewport()->mapToGlobal(addressCenter(index.row()));
    }
    if (!index.isValid()) {
        event->ignore();
        return;
    }
    setCurrentWithoutScrolling(index);
    Q_EMIT rowMenuRequested(index.row(), global);
    event->accept();
}

void MinerListView::focusInEvent(QFocusEvent *event)
{
    // The keyboard arrives on a row, so its focus mark shows where Space will act: the first
    // row in view, without scrolling. Focus that a press brings leaves the rows to the press.
    QListView::focusInEvent(event);
    if (event->reason() != Qt::MouseFocusReason && !currentIndex().isValid() && model() && model()->rowCount() > 0) {
        const QModelIndex first = indexAt(QPoint(1, 1));
        setCurrentWithoutScrolling(first.isValid() ? first : model()->index(0, 0));
    }
}

void MinerListView::setCurrentWithoutScrolling(const QModelIndex &index)
{
    const bool scrolls = hasAutoScroll();
    setAutoScroll(false);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    setAutoScroll(scrolls);
}

QStyleOptionViewItem MinerListView::rowOption(int row) const
{
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QModelIndex index = model() ? model()->index(row, 0) : QModelIndex();
    option.rect = visualRect(index);
    if (hasFocus() && index == currentIndex())
        option.state |= QStyle::State_HasFocus;
    return option;
}

MinerRowLook MinerListView::rowLook(int row) const
{
    if (!_delegate || !model() || row < 0 || row >= model()->rowCount())
        return {};
    const QStyleOptionViewItem option = rowOption(row);
    return _delegate->look(model()->index(row, 0), option.state.testFlag(QStyle::State_HasFocus));
}

QString MinerListView::toolTipAt(const QPoint &point) const
{
    const QModelIndex index = indexAt(point);
    if (!_delegate || !index.isValid())
        return {};
    return _delegate->toolTipAt(rowOption(index.row()), index, point);
}

QPair<int, int> MinerListView::visibleRows() const
{
    if (!model() || model()->rowCount() == 0)
        return { 0, -1 };
    const QModelIndex first = indexAt(QPoint(1, 0));
    const QModelIndex last = indexAt(QPoint(1, viewport()->height() - 1));
    return { first.isValid() ? first.row() : 0, last.isValid() ? last.row() : model()->rowCount() - 1 };
}

bool MinerListView::isAnimating() const
{
    return _frames->isActive();
}

namespace
{

bool watched(const QModelIndex &index)
{
    return index.data(MinerTableModel::UpdateOutcomeRole).value<UpdateOutcome>().kind == UpdateOutcome::Kind::Rebooting;
}

} // namespace

void MinerListView::animateIfSpinning(const QModelIndex &first, const QModelIndex &last)
{
    if ((_frames->isActive() && _ticks->isActive()) || !first.isValid() || !last.isValid())
        return;
    const auto [top, bottom] = visibleRows();
    for (int row = std::max(first.row(), top); row <= std::min(last.row(), bottom); ++row) {
        const QModelIndex index = model()->index(row, 0);
        if (!_frames->isActive() && !index.data(MinerTableModel::DeterminateRole).toBool())
            _frames->start();
        if (!_ticks->isActive() && watched(index))
            _ticks->start();
    }
}

bool MinerListView::isCountingDown() const
{
    return _ticks->isActive();
}

void MinerListView::tick()
{
    // Only the address lines of the visible watched rows; the timer stops with the last one.
    bool counting = false;
    if (model()) {
        const auto [top, bottom] = visibleRows();
        for (int row = top; row <= bottom; ++row) {
            if (!watched(model()->index(row, 0)))
                continue;
            counting = true;
            viewport()->update(geometryOf(row).layout.title);
        }
    }
    if (!counting)
        _ticks->stop();
}

void MinerListView::checkVisibleSpinners()
{
    if (!model())
        return;
    const auto [top, bottom] = visibleRows();
    if (bottom >= top)
        animateIfSpinning(model()->index(top, 0), model()->index(bottom, 0));
}

void MinerListView::frame()
{
    // Only the visible rows whose ring spins are repainted; the timer stops with the last one.
    bool spinning = false;
    if (model()) {
        const auto [top, bottom] = visibleRows();
        for (int row = top; row <= bottom; ++row) {
            const QModelIndex index = model()->index(row, 0);
            if (index.data(MinerTableModel::DeterminateRole).toBool())
                continue;
            spinning = true;
            viewport()->update(geometryOf(row).layout.ring);
        }
    }
    if (!spinning)
        _frames->stop();
}

void MinerListView::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    checkVisibleSpinners();
}

void MinerListView::setEmptyText(const QString &text)
{
    if (text == _emptyText)
        return;
    _emptyText = text;
    viewport()->update();
}

void MinerListView::paintEvent(QPaintEvent *event)
{
    QListView::paintEvent(event);
    if (_emptyText.isEmpty() || (model() && model()->rowCount() > 0))
        return;
    QPainter painter(viewport());
    const QColor background = viewport()->palette().color(viewport()->backgroundRole());
    // Quieter than the rows' text, yet readable.
    const QColor text = palette().color(QPalette::Text);
    const QColor muted = QColor::fromRgbF(float(text.redF() * 0.7 + background.redF() * 0.3),
        float(text.greenF() * 0.7 + background.greenF() * 0.3), float(text.blueF() * 0.7 + background.blueF() * 0.3));
    painter.setPen(Contrast::readable(muted, background, Contrast::text));
    const int margin = 24;
    const QRect area = viewport()->rect().adjusted(margin, margin, -margin, -margin);
    painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap, _emptyText);
}

void MinerListView::changeEvent(QEvent *event)
{
    QListView::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        remeasureColumns();
}

void MinerListView::resizeEvent(QResizeEvent *event)
{
    QListView::resizeEvent(event);
    checkVisibleSpinners();
}
