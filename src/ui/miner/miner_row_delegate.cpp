#include "ui/miner/miner_row_delegate.h"

#include "ui/miner/miner_table_model.h"
#include "ui/miner/progress_ring.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>

MinerRowLayout MinerRowLayout::compute(
    const QRect &row, const QFontMetrics &metrics, Qt::LayoutDirection direction, int boxSize)
{
    MinerRowLayout layout;
    const int lineHeight = metrics.height();
    // Laid out left to right, then mirrored as a whole for a right-to-left window.
    const QRect ring(
        row.left() + (leadingWidth - ringSize) / 2, row.top() + (row.height() - ringSize) / 2, ringSize, ringSize);
    const QRect box(row.right() + 1 - trailingWidth + (trailingWidth - boxSize) / 2,
        row.top() + (row.height() - boxSize) / 2, boxSize, boxSize);
    const int contentLeft = row.left() + leadingWidth;
    const int contentWidth = std::max(0, row.width() - leadingWidth - trailingWidth);
    const QRect title(contentLeft + 3, row.top() + padding, std::max(0, contentWidth - 6), lineHeight);

    layout.ring = QStyle::visualRect(direction, row, ring);
    layout.box = QStyle::visualRect(direction, row, box);
    layout.title = QStyle::visualRect(direction, row, title);
    const QRect cellsRow(row.left(), title.bottom() + 1 + padding / 2, row.width(), lineHeight);
    layout.cells = columns(cellsRow, direction);
    return layout;
}

std::array<QRect, 7> MinerRowLayout::columns(const QRect &row, Qt::LayoutDirection direction)
{
    std::array<QRect, 7> result;
    const int contentLeft = row.left() + leadingWidth;
    const int contentWidth = std::max(0, row.width() - leadingWidth - trailingWidth);
    for (int i = 0; i < 7; ++i) {
        // Equal widths; the rounding is spread so the last column ends at the content's end.
        const int left = contentLeft + contentWidth * i / 7;
        const int right = contentLeft + contentWidth * (i + 1) / 7;
        result[size_t(i)] = QStyle::visualRect(direction, row, QRect(left, row.top(), right - left, row.height()));
    }
    return result;
}

int MinerRowLayout::rowHeight(const QFontMetrics &metrics)
{
    return std::max(ringSize + 2 * padding, 2 * padding + padding / 2 + 2 * metrics.height());
}

QRect MinerRowLayout::titleText(
    const MinerRowLayout &layout, const QFontMetrics &metrics, const QString &name, Qt::LayoutDirection direction)
{
    const int width = std::min(layout.title.width(), metrics.horizontalAdvance(name));
    QRect text = layout.title;
    if (direction == Qt::RightToLeft)
        text.setLeft(layout.title.right() + 1 - width);
    else
        text.setWidth(width);
    return text;
}

MinerRowDelegate::MinerRowDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
{
}

QColor MinerRowDelegate::rowBackground(bool selected, bool dark)
{
    if (selected)
        return dark ? QColor(0x1f, 0x4d, 0x23) : QColor(0xc8, 0xe6, 0xc9);
    return dark ? QColor(0x2c, 0x2c, 0x2c) : QColor(0xee, 0xee, 0xee);
}

QColor MinerRowDelegate::addressColor(bool dark)
{
    return dark ? QColor(0x64, 0xb5, 0xf6) : QColor(0x15, 0x65, 0xc0);
}

QColor MinerRowDelegate::ringColor(bool hasSuccess, bool hasError, bool dark)
{
    if (hasError)
        return QColor(0xe5, 0x39, 0x35);
    if (hasSuccess)
        return QColor(0x43, 0xa0, 0x47);
    return dark ? QColor(Qt::white) : QColor(Qt::black);
}

QColor MinerRowDelegate::trackColor(bool dark)
{
    return dark ? QColor(0x5a, 0x5a, 0x5a) : QColor(0xbd, 0xbd, 0xbd);
}

QSize MinerRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    return { MinerRowLayout::leadingWidth + MinerRowLayout::trailingWidth + 7 * 60,
        MinerRowLayout::rowHeight(option.fontMetrics) };
}

void MinerRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    ++_paintCount;
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    const Qt::LayoutDirection direction = option.direction;
    const bool selected = index.data(MinerTableModel::SelectedRole).toBool();
    const int boxSize = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, widget);
    const MinerRowLayout layout = MinerRowLayout::compute(option.rect, option.fontMetrics, direction, boxSize);

    painter->save();
    painter->fillRect(option.rect, rowBackground(selected, _dark));
    // The thin divider between neighbouring rows.
    painter->setPen(option.palette.color(QPalette::Mid));
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());

    // Progress ring with its percentage inside.
    const double progress = index.data(MinerTableModel::ProgressRole).toDouble();
    const bool hasSuccess = index.data(MinerTableModel::HasSuccessRole).toBool();
    const bool hasError = index.data(MinerTableModel::HasErrorRole).toBool();
    // A failure is seen even at 0 %, where the red arc has no length: the track and the
    // percentage turn red as well.
    const QColor ring = ringColor(hasSuccess, hasError, _dark);
    QColor track = trackColor(_dark);
    if (hasError)
        track = QColor(ring.red(), ring.green(), ring.blue(), 90);
    ProgressRing::paint(*painter, layout.ring,
        { .progress = progress,
            .determinate = index.data(MinerTableModel::DeterminateRole).toBool(),
            .color = ring,
            .track = track,
            .phase = ProgressRing::phaseNow(),
            .width = 3.5 });
    QFont small = option.font;
    small.setPointSizeF(option.font.pointSizeF() * 0.72);
    painter->setFont(small);
    painter->setPen(hasError ? ring : option.palette.color(QPalette::Text));
    painter->drawText(layout.ring, Qt::AlignCenter, MinerTableModel::percentText(progress));

    // Text starts at the row's leading side: the left, or the right in a right-to-left window.
    const Qt::Alignment leading = QStyle::visualAlignment(direction, Qt::AlignLeft | Qt::AlignVCenter);

    // Address line, in blue.
    painter->setFont(option.font);
    painter->setPen(addressColor(_dark));
    const QString name = index.data(MinerTableModel::NameRole).toString();
    painter->drawText(layout.title, leading, option.fontMetrics.elidedText(name, Qt::ElideRight, layout.title.width()));

    // The seven cells.
    painter->setPen(option.palette.color(QPalette::Text));
    const QStringList cells = index.data(MinerTableModel::CellsRole).toStringList();
    for (int i = 0; i < MinerTableModel::cellCount && i < cells.size(); ++i) {
        const QRect cell = layout.cells[size_t(i)].adjusted(3, 0, -3, 0);
        painter->drawText(cell, leading, option.fontMetrics.elidedText(cells.at(i), Qt::ElideRight, cell.width()));
    }

    // Selection box.
    QStyleOptionButton box;
    box.rect = layout.box;
    box.direction = direction;
    box.palette = option.palette;
    box.state = (selected ? QStyle::State_On : QStyle::State_Off);
    if (_boxesEnabled)
        box.state |= QStyle::State_Enabled;
    else
        box.palette.setCurrentColorGroup(QPalette::Disabled);
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, widget);
    painter->restore();
}
