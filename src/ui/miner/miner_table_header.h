#pragma once

#include <QStringList>
#include <QPointer>
#include <QWidget>

class QAbstractItemView;

// The header row over the miner list: seven bold column titles, inset on both sides so each
// stands over its cell of the rows (the rows' ring and box take that room). It follows the
// list's viewport, whose width changes with the scroll bar.
class MinerTableHeader final : public QWidget
{
    Q_OBJECT

public:
    explicit MinerTableHeader(QAbstractItemView *view, QWidget *parent = nullptr);

    void setTitles(const QStringList &titles);
    const QStringList &titles() const { return _titles; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWidget> _viewport; // watched for moves and resizes; may go first at teardown
    QStringList _titles;
};
