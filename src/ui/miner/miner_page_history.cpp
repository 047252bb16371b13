/*
 * Offers to select the miners that an interrupted bulk update left unfinished, and opens a single
 * miner's history from its menu. The constructor keeps the last recorded run in _interrupted if it
 * still qualifies, and showOffer() passes it to the banner with the number of its miners now
 * present. Dismissing the offer or starting an update clears _interrupted, and showOffer() has to
 * run after each such change for the banner to follow. Recorded miners are matched to present ones
 * by comparing the recorded address with name().
 */
#include "ui/miner/miner_page_history.h"

#include "miner/miner_manager.h"
#include "miner/update_history_recorder.h"
#include "ui/common/app_context.h"
#include "ui/miner/interrupted_run_banner.h"
#include "ui/miner/miner_history_view.h"

#include <QMenu>
#include <QSet>

namespace
{

// The offers dismissed in this run of the application (run ids): a page made later keeps
// them dismissed.
QSet<QString> &dismissedOffers()
{
    static QSet<QString> dismissed;
    return dismissed;
}

// The null name matches a child of any name, and only direct children of the manager are searched.
// A null manager gives a null recorder.
UpdateHistoryRecorder *recorderOf(MinerManager *manager)
{
    return manager ? manager->findChild<UpdateHistoryRecorder *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

} // namespace

MinerPageHistory::MinerPageHistory(AppContext &context, MinerManager &manager, QWidget *page)
    : QObject(page)
    , _context(context)
    , _manager(&manager)
    , _page(page)
{
    _banner = new InterruptedRunBanner(context, page);
    connect(_banner, &InterruptedRunBanner::selectClicked, this, &MinerPageHistory::selectUnfinished);
    // The id is stored before the reset, which destroys the run that holds it.
    connect(_banner, &InterruptedRunBanner::dismissClicked, this, [this] {
        if (_interrupted)
            dismissedOffers().insert(_interrupted->id);
        _interrupted.reset();
        showOffer();
    });
    // Its machines can be selected once a scan has found them.
    connect(&manager, &MinerManager::minerInserted, this, &MinerPageHistory::showOffer);
    // A new run is the last one on record now.
    connect(&manager, &MinerManager::updateStarted, this, [this] {
        _interrupted.reset();
        showOffer();
    });
    connect(&context, &AppContext::languageChanged, _banner, &InterruptedRunBanner::retranslate);

    // The last run on record, when its process ended in the middle of it.
    if (!manager.isUpdating()) {
        // Only the last run counts: an interrupted run followed by a completed one brings no
        // offer. The emptiness test comes first because last() needs an element.
        const QList<HistoryRun> runs = history().runs();
        if (!runs.isEmpty() && runs.last().ending == u"interrupted" && !dismissedOffers().contains(runs.last().id)
            && !runs.last().unfinished().isEmpty())
            _interrupted = runs.last();
    }
    showOffer();
}

QWidget *MinerPageHistory::banner() const
{
    return _banner;
}

UpdateHistory MinerPageHistory::history() const
{
    if (const UpdateHistoryRecorder *recorder = recorderOf(_manager))
        return recorder->history();
    return UpdateHistory();
}

// The address is captured by value because the action fires after this call has returned. The
// history is fetched at that moment, so it is not a copy from when the menu was built.
void MinerPageHistory::addMenuEntries(QMenu *menu, const QString &address)
{
    QAction *show = menu->addAction(_context.localizations().text(QStringLiteral("minerHistory")));
    show->setObjectName(QStringLiteral("minerHistoryAction"));
    connect(show, &QAction::triggered, this,
        [this, address] { MinerHistoryView::open(_page->window(), _context, history(), address); });
}

// The recorder takes the channel first and the password fourth, unlike this method. Both are
// strings, so swapping them would still compile.
void MinerPageHistory::prepareRun(MinerManager *manager, const QString &password, const QString &channel,
    qint64 maxParallel, const VerifyOptions &verify, const std::optional<RolloutOptions> &plan)
{
    if (UpdateHistoryRecorder *recorder = recorderOf(manager)) {
        recorder->prepareRun(channel, maxParallel, verify.enabled, password, plan);
    }
}

// The count is taken afresh on every call, since miners keep arriving during a scan. With no run
// kept, the banner gets an empty optional and 0.
void MinerPageHistory::showOffer()
{
    int held = 0;
    if (_interrupted && _manager) {
        QSet<QString> unfinished;
        for (const HistoryMiner &miner : _interrupted->unfinished())
            unfinished.insert(miner.address);
        for (const Miner *miner : _manager->miners())
            held += unfinished.contains(miner->name()) ? 1 : 0;
    }
    _banner->setRun(_interrupted, held);
}

// Unfinished miners that are not in the manager's list are passed over, so fewer may be selected
// than the run left unfinished.
void MinerPageHistory::selectUnfinished()
{
    if (!_interrupted || !_manager)
        return;
    QSet<QString> unfinished;
    for (const HistoryMiner &miner : _interrupted->unfinished())
        unfinished.insert(miner.address);
    QList<Miner *> found;
    for (Miner *miner : _manager->miners()) {
        if (unfinished.contains(miner->name()))
            found.append(miner);
    }
    // The selection becomes those machines, and only them.
    _manager->deselectAll();
    _manager->selectMiners(found);
}
