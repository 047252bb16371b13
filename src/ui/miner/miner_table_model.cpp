/*
 * Shows the miners of a MinerManager as rows and answers each role from the miner, the manager and
 * the configured channel at the moment of the call. The manager's signals, connected in the
 * constructor, become the model's row insertions and dataChanged. Values that only a MinerKorvelOS
 * has fall back to neutral ones for other miners. The static helpers build the cell, version and
 * percentage texts without needing a model.
 */
#include "ui/miner/miner_table_model.h"

#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"

#include <algorithm>
#include <cmath>

// Until setChannelSource is called, the channel is "latest".
MinerTableModel::MinerTableModel(MinerManager &manager, QObject *parent)
    : QAbstractListModel(parent)
    , _manager(&manager)
    , _channel([] { return QStringLiteral("latest"); })
{
    // These two signals must come as a pair around the growth of the manager's list, since one
    // opens the row insertion and the other closes it.
    connect(&manager, &MinerManager::minerAboutToBeInserted, this, &MinerTableModel::onAboutToInsert);
    connect(&manager, &MinerManager::minerInserted, this, &MinerTableModel::onInserted);
    connect(&manager, &MinerManager::minerChanged, this, &MinerTableModel::onMinerChanged);
    connect(&manager, &MinerManager::selectionChanged, this, &MinerTableModel::onSelectionChanged);
    // The manager goes with the root; a model still alive then shows no rows.
    connect(&manager, &QObject::destroyed, this, [this] {
        // Guarded pointers are already cleared when `destroyed` is emitted, so rowCount gives 0
        // during this reset and views drop their rows without touching the manager.
        beginResetModel();
        endResetModel();
    });
}

// `channel` must hold a callable: it is invoked without a check, and an empty std::function throws
// when called.
void MinerTableModel::setChannelSource(std::function<QString()> channel)
{
    _channel = std::move(channel);
    const int rows = rowCount();
    // With no rows, index(rows - 1) would be an invalid index, so nothing is announced.
    if (rows > 0)
        Q_EMIT dataChanged(index(0), index(rows - 1), { CellsRole, Qt::ToolTipRole });
}

int MinerTableModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is a row, and rows have no children.
    if (parent.isValid() || !_manager)
        return 0;
    return int(_manager->size());
}

Miner *MinerTableModel::minerAt(int row) const
{
    if (!_manager || row < 0 || row >= rowCount())
        return nullptr;
    return _manager->at(row);
}

QVariant MinerTableModel::data(const QModelIndex &index, int role) const
{
    // Rejects invalid indexes, those of another model and those past the last row, so a stale
    // index yields an empty value.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    Miner *const miner = minerAt(index.row());
    if (!miner)
        return {};
    // Null for a miner of another kind; the roles below that read `korvel` test it first.
    const auto *const korvel = qobject_cast<const MinerKorvelOS *>(miner);

    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return miner->name();
    case Qt::ToolTipRole:
        // What the row is, in words a user knows: the view's own tooltips say more per part.
        return miner->name();
    case UrlRole: {
        const QUrl &uri = miner->uri();
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(uri.host());
        // Port 80 gives exactly http://<name>; a miner on another port opens on that port.
        if (uri.port(80) != 80)
            url.setPort(uri.port());
        return url;
    }
    case CellsRole:
        if (korvel)
            return cells(*korvel, _channel());
        // Seven empty texts rather than an empty list, so the row has the same number of cells for
        // any kind of miner.
        return QStringList(cellCount, QString());
    case Qt::CheckStateRole:
        return _manager->isSelected(*miner) ? Qt::Checked : Qt::Unchecked;
    case SelectedRole:
        return _manager->isSelected(*miner);
    case ProgressRole:
        return korvel ? korvel->status().progress : 0.0;
    case DeterminateRole:
        return korvel ? korvel->status().determinate : true;
    case HasSuccessRole:
        return korvel ? korvel->status().hasSuccess : false;
    case HasErrorRole:
        return korvel ? korvel->status().hasError : false;
    case FirmwareVersionRole:
        return korvel ? korvel->firmwareVersion().value_or(QString()) : QString();
    case ChannelVersionsRole:
        return korvel ? channelVersions(*korvel, _channel()) : QStringList();
    case RefreshOutcomeRole:
        return QVariant::fromValue(_manager->refreshOutcome(*miner));
    case UpdateOutcomeRole:
        return QVariant::fromValue(_manager->updateOutcome(*miner));
    case UpToDateRole:
        return _manager->isUpToDate(*miner, _channel());
    // A channel that offers nothing gives false, even though the miner is then not running an
    // offered version.
    case WithUpdateRole:
        return korvel && !channelVersions(*korvel, _channel()).isEmpty() && !_manager->isUpToDate(*miner, _channel());
    case ChannelRole:
        return _channel();
    case InLastRunRole:
        return _manager->inLastRun(*miner);
    // Any one of three sources is enough: the last refresh, the last update, or the error flag in
    // the miner's own status. It can therefore be true while HasErrorRole is false.
    case FailedRole:
        return _manager->refreshOutcome(*miner).failed() || _manager->updateOutcome(*miner).failed()
            || (korvel && korvel->status().hasError);
    default:
        return {};
    }
}

QHash<int, QByteArray> MinerTableModel::roleNames() const
{
    // Starts from the base class's names, so the standard ones such as "display" stay available.
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(NameRole, "name");
    names.insert(UrlRole, "url");
    names.insert(CellsRole, "cells");
    names.insert(ProgressRole, "progress");
    names.insert(DeterminateRole, "determinate");
    names.insert(HasSuccessRole, "hasSuccess");
    names.insert(HasErrorRole, "hasError");
    names.insert(SelectedRole, "selected");
    names.insert(FirmwareVersionRole, "firmwareVersion");
    names.insert(ChannelVersionsRole, "channelVersions");
    names.insert(RefreshOutcomeRole, "refreshOutcome");
    names.insert(UpdateOutcomeRole, "updateOutcome");
    names.insert(UpToDateRole, "upToDate");
    names.insert(WithUpdateRole, "withUpdate");
    names.insert(FailedRole, "failed");
    names.insert(ChannelRole, "channel");
    return names;
}

QStringList MinerTableModel::cells(const MinerKorvelOS &miner, const QString &channel)
{
    const QStringList &details = miner.details();
    // A position the miner has not reported gives an empty text instead of reading past the end,
    // so a miner without details still gets seven cells.
    const auto detail
        = [&details](int position) { return position < details.size() ? details.at(position) : QString(); };
    const std::optional<QString> &version = miner.firmwareVersion();
    // The order here is the order of the columns. The details are not taken in sequence: for a, b,
    // c, d, e the cells between the two versions read e, a, b, c, d.
    return {
        QStringLiteral("Current:") + (version ? *version : QStringLiteral("unknown")),
        detail(4),
        detail(0),
        detail(1),
        detail(2),
        detail(3),
        availableVersions(miner, channel),
    };
}

// Versions 2.1 and 2.0 give "v-2.1, 2.0"; a channel without versions leaves just "v-".
QString MinerTableModel::availableVersions(const MinerKorvelOS &miner, const QString &channel)
{
    return QStringLiteral("v-") + channelVersions(miner, channel).join(QStringLiteral(", "));
}

QStringList MinerTableModel::channelVersions(const MinerKorvelOS &miner, const QString &channel)
{
    QStringList versions;
    for (const KorvelUpdate &update : miner.updates()) {
        // The comparison is case-sensitive, so "Latest" does not match "latest". Repeated versions
        // are kept.
        if (update.channel == channel)
            versions.append(update.version);
    }
    return versions;
}

// Truncating keeps "100%" for a finished update: 0.999 gives "99%". Values outside 0 to 1 are
// clamped first, so 1.2 gives "100%".
QString MinerTableModel::percentText(double progress)
{
    // A hair above the product absorbs binary rounding (0.29 × 100 is 28.999…), so the
    // text truncates what the user reads as the value, not its representation error.
    const double percent = std::floor(std::clamp(progress, 0.0, 1.0) * 100.0 + 1e-9);
    return QString::number(int(percent)) + QLatin1Char('%');
}

void MinerTableModel::onAboutToInsert(qsizetype row)
{
    // The manager emits this before it holds the new miner.
    beginInsertRows({}, int(row), int(row));
}

// Runs once the manager holds the new miner, because views may ask for the row count and the row's
// data as soon as the insertion ends. The row was already given to beginInsertRows.
void MinerTableModel::onInserted(qsizetype)
{
    endInsertRows();
}

void MinerTableModel::onMinerChanged(qsizetype row)
{
    // No roles are listed, which tells views that any of them may have changed; one signal covers
    // progress, texts and outcomes alike.
    const QModelIndex at = index(int(row));
    Q_EMIT dataChanged(at, at);
}

// The signal does not say which miners were affected, so the whole range is announced, limited to
// the two roles that read the selection.
void MinerTableModel::onSelectionChanged()
{
    const int rows = rowCount();
    if (rows > 0)
        Q_EMIT dataChanged(index(0), index(rows - 1), { Qt::CheckStateRole, SelectedRole });
}
