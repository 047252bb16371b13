#pragma once

#include "ui/miner/miner_row_delegate.h"

#include <QListView>

class MinerRowDelegate;
class QTimer;

// The list of miner rows. It turns the user's taps into the page's three row actions:
// a tap on the address text, a click on the selection box, a tap anywhere else on the row.
// While the row actions are disabled (a bulk update runs) only the address stays active.
// Spinning rings are animated by repainting just the visible rows that spin; a watched miner's
// time left, by repainting the address line of the visible rows being watched once a second.
class MinerListView final : public QListView
{
    Q_OBJECT

public:
    explicit MinerListView(QWidget *parent = nullptr);

    void setRowDelegate(MinerRowDelegate *delegate);
    MinerRowDelegate *rowDelegate() const { return _delegate; }
    void setModel(QAbstractItemModel *model) override;

    // Row taps and boxes on or off; the address text stays active either way.
    void setRowActionsEnabled(bool enabled);
    bool rowActionsEnabled() const { return _rowActionsEnabled; }

    // Where a point of the viewport falls within a row (tests aim their clicks with these).
    enum class Part { None, Address, Box, Row };
    Part partAt(const QPoint &viewportPoint) const;
    QPoint addressCenter(int row) const;
    QPoint boxCenter(int row) const;
    QPoint cellCenter(int row, int cell) const;

    bool isAnimating() const;
    // A visible row counts down its watch's time left.
    bool isCountingDown() const;

    // What the list says, in its middle, while it has no rows (how to start, why none shows).
    void setEmptyText(const QString &text);
    const QString &emptyText() const { return _emptyText; }

    // What the delegate shows at `row` (with the focus mark when it is the current row of a
    // focused list), and the plain text of the tooltip at a viewport point.
    MinerRowLook rowLook(int row) const;
    QString toolTipAt(const QPoint &viewportPoint) const;
    // The row's option as painting gets it.
    QStyleOptionViewItem rowOption(int row) const;

Q_SIGNALS:
    void addressClicked(int row);
    // The box's new value, as the user asked for it.
    void boxClicked(int row, bool checked);
    void rowTapped(int row);
    // The row's menu was asked for (right click, the menu key) at a global position.
    void rowMenuRequested(int row, const QPoint &globalPos);
    // The widths the columns want changed (a longer text arrived, rows went).
    void columnsChanged();

protected:
    void rowsInserted(const QModelIndex &parent, int start, int end) override;
    void dataChanged(
        const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles = QList<int>()) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    struct Geometry;
    Geometry geometryOf(int row) const;
    void animateIfSpinning(const QModelIndex &first, const QModelIndex &last);
    void checkVisibleSpinners();
    void frame();
    void tick();
    void layOutInsertedRows();
    void setCurrentWithoutScrolling(const QModelIndex &index);
    // The widest cell texts of rows `first` to `last` join those measured so far (`afresh`:
    // they replace them).
    void measureColumns(int first, int last, bool afresh);
    void remeasureColumns();
    QPair<int, int> visibleRows() const;

    MinerRowDelegate *_delegate = nullptr;
    QTimer *_frames;
    QTimer *_ticks; // the countdown of watched rows
    QTimer *_insertLayout; // lays out a burst of inserted rows once per frame
    bool _rowActionsEnabled = true;
    QString _emptyText;
    QPersistentModelIndex _pressed;
    Part _pressedPart = Part::None;
};
