/*
 * Shows one line about a staged rollout, with the buttons that steer it. Data flows one way:
 * show() reads a plan and rewrites text, colour and buttons from it, keeping only whether it
 * stopped. Clicks leave as signals. After follow() the manager's signals run refresh(), which
 * hands its current rollout to show(), and the pause, resume and stop clicks go back to the
 * manager; the retry click is left to whoever owns the bar.
 */
#include "ui/miner/rollout_progress_bar.h"

#include "miner/miner_manager.h"
#include "miner/rollout_plan.h"
#include "ui/common/app_context.h"
#include "ui/common/focus_keeper.h"
#include "ui/common/material_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace
{

constexpr int iconSize = 18;

} // namespace

RolloutProgressBar::RolloutProgressBar(AppContext &context, QWidget *parent)
    : QWidget(parent)
    , _context(context)
{
    setObjectName(QStringLiteral("rolloutProgressBar"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 4, 12, 4);
    _text = new QLabel(this);
    _text->setObjectName(QStringLiteral("rolloutProgressText"));
    _text->setTextFormat(Qt::PlainText);
    _text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _text->setWordWrap(true);
    layout->addWidget(_text, 1);
    // The list holds the addresses of the member pointers, so the loop fills the members
    // themselves; its order is the order on the bar. The buttons start hidden, since show()
    // decides which ones fit.
    for (auto [button, name] :
        { std::pair { &_pause, "pauseRolloutButton" }, std::pair { &_resume, "resumeRolloutButton" },
            std::pair { &_stop, "stopRolloutButton" }, std::pair { &_retry, "retryFailedButton" } }) {
        *button = new QPushButton(this);
        (*button)->setObjectName(QString::fromLatin1(name));
        (*button)->setIconSize(QSize(iconSize, iconSize));
        (*button)->setVisible(false);
        layout->addWidget(*button);
    }
    connect(_pause, &QPushButton::clicked, this, &RolloutProgressBar::pauseClicked);
    connect(_resume, &QPushButton::clicked, this, &RolloutProgressBar::resumeClicked);
    connect(_stop, &QPushButton::clicked, this, &RolloutProgressBar::stopClicked);
    connect(_retry, &QPushButton::clicked, this, &RolloutProgressBar::retryFailedClicked);
    retranslate();
    restyle();
    setVisible(false);
}

void RolloutProgressBar::show(const RolloutPlan *plan, bool running)
{
    if (!plan) {
        setVisible(false);
        return;
    }
    const AppLocalizations &texts = _context.localizations();
    const auto text = [&texts](const char *key) { return texts.text(QString::fromLatin1(key)); };
    const RolloutPlan::State state = plan->state();
    const RolloutPlan::Counts counts = plan->counts();

    // What it is doing, or why it stopped.
    QString head;
    // Set before the restyle() at the end, which picks the text colour by it.
    _stopped = state == RolloutPlan::State::Stopped;
    if (_stopped) {
        if (plan->stopCause() == RolloutPlan::StopCause::Operator)
            head = text("rolloutStoppedOperator");
        else if (plan->stoppedInPilot())
            head = text("rolloutStoppedPilot");
        else
            head = text("rolloutStoppedFailures").arg(plan->failureLimit());
    } else if (state == RolloutPlan::State::Done && !running) {
        // A plan that is done while its bulk update still runs goes on showing its stage.
        head = text("rolloutFinished");
    } else {
        // Holds the index to the last stage: a current stage of 5 with 5 stages becomes 4, shown
        // as 5 of 5.
        const int stage = std::min(plan->currentStage(), plan->stageCount() - 1);
        // Batches are numbered from 1, not counting the pilot. With a pilot at stage 0, stage 1 is
        // batch 1 + 0 = 1; with none, stage 0 is batch 0 + 1 = 1.
        const QString name = plan->isPilot(stage) ? text("rolloutStagePilot")
                                                  : text("rolloutStageBatch").arg(stage + (plan->hasPilot() ? 0 : 1));
        head = text("rolloutStageLine").arg(stage + 1).arg(plan->stageCount()).arg(name);
        if (state == RolloutPlan::State::Paused)
            head = text("rolloutPaused") + QStringLiteral(" \u2014 ") + head;
    }

    // The counts, failures first; empty counts are left out.
    QStringList parts;
    const auto add = [&](int count, const char *key) {
        if (count > 0)
            parts << text(key).arg(count);
    };
    add(counts.failed, "summaryFailed");
    add(counts.succeeded, "rolloutCountVerified");
    add(counts.running, "rolloutCountRunning");
    add(counts.waiting, "rolloutCountWaiting");
    add(counts.notStarted, "rolloutCountNotStarted");
    _text->setText(parts.isEmpty() ? head : head + QStringLiteral(" \u2014 ") + parts.join(text("listSeparator")));

    // A paused rollout still counts as going, so it can be stopped. Once the bulk update has ended
    // these three buttons go, and failures bring up the retry button instead.
    const bool going = running && (state == RolloutPlan::State::Running || state == RolloutPlan::State::Paused);
    FocusKeeper::setVisible(_pause, going && state == RolloutPlan::State::Running);
    FocusKeeper::setVisible(_resume, going && state == RolloutPlan::State::Paused);
    FocusKeeper::setVisible(_stop, going);
    FocusKeeper::setVisible(_retry, !running && counts.failed > 0);
    restyle();
    setVisible(true);
}

void RolloutProgressBar::follow(MinerManager &manager)
{
    // Each call adds connections and removes none, so call it once per bar.
    _manager = &manager;
    for (const auto signal : { &MinerManager::rolloutChanged, &MinerManager::updateStarted })
        connect(&manager, signal, this, &RolloutProgressBar::refresh);
    connect(&manager, &MinerManager::updateFinished, this, &RolloutProgressBar::refresh);
    connect(this, &RolloutProgressBar::pauseClicked, &manager, &MinerManager::pauseRollout);
    connect(this, &RolloutProgressBar::resumeClicked, &manager, &MinerManager::resumeRollout);
    connect(this, &RolloutProgressBar::stopClicked, &manager, &MinerManager::stopRollout);
    refresh();
}

void RolloutProgressBar::refresh()
{
    // The pointer turns null when the manager is destroyed, and the bar then stays as it is.
    if (_manager)
        show(_manager->rollout(), _manager->isUpdating());
}

QString RolloutProgressBar::text() const
{
    // isHidden() tells whether the bar itself was hidden, so the text is also returned while the
    // page around it is off screen.
    return isHidden() ? QString() : _text->text();
}

void RolloutProgressBar::retranslate()
{
    const AppLocalizations &texts = _context.localizations();
    _pause->setText(texts.text(QStringLiteral("pauseRollout")));
    _resume->setText(texts.text(QStringLiteral("resumeRollout")));
    _stop->setText(texts.text(QStringLiteral("stopRollout")));
    _retry->setText(texts.text(QStringLiteral("retryFailed")));
}

void RolloutProgressBar::restyle()
{
    const bool dark = _context.isDarkMode();
    // The normal colour is taken from the bar, as the label's own palette may still hold the red
    // of a stop. The this-> is needed because the local variable hides the method of the same
    // name.
    QPalette palette = _text->palette();
    palette.setColor(QPalette::WindowText,
        _stopped ? (dark ? QColor(0xef, 0x53, 0x50) : QColor(0xc6, 0x28, 0x28))
                 : this->palette().color(QPalette::WindowText));
    _text->setPalette(palette);
    const QColor color = this->palette().color(QPalette::ButtonText);
    _pause->setIcon(MaterialIcons::icon(QStringLiteral("pause"), color, iconSize));
    _resume->setIcon(MaterialIcons::icon(QStringLiteral("play_arrow"), color, iconSize));
    _stop->setIcon(MaterialIcons::icon(QStringLiteral("stop"), color, iconSize));
    _retry->setIcon(MaterialIcons::icon(QStringLiteral("replay"), color, iconSize));
}
