#pragma once

#include <QSortFilterProxyModel>

// The rows of the miner table as the user wants to read them: filtered by a text (address,
// host name, model, firmware or offered version; an address by whole parts) and by a state, and sorted by one key.
// Address order, the manager's own, is the default.
class MinerFilterModel final : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    // The last five are the phases of a bulk update, by the miner's update outcome: queued,
    // running (unlocking to uploading), rebooting (watched), updated (verified or not), failed.
    enum class State { All, Selected, Failed, WithUpdate, UpToDate, Queued, Running, Rebooting, Updated, UpdateFailed };
    static constexpr int stateCount = 10;
    // Whether an update outcome of `kind` stands in phase `state` (one of the last five).
    static bool inPhase(State state, int kind);
    // Address, then the cells in their order, then the row's state.
    enum class SortKey {
        Address,
        CurrentVersion,
        HostName,
        Model,
        Platform,
        InstallationType,
        BuildName,
        AvailableVersion,
        Status
    };
    static constexpr int sortKeyCount = 9;

    explicit MinerFilterModel(QObject *parent = nullptr);

    void setFilterText(const QString &text);
    const QString &filterText() const { return _text; }
    void setState(State state);
    State state() const { return _state; }
    void setSortKey(SortKey key, Qt::SortOrder order);
    SortKey sortKey() const { return _key; }
    Qt::SortOrder sortOrderOf() const { return _order; }

    // The source row shown at `row`; -1 when none is.
    int sourceRow(int row) const;

    // Whether the filter text `text` picks the miner at `address`: a text of digits and dots
    // by whole parts (a whole address exactly, "10.0.0." as a block), any other as a part.
    static bool addressMatches(const QString &address, const QString &text);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;

private:
    QString sortText(const QModelIndex &index) const;
    static int statusRank(const QModelIndex &index);

public:
    // Texts compared the way people read them: digit runs as numbers (rig-9 before rig-10,
    // 2.9 before 2.10), letters without regard to case. Negative, zero or positive.
    static int naturalCompare(const QString &a, const QString &b);

private:
    QString _text;
    State _state = State::All;
    SortKey _key = SortKey::Address;
    Qt::SortOrder _order = Qt::AscendingOrder;
};
