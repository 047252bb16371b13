#pragma once

#include "miner/update_history.h"

#include <QWidget>

class AppContext;
class OverlayDialog;
class QLabel;
class QTreeWidget;

// One miner's update history, newest first: when each run started, its channel, the stage the
// miner was in, its version before and after, and the outcome with the failure's text.
class MinerHistoryView final : public QWidget
{
    Q_OBJECT

public:
    MinerHistoryView(AppContext &context, QWidget *parent = nullptr);

    // `runs` as UpdateHistory::runs(address) gives them: oldest first, each with that miner.
    void setRuns(const QList<HistoryRun> &runs);
    QTreeWidget *tree() const { return _tree; }
    void retranslate();

    // The history of the miner at `address` in a dialog over `window` (read from `history`).
    static OverlayDialog *open(
        QWidget *window, AppContext &context, const UpdateHistory &history, const QString &address);

    // The outcome as the interface names it ("Updated", "Not started", ...).
    static QString outcomeName(const AppContext &context, const QString &outcome);

private:
    void fill();

    AppContext &_context;
    QList<HistoryRun> _runs;
    QTreeWidget *_tree = nullptr;
    QLabel *_empty = nullptr;
};
