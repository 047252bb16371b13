#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QStringList>

#include <functional>

class Miner;
class MinerManager;
class MinerKorvelOS;

// The miners of a MinerManager as a list model, one row per held miner in the manager's
// order. It holds no copy of the miners: every role is read from the miner when asked, so a
// row always shows the miner's current values.
//
// A miner's own change emits dataChanged for its row alone; an insertion during a scan is a
// single-row insert; a change of the selection touches the selection role of every row.
class MinerTableModel final : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        NameRole = Qt::UserRole + 1, // address text, as 192.168.1.20
        UrlRole, // the web interface to open: http://<name>[:port]
        CellsRole, // the seven cell texts (QStringList)
        ProgressRole, // double 0..1
        DeterminateRole, // bool
        HasSuccessRole, // bool
        HasErrorRole, // bool
        SelectedRole, // bool: the manager's isSelected
        FirmwareVersionRole, // QString: the firmware version, empty when unknown
        ChannelVersionsRole, // QStringList: the versions the configured channel offers
        RefreshOutcomeRole, // RefreshOutcome: how the last refresh ended
        UpdateOutcomeRole, // UpdateOutcome: where the last update stands
        UpToDateRole, // bool: runs the version its channel offers
        WithUpdateRole, // bool: the channel offers a version it does not run
        FailedRole, // bool: its last refresh or update failed
        ChannelRole, // QString: the configured channel
        InLastRunRole, // bool: part of the running or last bulk update
    };
    static constexpr int cellCount = 7;

    // `channel` gives the configured firmware channel; it is read each time a row's versions
    // are asked for, so a channel saved on the settings page shows at the next drawing.
    explicit MinerTableModel(MinerManager &manager, QObject *parent = nullptr);

    void setChannelSource(std::function<QString()> channel);
    QString channel() const { return _channel(); }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The miner shown at `row`; null when the row does not exist.
    Miner *minerAt(int row) const;

    // "Current:" + firmware version (or "unknown"), host name, model, platform, installation
    // type, build name, "v-" + the versions of `channel`.
    static QStringList cells(const MinerKorvelOS &miner, const QString &channel);
    // "v-" followed by the versions of the updates whose channel is exactly `channel`, in
    // the catalogue's order, separated by ", ".
    static QString availableVersions(const MinerKorvelOS &miner, const QString &channel);
    // The versions of `channel`, in the catalogue's order.
    static QStringList channelVersions(const MinerKorvelOS &miner, const QString &channel);
    // The page's percentage text: progress × 100 truncated, then "%".
    static QString percentText(double progress);

private:
    void onAboutToInsert(qsizetype row);
    void onInserted(qsizetype row);
    void onMinerChanged(qsizetype row);
    void onSelectionChanged();

    QPointer<MinerManager> _manager;
    std::function<QString()> _channel;
};
