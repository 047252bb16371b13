#include "ui/miner/miner_table_header.h"

#include "ui/miner/miner_row_delegate.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QPainter>
#include <QStyle>

MinerTableHeader::MinerTableHeader(QAbstractItemView *view, QWidget *parent)
    : QWidget(parent)
    , _viewport(view->viewport())
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _viewport->installEventFilter(this);
}

void MinerTableHeader::setTitles(const QStringList &titles)
{
    _titles = titles;
    setToolTip(titles.join(QStringLiteral(" · ")));
    update();
}

QSize MinerTableHeader::sizeHint() const
{
    QFont bold = font();
    bold.setBold(true);
    return { MinerRowLayout::leadingWidth + MinerRowLayout::trailingWidth, QFontMetrics(bold).height() + 16 };
}

bool MinerTableHeader::eventFilter(QObject *watched, QEvent *event)
{
    // Compare with the pointer kept at construction: while the list is being destroyed its
    // viewport() may no longer be asked for.
    if (watched == _viewport.data() && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        update();
    return QWidget::eventFilter(watched, event);
}

void MinerTableHeader::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::AlternateBase));
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawLine(rect().bottomLeft(), rect().bottomRight());

    // The span of the list's rows, in this widget's coordinates.
    if (!_viewport)
        return;
    const QWidget *viewport = _viewport;
    const int left = viewport->mapTo(window(), QPoint(0, 0)).x() - mapTo(window(), QPoint(0, 0)).x();
    const QRect span(left, 0, viewport->width(), height());

    QFont bold = font();
    bold.setBold(true);
    painter.setFont(bold);
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics(bold);
    const auto columns = MinerRowLayout::columns(span, layoutDirection());
    for (size_t i = 0; i < columns.size() && qsizetype(i) < _titles.size(); ++i) {
        const QRect cell = columns[i].adjusted(3, 0, -3, 0);
        painter.drawText(cell, QStyle::visualAlignment(layoutDirection(), Qt::AlignLeft | Qt::AlignVCenter),
            metrics.elidedText(_titles.at(qsizetype(i)), Qt::ElideRight, cell.width()));
    }
}
