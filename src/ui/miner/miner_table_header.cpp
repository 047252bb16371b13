/*
 * Draws the column titles above the miner list and turns clicks on them into titleClicked. The
 * header and the list's rows share one column plan, kept in the row delegate: measureTitles writes
 * the titles' widths into it, and columnRects reads it back to place the columns. Painting,
 * tooltips and clicks take their rectangles from columnRects, so they agree on where a title
 * stands. Nothing is sorted here, and the arrow moves only when setSortIndicator is called.
 */
#include "ui/miner/miner_table_header.h"

#include "ui/miner/miner_row_delegate.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

// `view` must not be null, since its viewport is asked for at once. Later uses go through guarded
// pointers, as the view may be destroyed before the header.
MinerTableHeader::MinerTableHeader(QAbstractItemView *view, QWidget *parent)
    : QWidget(parent)
    , _view(view)
    , _viewport(view->viewport())
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    _viewport->installEventFilter(this);
}

void MinerTableHeader::setTitles(const QStringList &titles)
{
    _titles = titles;
    measureTitles();
    update();
}

// The view must already have its MinerRowDelegate when titles are set. Without one nothing is
// stored, and the titles are measured again only at the next setTitles or font change.
void MinerTableHeader::measureTitles()
{
    auto *delegate = _view ? qobject_cast<MinerRowDelegate *>(_view->itemDelegate()) : nullptr;
    if (!delegate)
        return;
    // Measured in bold because paintEvent draws in bold; the plain font would give widths that are
    // too small.
    QFont bold = font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    std::array<int, 7> widths {};
    // Room for the sort arrow, so that sorting by a column never moves the columns.
    const int arrow = metrics.height() * 2 / 3 + 4;
    // With a font 18 pixels high the arrow's share is 18 * 2 / 3 + 4 = 16 pixels. Columns without
    // a title keep 0, and titles past the seventh are ignored.
    for (qsizetype i = 0; i < _titles.size() && i < qsizetype(widths.size()); ++i)
        widths[size_t(i)] = metrics.horizontalAdvance(_titles.at(i)) + arrow;
    delegate->setColumnTitles(widths);
    // The rows place their cells by the same plan, so they must be redrawn along with the header.
    if (_viewport)
        _viewport->update();
}

void MinerTableHeader::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        measureTitles();
}

bool MinerTableHeader::event(QEvent *event)
{
    // Over a title: its whole text, which a narrow window cuts.
    if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        const auto columns = columnRects();
        for (size_t i = 0; i < columns.size() && qsizetype(i) < _titles.size(); ++i) {
            if (columns[i].contains(help->pos())) {
                // Given the column's rectangle, Qt hides the tooltip once the pointer leaves that
                // column, so the next title can show its own.
                QToolTip::showText(help->globalPos(), _titles.at(qsizetype(i)), this, columns[i]);
                return true;
            }
        }
        QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

QSize MinerTableHeader::sizeHint() const
{
    QFont bold = font();
    bold.setBold(true);
    // The width covers only the side margins, so long titles never force the window wider. A bold
    // font 18 pixels high gives a height of 34.
    return { MinerRowLayout::leadingWidth + MinerRowLayout::trailingWidth, QFontMetrics(bold).height() + 16 };
}

bool MinerTableHeader::eventFilter(QObject *watched, QEvent *event)
{
    // Compare with the pointer kept at construction: while the list is being destroyed its
    // viewport() may no longer be asked for.
    if (watched == _viewport.data() && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        update();
    // The event is only observed: the base class lets it through, so the viewport still handles
    // its own resize.
    return QWidget::eventFilter(watched, event);
}

// Computed anew on each call, so there is no cached geometry to invalidate. Without a viewport the
// seven rectangles are empty and contain no point, so clicks and tooltips find no column.
std::array<QRect, 7> MinerTableHeader::columnRects() const
{
    // The span of the list's rows, in this widget's coordinates.
    if (!_viewport)
        return {};
    const QWidget *viewport = _viewport;
    // The viewport is not a child of the header, so both origins are mapped to their common window
    // and subtracted: a viewport at x = 21 and a header at x = 20 give 1. Both must be in the same
    // window.
    const int left = viewport->mapTo(window(), QPoint(0, 0)).x() - mapTo(window(), QPoint(0, 0)).x();
    const auto *delegate = _view ? qobject_cast<const MinerRowDelegate *>(_view->itemDelegate()) : nullptr;
    return MinerRowLayout::columns(QRect(left, 0, viewport->width(), height()), layoutDirection(),
        delegate ? delegate->columnPlan() : MinerColumnPlan());
}

void MinerTableHeader::setSortIndicator(int column, Qt::SortOrder order)
{
    _sortColumn = column;
    _sortOrder = order;
    update();
}

QPoint MinerTableHeader::titleCenter(int column) const
{
    // Out-of-range columns are clamped: -1 gives the first column, 9 the seventh.
    return columnRects()[size_t(std::clamp(column, 0, 6))].center();
}

void MinerTableHeader::mouseReleaseEvent(QMouseEvent *event)
{
    const auto columns = columnRects();
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].contains(event->position().toPoint())) {
            Q_EMIT titleClicked(int(i));
            return;
        }
    }
}

void MinerTableHeader::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::AlternateBase));
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawLine(rect().bottomLeft(), rect().bottomRight());
    if (!_viewport)
        return;

    QFont bold = font();
    bold.setBold(true);
    painter.setFont(bold);
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics(bold);
    const auto columns = columnRects();
    const Qt::Alignment leading = QStyle::visualAlignment(layoutDirection(), Qt::AlignLeft | Qt::AlignVCenter);
    for (size_t i = 0; i < columns.size() && qsizetype(i) < _titles.size(); ++i) {
        QRect cell = columns[i].adjusted(3, 0, -3, 0);
        const bool sorted = int(i) == _sortColumn;
        // The arrow follows the title's text; the title gives up room for it when cut.
        const int arrow = sorted ? metrics.height() * 2 / 3 : 0;
        // A column 100 pixels wide leaves 94 after the insets; with a 12-pixel arrow the text gets
        // 78 when sorted, 90 otherwise. The lower bound of 0 covers columns narrower than the
        // arrow.
        const QString title
            = metrics.elidedText(_titles.at(qsizetype(i)), Qt::ElideRight, std::max(0, cell.width() - arrow - 4));
        painter.drawText(cell, leading, title);
        if (!sorted)
            continue;
        // The shortened title is measured, not the full one, so the arrow stands next to the text
        // actually drawn.
        const int textWidth = metrics.horizontalAdvance(title);
        QRect mark = cell;
        if (layoutDirection() == Qt::RightToLeft)
            mark = QRect(cell.right() - textWidth - 4 - arrow, cell.top(), arrow, cell.height());
        else
            mark = QRect(cell.left() + textWidth + 4, cell.top(), arrow, cell.height());
        const QPointF c = QRectF(mark).center();
        const qreal h = arrow / 2.5;
        // Y grows downwards, so -1 puts the tip above the base: ascending points up, descending
        // points down.
        const qreal dir = _sortOrder == Qt::AscendingOrder ? -1 : 1;
        // The next titles still need the text pen, which the triangle replaces with none.
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::WindowText));
        painter.drawPolygon(QPolygonF({ QPointF(c.x() - h, c.y() - dir * h / 2),
            QPointF(c.x() + h, c.y() - dir * h / 2), QPointF(c.x(), c.y() + dir * h / 2 * 1.6) }));
        painter.restore();
    }
}
