/*
 * Shows the update runs of one miner as a flat table, or a short message when there is nothing to
 * list. The view keeps its own list of runs and rebuilds each row from it whenever the runs, the
 * language or the theme change, because translated words and colours are stored in the row items.
 * Outcomes stay in their raw stored words for every decision and are translated only for display.
 * The static opener builds the dialog, fills the view once and ties both to the context's change
 * signals.
 */
#include "ui/miner/miner_history_view.h"

#include "ui/common/app_context.h"
#include "ui/common/overlay_dialog.h"

#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{

// The values are column indexes, so their order must match the header labels set in retranslate();
// ColumnCount stays last to count them.
enum Column { Started, Channel, Stage, Version, Outcome, ColumnCount };

// The history's outcome words and the catalogue keys that name them.
const std::pair<const char *, const char *> outcomeKeys[] = {
    { "updated", "historyOutcomeUpdated" },
    { "uploaded", "historyOutcomeUploaded" },
    { "failed", "historyOutcomeFailed" },
    { "no update", "historyOutcomeNoUpdate" },
    { "unchanged", "historyOutcomeUnchanged" },
    { "unreachable", "historyOutcomeUnreachable" },
    { "cancelled", "historyOutcomeCancelled" },
    { "not started", "historyOutcomeNotStarted" },
    { "not verified", "historyOutcomeNotVerified" },
    { "could not check", "historyOutcomeCouldNotCheck" },
    { "skipped", "historyOutcomeSkipped" },
    { "waiting", "historyOutcomeWaiting" },
    { "running", "historyOutcomeRunning" },
};

// Expects the raw outcome word, not its translation. "not started" is absent here, and fill() adds
// it where it picks the colour.
bool isFailure(const QString &outcome)
{
    return outcome == u"failed" || outcome == u"unchanged" || outcome == u"unreachable"
        || outcome == u"could not check";
}

} // namespace

// Both child widgets must exist before the closing retranslate(), which writes to them and runs
// fill(). With no runs yet, that leaves the message showing and the table hidden.
MinerHistoryView::MinerHistoryView(AppContext &context, QWidget *parent)
    : QWidget(parent)
    , _context(context)
{
    setObjectName(QStringLiteral("minerHistoryView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 0);
    _tree = new QTreeWidget(this);
    _tree->setObjectName(QStringLiteral("minerHistoryTree"));
    _tree->setColumnCount(ColumnCount);
    _tree->setRootIsDecorated(false);
    _tree->setUniformRowHeights(true);
    _tree->setSelectionMode(QAbstractItemView::SingleSelection);
    _tree->header()->setStretchLastSection(true);
    // Fits the dialog's card; wider columns scroll.
    _tree->setMinimumSize(480, 220);
    _empty = new QLabel(this);
    _empty->setObjectName(QStringLiteral("minerHistoryEmpty"));
    _empty->setTextFormat(Qt::PlainText);
    layout->addWidget(_tree, 1);
    layout->addWidget(_empty);
    retranslate();
}

void MinerHistoryView::setRuns(const QList<HistoryRun> &runs)
{
    _runs = runs;
    fill();
}

QString MinerHistoryView::outcomeName(const AppContext &context, const QString &outcome)
{
    // The match is exact and case-sensitive.
    for (const auto &[word, key] : outcomeKeys) {
        if (outcome == QLatin1String(word))
            return context.localizations().text(QString::fromLatin1(key));
    }
    return outcome; // a word of a later version: shown as written
}

void MinerHistoryView::fill()
{
    const AppLocalizations &texts = _context.localizations();
    // Dates follow the language chosen in the application, not the system's locale.
    const QLocale locale(texts.languageCode());
    const bool dark = _context.isDarkMode();
    _tree->clear();
    // Newest first: the last update is what the operator asks about.
    for (auto run = _runs.crbegin(); run != _runs.crend(); ++run) {
        // first() below needs a non-empty list, so a run without miners gets no row.
        if (run->miners.isEmpty())
            continue;
        const HistoryMiner &miner = run->miners.first();
        auto *item = new QTreeWidgetItem(_tree);
        item->setText(Started, locale.toString(run->start.toLocalTime(), QLocale::ShortFormat));
        item->setText(Channel, run->channel);
        QString stage = miner.stage;
        // "batch " is six characters long, so "batch 3" leaves "3" for the translated text's
        // placeholder. Any other stage is shown as stored.
        if (stage == u"pilot")
            stage = texts.text(QStringLiteral("rolloutStagePilot"));
        else if (stage.startsWith(u"batch "))
            stage = texts.text(QStringLiteral("rolloutStageBatch")).arg(stage.mid(6));
        item->setText(Stage, stage);
        const QString before = miner.versionBefore.isEmpty() ? QStringLiteral("?") : miner.versionBefore;
        // Without a recorded version after the run, the target stands in: an empty before and a
        // target of 2.10 read "? → 2.10". The right side therefore does not prove what was
        // installed.
        const QString after = miner.versionAfter.isEmpty() ? miner.targetVersion : miner.versionAfter;
        item->setText(Version, before + QStringLiteral(" \u2192 ") + (after.isEmpty() ? QStringLiteral("?") : after));
        QString outcome = outcomeName(_context, miner.outcome);
        if (!miner.failure.isEmpty())
            outcome += QStringLiteral(": ") + miner.failure;
        item->setText(Outcome, outcome);
        // Text from machines is plain text, in the tooltip as well.
        item->setToolTip(Outcome, outcome.toHtmlEscaped());
        // The colour is chosen from the stored word, since the local text is already translated
        // and may carry the failure. An unfinished run takes red before "updated" is considered.
        if (isFailure(miner.outcome) || miner.isUnfinished() || miner.outcome == u"not started")
            item->setForeground(Outcome, dark ? QColor(0xef, 0x53, 0x50) : QColor(0xc6, 0x28, 0x28));
        else if (miner.outcome == u"updated")
            item->setForeground(Outcome, dark ? QColor(0x81, 0xc7, 0x84) : QColor(0x2e, 0x7d, 0x32));
        for (int column = 0; column < ColumnCount; ++column)
            item->setTextAlignment(column, Qt::AlignLeading | Qt::AlignVCenter);
    }
    // Runs after the rows are in, as widths come from their contents. The last column is left out
    // because it stretches over the remaining space.
    for (int column = 0; column + 1 < ColumnCount; ++column)
        _tree->resizeColumnToContents(column);
    // Counts rows rather than runs, so a history whose runs were all skipped still shows the
    // message.
    _tree->setVisible(_tree->topLevelItemCount() > 0);
    _empty->setVisible(_tree->topLevelItemCount() == 0);
}

void MinerHistoryView::retranslate()
{
    const AppLocalizations &texts = _context.localizations();
    _tree->setHeaderLabels({ texts.text(QStringLiteral("historyStarted")), texts.text(QStringLiteral("historyChannel")),
        texts.text(QStringLiteral("historyStage")), texts.text(QStringLiteral("historyVersion")),
        texts.text(QStringLiteral("historyOutcome")) });
    _empty->setText(texts.text(QStringLiteral("minerHistoryEmpty")));
    fill();
}

// The context is held by reference in both the view and the callback, so it must outlive the
// dialog. The history is read once, here; runs recorded later do not appear in an open dialog.
OverlayDialog *MinerHistoryView::open(
    QWidget *window, AppContext &context, const UpdateHistory &history, const QString &address)
{
    auto *dialog = new OverlayDialog(window, QStringLiteral("minerHistoryDialog"));
    auto *view = new MinerHistoryView(context, dialog);
    view->setRuns(history.runs(address));
    dialog->addContent(view);
    QPushButton *close = dialog->addButton(QString(), QStringLiteral("minerHistoryClose"));
    dialog->setInitialFocus(close);
    // The address is captured by value because the callback outlives this call. The title and the
    // button's label are set nowhere else in this function.
    dialog->setRetranslate([dialog, view, close, &context, address] {
        dialog->setTitle(context.localizations().text(QStringLiteral("minerHistoryTitle")).arg(address));
        close->setText(context.localizations().ok());
        view->retranslate();
    });
    QObject::connect(&context, &AppContext::languageChanged, dialog, &OverlayDialog::retranslate);
    // The outcome colours follow the theme.
    QObject::connect(&context, &AppContext::themeChanged, view, &MinerHistoryView::retranslate);
    dialog->open();
    return dialog;
}
