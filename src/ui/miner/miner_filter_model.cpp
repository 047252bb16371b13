#include "ui/miner/miner_filter_model.h"

#include "miner/miner_outcome.h"
#include "ui/miner/miner_table_model.h"

MinerFilterModel::MinerFilterModel(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    setDynamicSortFilter(true);
    sort(0, Qt::AscendingOrder);
}

void MinerFilterModel::setFilterText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed == _text)
        return;
    _text = trimmed;
    invalidateRowsFilter();
}

void MinerFilterModel::setState(State state)
{
    if (state == _state)
        return;
    _state = state;
    invalidateRowsFilter();
}

void MinerFilterModel::setSortKey(SortKey key, Qt::SortOrder order)
{
    if (key == _key && order == _order)
        return;
    _key = key;
    _order = order;
    invalidate();
    sort(0, order);
}

bool MinerFilterModel::inPhase(State state, int kind)
{
    UpdateOutcome outcome;
    outcome.kind = UpdateOutcome::Kind(kind);
    switch (state) {
    case State::Queued:
        return outcome.kind == UpdateOutcome::Kind::Queued;
    case State::Running:
        return outcome.inProgress() && outcome.kind != UpdateOutcome::Kind::Queued
            && outcome.kind != UpdateOutcome::Kind::Rebooting;
    case State::Rebooting:
        return outcome.kind == UpdateOutcome::Kind::Rebooting;
    case State::Updated:
        return outcome.succeeded();
    case State::UpdateFailed:
        return outcome.failed();
    default:
        return false;
    }
}

int MinerFilterModel::sourceRow(int row) const
{
    if (row < 0 || row >= rowCount())
        return -1;
    return mapToSource(index(row, 0)).row();
}

bool MinerFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    const QModelIndex row = sourceModel()->index(sourceRow, 0, sourceParent);
    switch (_state) {
    case State::All:
        break;
    case State::Selected:
        if (!row.data(MinerTableModel::SelectedRole).toBool())
            return false;
        break;
    case State::Failed:
        if (!row.data(MinerTableModel::FailedRole).toBool())
            return false;
        break;
    case State::WithUpdate:
        if (!row.data(MinerTableModel::WithUpdateRole).toBool())
            return false;
        break;
    case State::UpToDate:
        if (!row.data(MinerTableModel::UpToDateRole).toBool())
            return false;
        break;
    case State::Queued:
    case State::Running:
    case State::Rebooting:
    case State::Updated:
    case State::UpdateFailed:
        // The phases of the running or last bulk update: another miner's outcome is an earlier run's.
        if (!row.data(MinerTableModel::InLastRunRole).toBool()
            || !inPhase(_state, int(row.data(MinerTableModel::UpdateOutcomeRole).value<UpdateOutcome>().kind)))
            return false;
        break;
    }
    if (_text.isEmpty())
        return true;
    if (addressMatches(row.data(MinerTableModel::NameRole).toString(), _text))
        return true;
    const QStringList cells = row.data(MinerTableModel::CellsRole).toStringList();
    QStringList haystack { row.data(MinerTableModel::FirmwareVersionRole).toString(), cells.value(1), cells.value(2) };
    haystack += row.data(MinerTableModel::ChannelVersionsRole).toStringList();
    return std::ranges::any_of(
        haystack, [this](const QString &text) { return text.contains(_text, Qt::CaseInsensitive); });
}

bool MinerFilterModel::addressMatches(const QString &address, const QString &text)
{
    // Digits and dots read as an address, by whole parts: "10.0.0.1" is that miner alone (not
    // .10 to .19 or .100 to .199), "10.0.0." the block under it, "10.0" every 10.0.x.x.
    const bool addressLike
        = text.contains(u'.') && std::ranges::all_of(text, [](QChar c) { return c.isDigit() || c == u'.'; });
    if (!addressLike)
        return address.contains(text, Qt::CaseInsensitive);
    if (text.endsWith(u'.'))
        return address.startsWith(text);
    if (text.count(u'.') >= 3)
        return address == text;
    return address.startsWith(text + u'.');
}

QString MinerFilterModel::sortText(const QModelIndex &index) const
{
    const QStringList cells = index.data(MinerTableModel::CellsRole).toStringList();
    switch (_key) {
    case SortKey::CurrentVersion:
        return index.data(MinerTableModel::FirmwareVersionRole).toString();
    case SortKey::HostName:
        return cells.value(1);
    case SortKey::Model:
        return cells.value(2);
    case SortKey::Platform:
        return cells.value(3);
    case SortKey::InstallationType:
        return cells.value(4);
    case SortKey::BuildName:
        return cells.value(5);
    case SortKey::AvailableVersion:
        return index.data(MinerTableModel::ChannelVersionsRole).toStringList().value(0);
    case SortKey::Address:
    case SortKey::Status:
        break;
    }
    return {};
}

int MinerFilterModel::naturalCompare(const QString &a, const QString &b)
{
    // Host names and versions hold numbers; the platform's collator counts digits as numbers
    // only with ICU, so the runs are compared here.
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a.at(i).isDigit() && b.at(j).isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a.at(ei).isDigit())
                ++ei;
            while (ej < b.size() && b.at(ej).isDigit())
                ++ej;
            // Leading zeros do not make a number larger.
            QStringView x = QStringView(a).sliced(i, ei - i), y = QStringView(b).sliced(j, ej - j);
            while (x.size() > 1 && x.front() == u'0')
                x = x.sliced(1);
            while (y.size() > 1 && y.front() == u'0')
                y = y.sliced(1);
            if (x.size() != y.size())
                return x.size() < y.size() ? -1 : 1;
            if (const int c = x.compare(y); c != 0)
                return c;
            i = ei;
            j = ej;
            continue;
        }
        const int c = QString::compare(a.at(i), b.at(j), Qt::CaseInsensitive);
        if (c != 0)
            return c;
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    return QString::compare(a, b, Qt::CaseSensitive);
}

int MinerFilterModel::statusRank(const QModelIndex &index)
{
    // Worst first: what needs the operator's attention leads the list.
    if (index.data(MinerTableModel::FailedRole).toBool())
        return 0;
    if (index.data(MinerTableModel::WithUpdateRole).toBool())
        return 1;
    if (index.data(MinerTableModel::UpToDateRole).toBool())
        return 3;
    return 2;
}

bool MinerFilterModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    // Ties fall back to address order (the source's), so equal keys keep a stable order.
    if (_key == SortKey::Status) {
        const int a = statusRank(left), b = statusRank(right);
        if (a != b)
            return a < b;
    } else if (_key != SortKey::Address) {
        const QString a = sortText(left), b = sortText(right);
        // Rows without the value stand last in either order.
        if (a.isEmpty() != b.isEmpty())
            return (_order == Qt::AscendingOrder) ? !a.isEmpty() : a.isEmpty();
        if (const int c = naturalCompare(a, b); c != 0)
            return c < 0;
    }
    if (_key == SortKey::Address || _order == Qt::AscendingOrder)
        return left.row() < right.row();
    return left.row() > right.row(); // the view reverses a descending order: ties stay in address order
}
