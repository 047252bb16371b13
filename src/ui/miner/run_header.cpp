#include "ui/miner/run_header.h"

#include "l10n/app_localizations.h"
#include "miner/miner_manager.h"
#include "ui/common/focus_keeper.h"
#include "ui/miner/miner_row_delegate.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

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

void RunHeader::setRefusal(const QString &text, const QString &detail)
{
    _refusal->setText(text);
    _refusal->setToolTip(detail.isEmpty() ? QString() : MinerRowDelegate::plainToolTip(detail));
    _refusal->setVisible(!text.isEmpty());
    if (!text.isEmpty())
        setVisible(true);
}

void RunHeader::refresh(const AppLocalizations &texts, bool updating)
{
    if (!_manager)
        return;
    const auto text = [&texts](const char *key) { return texts.text(QString::fromLatin1(key)); };
    _selectFailed->setText(text("selectFailed"));
    _failuresFirst->setText(text("failuresFirst"));
    const bool refused = !_refusal->isHidden();
    _summary->setVisible(true);
    if (updating) {
        int running = 0;
        for (Miner *miner : _manager->miners()) {
            const UpdateOutcome::Kind kind = _manager->updateOutcome(*miner).kind;
            running += kind >= UpdateOutcome::Kind::Unlocking && kind <= UpdateOutcome::Kind::Uploaded;
        }
        _summary->setText(text(_manager->isCancelling() ? "summaryCancelling" : "summaryRunning").arg(running));
        FocusKeeper::setVisible(_selectFailed, false);
        // Failures show while the run goes on: they can be brought up at once.
        bool anyFailed = false;
        for (Miner *miner : _manager->miners())
            anyFailed = anyFailed || _manager->updateOutcome(*miner).failed();
        FocusKeeper::setVisible(_failuresFirst, anyFailed);
        setVisible(true);
        return;
    }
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
    add(summary.failed, "summaryFailed");
    add(summary.noUpdate, "summaryNoUpdate");
    add(summary.unchanged, "summaryUnchanged");
    add(summary.unreachable, "summaryUnreachable");
    add(summary.notVerified, "summaryNotVerified");
    add(summary.cancelled, "summaryCancelled");
    if (parts.isEmpty())
        parts << text("summaryUpdated").arg(0);
    _summary->setText(parts.join(text("listSeparator")));
    FocusKeeper::setVisible(_selectFailed, summary.failed + summary.unchanged + summary.unreachable > 0);
    FocusKeeper::setVisible(_failuresFirst, _selectFailed->isVisibleTo(this));
    setVisible(true);
}
