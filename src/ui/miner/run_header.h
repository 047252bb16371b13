#pragma once

#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <array>

class AppLocalizations;
class MinerManager;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;

// The band between the miner table and the bottom bar that tells how the bulk update stands:
// while one runs, how far it has come; after it, how it ended, with the miners to retry one
// click away. Hidden before the first bulk update of the run. During a run a bar shows how many
// of its miners are done, and one button per phase how many stand in it (queued, running,
// rebooting, updated, failed); a click on one shows only those rows. The end's summary
// counts the failures by their cause.
class RunHeader final : public QWidget
{
    Q_OBJECT

public:
    explicit RunHeader(MinerManager &manager, QWidget *parent = nullptr);

    // Shows the manager's state now; `updating`: a bulk update runs (from this page or another).
    void refresh(const AppLocalizations &texts, bool updating);
    // The summary line as shown; empty while the header is hidden.
    QString summaryText() const;
    // Why the last bulk update was refused before it touched a miner (empty: it was not), on a
    // line of its own above the summary until a run starts or ends. `detail`: its tooltip.
    void setRefusal(const QString &text, const QString &detail = QString());
    QString refusalText() const;

Q_SIGNALS:
    void selectFailedRequested();
    // The rows that failed to the top of the list.
    void failuresFirstRequested();
    // Only the rows in `state` (a MinerFilterModel::State) shown.
    void phaseFilterRequested(int state);

private:
    struct Counts;
    // The miners of the last run as their outcomes stand now.
    Counts count() const;
    void showPhases(const AppLocalizations &texts, const Counts &counts);

    QPointer<MinerManager> _manager;
    QWidget *_phases = nullptr;
    QProgressBar *_progress = nullptr;
    QLabel *_progressText = nullptr; // beside the bar: drawn on it, it splits over the chunk
    std::array<QPushButton *, 5> _phaseButtons {};
    QLabel *_refusal = nullptr;
    QLabel *_summary = nullptr;
    QPushButton *_selectFailed = nullptr;
    QPushButton *_failuresFirst = nullptr;
};
