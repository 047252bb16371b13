#pragma once

#include <QPointer>
#include <QWidget>

class AppLocalizations;
class MinerManager;
class QHBoxLayout;
class QLabel;
class QPushButton;

// The band between the miner table and the bottom bar that tells how the bulk update stands:
// while one runs, how far it has come; after it, how it ended, with the miners to retry one
// click away. Hidden before the first bulk update of the run.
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

private:
    QPointer<MinerManager> _manager;
    QLabel *_refusal = nullptr;
    QLabel *_summary = nullptr;
    QPushButton *_selectFailed = nullptr;
    QPushButton *_failuresFirst = nullptr;
};
