#pragma once

#include "miner/rollout_plan.h"
#include "miner/update_history.h"

#include <QObject>
#include <QPointer>

#include <optional>

class AppContext;
class InterruptedRunBanner;
class MinerManager;
class QMenu;
struct VerifyOptions;

// The miner page's side of the update history: a miner's history from its row menu, and the
// offer to select the machines that a bulk update ended with its process (the window was closed
// or killed in the middle of it) did not finish.
class MinerPageHistory final : public QObject
{
    Q_OBJECT

public:
    // The banner is made for `page` (the page places it); the history is the one the
    // manager's recorder writes, else the one in the data folder.
    MinerPageHistory(AppContext &context, MinerManager &manager, QWidget *page);

    // The offer after an interrupted run (an InterruptedRunBanner), for the page's layout.
    QWidget *banner() const;
    // Adds "Update history" for the miner at `address` to a row's menu.
    void addMenuEntries(QMenu *menu, const QString &address);

    // The run the manager's next bulk update records (nothing when it has no recorder).
    static void prepareRun(MinerManager *manager, const QString &password, const QString &channel,
        qint64 maxParallel, const VerifyOptions &verify, const std::optional<RolloutOptions> &plan = std::nullopt);

private:
    UpdateHistory history() const;
    void showOffer();
    void selectUnfinished();

    AppContext &_context;
    QPointer<MinerManager> _manager;
    QWidget *_page = nullptr;
    InterruptedRunBanner *_banner = nullptr;
    std::optional<HistoryRun> _interrupted;
};
