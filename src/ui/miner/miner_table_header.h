#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <array>

class QAbstractItemView;

// The header row over the miner list: seven bold column titles, inset on both sides so each
// stands over its cell of the rows (the rows' ring and box take that room). It follows the
// list's viewport, whose width changes with the scroll bar. A click on a title asks to sort by
// that column; the column sorted by shows an arrow.
class MinerTableHeader final : public QWidget
{
    Q_OBJECT

public:
    explicit MinerTableHeader(QAbstractItemView *view, QWidget *parent = nullptr);

    void setTitles(const QStringList &titles);
    const QStringList &titles() const { return _titles; }

    QSize sizeHint() const override;

    // The column sorted by (-1: none of them) and its order, shown as an arrow.
    void setSortIndicator(int column, Qt::SortOrder order);
    int sortColumn() const { return _sortColumn; }
    // Centre of a column's title, in this widget's coordinates.
    QPoint titleCenter(int column) const;

Q_SIGNALS:
    void titleClicked(int column);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Hands the titles' widths to the rows' column plan.
    void measureTitles();

    QPointer<QAbstractItemView> _view;
    QPointer<QWidget> _viewport; // watched for moves and resizes; may go first at teardown
    std::array<QRect, 7> columnRects() const;

    QStringList _titles;
    int _sortColumn = -1;
    Qt::SortOrder _sortOrder = Qt::AscendingOrder;
};
