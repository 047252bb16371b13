// The miner page's selection: rows and boxes, select-all over the rows shown, the retry of the
// failed miners, and the counter. (The rest of the page: miner_manager_view.cpp.)

#include "ui/miner/miner_manager_view.h"

#include "miner/miner_manager.h"
#include "ui/common/app_context.h"
#include "ui/miner/miner_filter_model.h"
#include "ui/miner/miner_list_view.h"
#include "ui/miner/miner_table_model.h"
#include "ui/miner/select_all_box.h"

#include <QLabel>

namespace
{

struct ShownSelection {
    qsizetype shown = 0;
    qsizetype selected = 0; // of those shown
};

// A null entry counts as shown but never as selected, so a list holding one could not come out as
// fully selected.
ShownSelection shownSelection(const MinerManager &manager, const QList<Miner *> &shown)
{
    ShownSelection counts { .shown = shown.size() };
    for (Miner *miner : shown)
        counts.selected += miner && manager.isSelected(*miner) ? 1 : 0;
    return counts;
}

} // namespace

qsizetype MinerKorvelOSView::selectedCount() const
{
    return _manager ? _manager->selectionSize() : 0;
}

qsizetype MinerKorvelOSView::minerCount() const
{
    return _manager ? _manager->size() : 0;
}

Miner *MinerKorvelOSView::shownMiner(int row) const
{
    return _model->minerAt(_shown->sourceRow(row));
}

// Rows that resolve to no miner are skipped, so the list can be shorter than rowCount() and holds
// no null pointers.
QList<Miner *> MinerKorvelOSView::shownMiners() const
{
    QList<Miner *> miners;
    miners.reserve(_shown->rowCount());
    for (int row = 0; row < _shown->rowCount(); ++row) {
        if (Miner *miner = shownMiner(row))
            miners.append(miner);
    }
    return miners;
}

// Only an explicit true selects; false and an empty optional both deselect. With 50 miners and 10
// rows shown, only those 10 change, and the hidden 40 keep their selection.
void MinerKorvelOSView::selectAllAction(std::optional<bool> checked)
{
    if (!_manager)
        return;
    // Nothing filtered away: the manager's own operations, with their own records.
    const bool everything = _shown->rowCount() == _manager->size();
    if (checked == true) {
        if (everything)
            _manager->selectAll();
        else
            _manager->selectMiners(shownMiners());
    } else {
        if (everything)
            _manager->deselectAll();
        else
            _manager->deselectMiners(shownMiners());
    }
    redraw();
}

void MinerKorvelOSView::selectFailed()
{
    if (!_manager || isUpdating())
        return;
    _manager->selectFailed();
    redraw();
}

void MinerKorvelOSView::onRowTapped(int row)
{
    if (isUpdating() || !_manager)
        return;
    Miner *miner = shownMiner(row);
    if (!miner)
        return;
    // The row's value as drawn, flipped.
    onBoxClicked(row, !_manager->isSelected(*miner));
}

// Row taps end here too, through onRowTapped(). The row is an index into the filtered list, so it
// is resolved to a miner before the manager is touched.
void MinerKorvelOSView::onBoxClicked(int row, bool checked)
{
    if (isUpdating() || !_manager)
        return;
    Miner *miner = shownMiner(row);
    if (!miner)
        return;
    if (checked)
        _manager->select(miner);
    else
        _manager->deselect(miner);
    redraw();
}

// The texts are filled in this order: rows shown, miners selected, all miners. The selected number
// includes miners the filter hides, so 10 shown with 12 selected of 50 is a valid counter.
QString MinerKorvelOSView::counterText() const
{
    return _context.localizations()
        .text(QStringLiteral("counterText"))
        .arg(_shown->rowCount())
        .arg(selectedCount())
        .arg(minerCount());
}

void MinerKorvelOSView::showSelectionState()
{
    if (!_manager)
        return;
    _counter->setText(counterText());
    const AppLocalizations &texts = _context.localizations();
    // The reasons are tried in order. If the manager holds miners, only the filter can have
    // emptied the list; otherwise a running scan is named before the hint about the network
    // settings.
    QString empty;
    if (_manager->size() > 0)
        empty = texts.text(QStringLiteral("emptyFiltered"));
    else if (isScanning())
        empty = texts.text(QStringLiteral("emptyScanning"));
    else
        empty = texts.text(QStringLiteral("emptyNoMiners")).arg(texts.networkSettings(), texts.scanNetwork());
    _list->setEmptyText(empty);
    // Unfiltered, the manager's counts answer at once; a filtered list is counted row by row.
    const ShownSelection counts = _shown->rowCount() == _manager->size()
        ? ShownSelection { .shown = _manager->size(), .selected = _manager->selectionSize() }
        : shownSelection(*_manager, shownMiners());
    // Zero is tested first: with no rows both counts are 0, and testing for equality first would
    // tick the box over an empty list. With 10 shown, 0 selected is unchecked, 10 is checked and 4
    // is partial.
    const Qt::CheckState state = counts.selected == 0 ? Qt::Unchecked
        : counts.selected == counts.shown             ? Qt::Checked
                                                      : Qt::PartiallyChecked;
    _selectAllBox->setCheckState(state);
}
