#pragma once

#include <QFont>
#include <QRect>
#include <QStyledItemDelegate>

#include <array>

// Where the parts of one miner row stand: the ring, the address line, the seven cells and
// the selection box. Computed the same way for painting, for hit tests and for the header
// above the list, so the header's columns stand over the cells.
struct MinerRowLayout {
    static constexpr int leadingWidth = 64; // ring and its margins
    static constexpr int trailingWidth = 48; // selection box and its margins
    static constexpr int ringSize = 40;
    static constexpr int padding = 8;

    QRect ring;
    QRect title; // the whole address line
    std::array<QRect, 7> cells;
    QRect box;

    // `row`: the row's rectangle; `direction`: the rows are mirrored right to left.
    static MinerRowLayout compute(
        const QRect &row, const QFontMetrics &metrics, Qt::LayoutDirection direction, int boxSize);
    // The seven columns over the span of a row of that rectangle (the header uses them).
    static std::array<QRect, 7> columns(const QRect &row, Qt::LayoutDirection direction);
    // Height of a row for a font.
    static int rowHeight(const QFontMetrics &metrics);
    // The part of the address line covered by the text itself (the tap target).
    static QRect titleText(
        const MinerRowLayout &layout, const QFontMetrics &metrics, const QString &name, Qt::LayoutDirection direction);
};

// Paints a whole miner row: green or grey background, the progress ring with its percentage,
// the blue address, the seven cells (elided) and the selection box. No widget per row.
class MinerRowDelegate final : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit MinerRowDelegate(QObject *parent = nullptr);

    void setDarkMode(bool dark) { _dark = dark; }
    bool isDarkMode() const { return _dark; }
    // The selection boxes are drawn disabled while a bulk update runs.
    void setBoxesEnabled(bool enabled) { _boxesEnabled = enabled; }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // Colours, by theme.
    static QColor rowBackground(bool selected, bool dark);
    static QColor addressColor(bool dark);
    static QColor ringColor(bool hasSuccess, bool hasError, bool dark);
    static QColor trackColor(bool dark);

    // How many rows have been painted (the benchmark checks that a change repaints one row).
    quint64 paintCount() const { return _paintCount; }

private:
    bool _dark = false;
    bool _boxesEnabled = true;
    mutable quint64 _paintCount = 0;
};
