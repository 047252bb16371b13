#pragma once

#include <QWidget>

class AppLocalizations;
class MinerFilterModel;
class QComboBox;
class QLineEdit;
class QPushButton;
class QToolButton;

// The bar above the miner table: the text filter, the state filter, the sort key and order,
// and the CSV export. It drives the filter model directly and says which column is sorted by,
// for the header's arrow; the export itself is the page's (it writes a file).
class MinerFilterBar final : public QWidget
{
    Q_OBJECT

public:
    explicit MinerFilterBar(MinerFilterModel &shown, QWidget *parent = nullptr);

    // Sorts by `key` (a MinerFilterModel::SortKey) in `order`, and shows it.
    void applySort(int key, Qt::SortOrder order);
    // A click on a column title: the column sorted by turns its order around, another one
    // starts ascending.
    void sortByColumn(int column);
    // Shows only the rows in `state` (a MinerFilterModel::State), and says so in its list.
    void applyState(int state);

    void retranslate(const AppLocalizations &texts);
    void restyle();

    QLineEdit *filterField() const { return _filter; }

Q_SIGNALS:
    void exportRequested();
    // The rows are sorted by header column `column` (-1: by a key without a column).
    void sortShown(int column, Qt::SortOrder order);

private:
    MinerFilterModel &_shown;
    QLineEdit *_filter = nullptr;
    QComboBox *_stateFilter = nullptr;
    QComboBox *_sortKey = nullptr;
    QToolButton *_sortOrder = nullptr;
    QPushButton *_exportButton = nullptr;
    QString _ascending;
    QString _descending;
};
