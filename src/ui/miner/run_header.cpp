/*
 * Tells how the last bulk update stands, from the manager's outcomes at the moment of the call.
 * refresh() is the centre: it tallies the run's miners with count(), then either shows the live
 * phases through showPhases() or builds the summary of the ended run. The manager's signals only
 * clear the refusal here, so the owner has to call refresh() when the state changes. Phases,
 * buttons and text keys share one index, from 0 for queued to 4 for failed, and must change
 * together.
 */
#include "ui/miner/run_header.h"

#include "l10n/app_localizations.h"
#include "miner/miner_manager.h"
#include "ui/common/contrast.h"
#include "ui/common/focus_keeper.h"
#include "ui/miner/miner_filter_model.h"
#include "ui/miner/miner_row_delegate.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{

// The phases a run's miners are counted in, in the order they pass through them.
constexpr std::array<MinerFilterModel::State, 5> phases { MinerFilterModel::State::Queued,
    MinerFilterModel::State::Running, MinerFilterModel::State::Rebooting, MinerFilterModel::State::Updated,
    MinerFilterModel::State::UpdateFailed };

} // namespace

// Made anew by count() at each refresh(). The ended miners are part of the total; the phases
// follow the order of the array above; the causes hold an entry just for those that occurred, and
// a missing one reads as 0.
struct RunHeader::Counts {
    int total = 0;
    int ended = 0;
    std::array<int, 5> phases {};
    QMap<UpdateFailureCause, int> causes; // of the failed ones
};

RunHeader::RunHeader(MinerManager &manager, QWidget *parent)
    : QWidget(parent)
    , _manager(&manager)
{
    setObjectName(QStringLiteral("updateSummaryBar"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 4, 12, 0);
    column->setSpacing(2);
    _refusal = new QLabel(this);
    _refusal->setObjectName(QStringLiteral("updateRefusal"));
    _refusal->setTextFormat(Qt::PlainText);
    _refusal->setWordWrap(true);
    _refusal->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _refusal->hide();
    column->addWidget(_refusal);
    auto *layout = new QHBoxLayout;
    column->addLayout(layout);
    _summary = new QLabel(this);
    _summary->setObjectName(QStringLiteral("updateSummary"));
    _summary->setTextFormat(Qt::PlainText);
    _summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _selectFailed = new QPushButton(this);
    _selectFailed->setObjectName(QStringLiteral("selectFailedButton"));
    _failuresFirst = new QPushButton(this);
    _failuresFirst->setObjectName(QStringLiteral("failuresFirstButton"));
    layout->addWidget(_summary, 1);
    layout->addWidget(_failuresFirst);
    layout->addWidget(_selectFailed);

    _phases = new QWidget(this);
    auto *phaseRow = new QHBoxLayout(_phases);
    phaseRow->setContentsMargins(0, 0, 0, 0);
    _progress = new QProgressBar(_phases);
    _progress->setObjectName(QStringLiteral("runProgress"));
    _progress->setFixedWidth(160);
    _progress->setTextVisible(false);
    phaseRow->addWidget(_progress);
    _progressText = new QLabel(_phases);
    _progressText->setObjectName(QStringLiteral("runProgressText"));
    _progressText->setTextFormat(Qt::PlainText);
    phaseRow->addWidget(_progressText);
    const std::array<const char *, 5> names { "phaseQueued", "phaseRunning", "phaseRebooting", "phaseUpdated",
        "phaseFailed" };
    for (size_t i = 0; i < phases.size(); ++i) {
        auto *button = new QPushButton(_phases);
        button->setObjectName(QString::fromLatin1(names[i]));
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        phaseRow->addWidget(button);
        _phaseButtons[i] = button;
        connect(button, &QPushButton::clicked, this, [this, i] { Q_EMIT phaseFilterRequested(int(phases[i])); });
    }
    phaseRow->addStretch(1);
    _phases->hide();
    column->addWidget(_phases);
    setVisible(false);
    connect(_selectFailed, &QPushButton::clicked, this, &RunHeader::selectFailedRequested);
    connect(_failuresFirst, &QPushButton::clicked, this, &RunHeader::failuresFirstRequested);
    // A refusal speaks of the moment it was made: a run that starts or ends replaces it.
    connect(&manager, &MinerManager::updateStarted, this, [this] { setRefusal(QString()); });
    connect(&manager, &MinerManager::updateFinished, this, [this] { setRefusal(QString()); });
}

QString RunHeader::summaryText() const
{
    return isHidden() || _summary->isHidden() ? QString() : _summary->text();
}

QString RunHeader::refusalText() const
{
    return _refusal->isHidden() ? QString() : _refusal->text();
}

// An empty text hides the line but leaves the header as it is; that is for refresh() to decide. A
// text shows the header even before a first bulk update.
void RunHeader::setRefusal(const QString &text, const QString &detail)
{
    _refusal->setText(text);
    _refusal->setToolTip(detail.isEmpty() ? QString() : MinerRowDelegate::plainToolTip(detail));
    _refusal->setVisible(!text.isEmpty());
    if (!text.isEmpty())
        setVisible(true);
}

RunHeader::Counts RunHeader::count() const
{
    Counts counts;
    // The run's own miners only: others may hold an earlier run's outcome.
    for (const Miner *miner : _manager->lastRun()) {
        const UpdateOutcome outcome = _manager->updateOutcome(*miner);
        if (outcome.kind == UpdateOutcome::Kind::None)
            continue;
        // Five miners with outcomes, two of them in progress, give a total of 5 and 3 ended.
        // Miners with no outcome were skipped above and are in neither number.
        ++counts.total;
        counts.ended += outcome.inProgress() ? 0 : 1;
        for (size_t i = 0; i < phases.size(); ++i)
            counts.phases[i] += MinerFilterModel::inPhase(phases[i], int(outcome.kind)) ? 1 : 0;
        // The causes can include miners that never restarted or came back on the old version;
        // refresh() sets those two against the unchanged number, apart from the failures.
        if (outcome.failed())
            ++counts.causes[failureCause(outcome)];
    }
    return counts;
}

void RunHeader::showPhases(const AppLocalizations &texts, const Counts &counts)
{
    const auto text = [&texts](const char *key) { return texts.text(QString::fromLatin1(key)); };
    // With a range of 0 to 0 a QProgressBar shows a busy indicator; a maximum of at least 1 keeps
    // it an empty bar when nothing is counted.
    _progress->setRange(0, std::max(1, counts.total));
    _progress->setValue(counts.ended);
    _progressText->setText(text("runProgress").arg(counts.ended).arg(counts.total));
    const std::array<const char *, 5> keys { "phaseQueued", "phaseRunning", "phaseRebooting", "summaryUpdated",
        "summaryFailed" };
    for (size_t i = 0; i < phases.size(); ++i) {
        _phaseButtons[i]->setText(text(keys[i]).arg(counts.phases[i]));
        FocusKeeper::setVisible(_phaseButtons[i], counts.phases[i] > 0);
    }
    // Failures stand out, in the rows' failure red made readable on the bar.
    QPalette palette = _phaseButtons[4]->palette();
    // Lightness runs from 0 to 255, so under 128 the bar counts as dark and the red is chosen for
    // that. Index 4 is the failed phase.
    const QColor window = palette.color(QPalette::Window);
    palette.setColor(QPalette::ButtonText,
        Contrast::readable(MinerRowDelegate::failureColor(window.lightness() < 128), window, Contrast::text));
    _phaseButtons[4]->setPalette(palette);
}

void RunHeader::refresh(const AppLocalizations &texts, bool updating)
{
    if (!_manager)
        return;
    const auto text = [&texts](const char *key) { return texts.text(QString::fromLatin1(key)); };
    _selectFailed->setText(text("selectFailed"));
    _failuresFirst->setText(text("failuresFirst"));
    // Needed for the case below in which there is no summary: a refusal alone then keeps the
    // header open.
    const bool refused = !_refusal->isHidden();
    _summary->setVisible(true);
    const Counts counts = count();
    if (updating) {
        // Every miner of the run that holds a slot, watched ones included.
        const int running = counts.phases[1] + counts.phases[2];
        // Indexes 1 and 2 are running and rebooting: 4 and 2 make 6.
        _summary->setText(text(_manager->isCancelling() ? "summaryCancelling" : "summaryRunning").arg(running));
        showPhases(texts, counts);
        FocusKeeper::setVisible(_phases, true);
        FocusKeeper::setVisible(_selectFailed, false);
        // Failures show while the run goes on: they can be brought up at once.
        bool anyFailed = false;
        // Looks at all miners of the manager, not just this run's, so a failure left from an
        // earlier run offers the button too.
        for (Miner *miner : _manager->miners())
            anyFailed = anyFailed || _manager->updateOutcome(*miner).failed();
        FocusKeeper::setVisible(_failuresFirst, anyFailed);
        setVisible(true);
        return;
    }
    FocusKeeper::setVisible(_phases, false);
    const UpdateSummary summary = _manager->lastUpdateSummary();
    if (!summary.any) {
        _summary->setVisible(false);
        FocusKeeper::setVisible(_selectFailed, false);
        FocusKeeper::setVisible(_failuresFirst, false);
        setVisible(refused);
        return;
    }
    QStringList parts;
    const auto add = [&](int count, const char *key) {
        if (count > 0)
            parts << text(key).arg(count);
    };
    add(summary.updated, "summaryUpdated");
    // The failures by cause, when the outcomes counted here are those of that run (a page made
    // after the run cannot tell an earlier run's failure from its own: then by their number).
    const auto cause = [&counts](UpdateFailureCause c) { return counts.causes.value(c); };
    // The six causes that make up the summary's failed number. Never restarted and back on the old
    // version are left out, as they belong to its unchanged number.
    const int byCause = cause(UpdateFailureCause::WrongPassword) + cause(UpdateFailureCause::FileRefused)
        + cause(UpdateFailureCause::UnexpectedAnswer) + cause(UpdateFailureCause::ConnectionLost)
        + cause(UpdateFailureCause::CouldNotCheck) + cause(UpdateFailureCause::Other);
    // With 3 failed, 2 wrong passwords and 1 lost connection add up to 3 and are named apart. If
    // the outcomes give only 2, the parts would contradict the total, so the plain 3 is shown.
    if (byCause == summary.failed) {
        add(cause(UpdateFailureCause::WrongPassword), "summaryWrongPassword");
        add(cause(UpdateFailureCause::FileRefused), "summaryFileRefused");
        add(cause(UpdateFailureCause::UnexpectedAnswer), "summaryUnexpectedAnswer");
        add(cause(UpdateFailureCause::ConnectionLost), "summaryConnectionLost");
        add(cause(UpdateFailureCause::CouldNotCheck), "summaryCouldNotCheck");
        add(cause(UpdateFailureCause::Other), "summaryFailed");
    } else {
        add(summary.failed, "summaryFailed");
    }
    add(summary.noUpdate, "summaryNoUpdate");
    // Back on the old version after a restart, or never seen restarting at all.
    const int neverRestarted = cause(UpdateFailureCause::NeverRestarted);
    // The same check for the unchanged: of 5, 2 that never restarted and 3 back on the old version
    // are split. A sum of 4, or none that never restarted, leaves the single number.
    if (neverRestarted > 0 && neverRestarted + cause(UpdateFailureCause::BackOnOldVersion) == summary.unchanged) {
        add(cause(UpdateFailureCause::BackOnOldVersion), "summaryUnchanged");
        add(neverRestarted, "summaryNeverRestarted");
    } else {
        add(summary.unchanged, "summaryUnchanged");
    }
    add(summary.unreachable, "summaryUnreachable");
    add(summary.notVerified, "summaryNotVerified");
    add(summary.cancelled, "summaryCancelled");
    // A run with nothing to count still gets a line, saying 0 updated.
    if (parts.isEmpty())
        parts << text("summaryUpdated").arg(0);
    _summary->setText(parts.join(text("listSeparator")));
    // Miners counted as notVerified, cancelled or noUpdate do not bring up the button.
    FocusKeeper::setVisible(_selectFailed, summary.failed + summary.unchanged + summary.unreachable > 0);
    // isVisibleTo() asks whether the button would show along with the header; isVisible() would be
    // false while the header or its page is off screen. This has to follow the line before, which
    // settles that button's state.
    FocusKeeper::setVisible(_failuresFirst, _selectFailed->isVisibleTo(this));
    setVisible(true);
}
