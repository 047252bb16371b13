#include "ui/miner/miner_table_model.h"

#include "miner/miner_manager.h"
#include "miner/miner_quillonos.h"

#include <algorithm>
#include <cmath>

MinerTableModel::MinerTableModel(MinerManager &manager, QObject *parent)
    : QAbstractListModel(parent)
    , _manager(&manager)
    , _channel([] { return QStringLiteral("latest"); })
{
    connect(&manager, &MinerManager::minerAboutToBeInserted, this, &MinerTableModel::onAboutToInsert);
    connect(&manager, &MinerManager::minerInserted, this, &MinerTableModel::onInserted);
    connect(&manager, &MinerManager::minerChanged, this, &MinerTableModel::onMinerChanged);
    connect(&manager, &MinerManager::selectionChanged, this, &MinerTableModel::onSelectionChanged);
    // The manager goes with the root; a model still alive then shows no rows.
    connect(&manager, &QObject::destroyed, this, [this] {
        beginResetModel();
        endResetModel();
    });
}

void MinerTableModel::setChannelSource(std::function<QString()> channel)
{
    _channel = std::move(channel);
    const int rows = rowCount();
    if (rows > 0)
        Q_EMIT dataChanged(index(0), index(rows - 1), { CellsRole, Qt::ToolTipRole });
}

int MinerTableModel::rowCount(const QModelIndex &parent) const
{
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
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    Miner *const miner = minerAt(index.row());
    if (!miner)
        return {};
    const auto *const korvel = qobject_cast<const MinerKorvelOS *>(miner);

    switch (role) {
    case Qt::DisplayRole:
    case NameRole:
        return miner->name();
    case Qt::ToolTipRole:
        return miner->toString();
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
    default:
        return {};
    }
}

QHash<int, QByteArray> MinerTableModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(NameRole, "name");
    names.insert(UrlRole, "url");
    names.insert(CellsRole, "cells");
    names.insert(ProgressRole, "progress");
    names.insert(DeterminateRole, "determinate");
    names.insert(HasSuccessRole, "hasSuccess");
    names.insert(HasErrorRole, "hasError");
    names.insert(SelectedRole, "selected");
    return names;
}

QStringList MinerTableModel::cells(const MinerKorvelOS &miner, const QString &channel)
{
    const QStringList &details = miner.details();
    const auto detail
        = [&details](int position) { return position < details.size() ? details.at(position) : QString(); };
    const std::optional<QString> &version = miner.firmwareVersion();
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

QString MinerTableModel::availableVersions(const MinerKorvelOS &miner, const QString &channel)
{
    QString versions;
    for (const KorvelUpdate &update : miner.updates()) {
        if (update.channel != channel)
            continue;
        if (!versions.isEmpty())
            versions += QStringLiteral(", ");
        versions += update.version;
    }
    return QStringLiteral("v-") + versions;
}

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

void MinerTableModel::onInserted(qsizetype)
{
    endInsertRows();
}

void MinerTableModel::onMinerChanged(qsizetype row)
{
    const QModelIndex at = index(int(row));
    Q_EMIT dataChanged(at, at);
}

void MinerTableModel::onSelectionChanged()
{
    const int rows = rowCount();
    if (rows > 0)
        Q_EMIT dataChanged(index(0), index(rows - 1), { Qt::CheckStateRole, SelectedRole });
}
