#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class AppContext;
class QCheckBox;
class Miner;
class MinerManager;
class OverlayDialog;
class QPushButton;
class QWidget;

// What the user answered to the confirmation, beyond "yes": the page carries it out.
struct UpdateChoice {
    // Update only the selected miners on rows shown; those the filter hides are deselected.
    bool onlyShown = false;
    // Leave out the selected miners already running the version their channel offers (they
    // are deselected). Meaningful only when `upToDateOffered`: the question was asked.
    bool leaveOutUpToDate = false;
    bool upToDateOffered = false;
};

// The question asked before a bulk update: how many miners, which channel, which versions
// they get, how many have nothing to get, how many already run what they would get (then with
// the choice to leave them out), how many have no readable update list and how many the filter
// hides (then with the choice to update only those shown). Only its update buttons start the
// update; Cancel is focused first, so a stray Enter or Space answers no.
//
// The object lives as long as its dialog (it is the dialog's child) and reports a yes once
// through `accepted`. More can be put on the card through dialog()->addContent.
class UpdateConfirmation final : public QObject
{
    Q_OBJECT

public:
    // What the dialog counts in the selection.
    struct Counts {
        qsizetype selected = 0;
        qsizetype hidden = 0; // selected, on no row shown
        QStringList versions; // the versions to install, first come first
        QList<int> perVersion; // how many miners get each of them
        int without = 0; // selected miners the channel offers nothing, their list read
        int unreadable = 0; // selected miners whose update list could not be read
        int upToDate = 0; // selected miners already on the version the channel offers
        int upToDateShown = 0; // of those, on rows shown
    };
    static Counts count(const MinerManager &manager, const QString &channel, const QList<Miner *> &shown);

    // Opens the dialog over `window` for the manager's selection now; `shown`: the miners on
    // the rows shown; `leaveOutUpToDate`: the choice offered first (the one made last time).
    static UpdateConfirmation *open(QWidget *window, AppContext &context, MinerManager &manager, QString channel,
        QList<Miner *> shown, bool leaveOutUpToDate);
    // The selected miners that run the version `channel` offers them.
    static QList<Miner *> upToDateSelection(const MinerManager &manager, const QString &channel);

    OverlayDialog *dialog() const { return _dialog; }
    // The message under the title: channel, versions to install with their counts, the number
    // without an update in the channel and the number hidden by the filter.
    static QString message(const AppContext &context, const Counts &counts, const QString &channel);

Q_SIGNALS:
    void accepted(const UpdateChoice &choice);

private:
    UpdateConfirmation(OverlayDialog *dialog, AppContext &context, MinerManager &manager, QString channel,
        QList<Miner *> shown, bool leaveOutUpToDate);
    void retranslate();
    // The title and the buttons' counts, which follow the leave-out choice.
    void showCounts();

    OverlayDialog *_dialog;
    AppContext &_context;
    QPointer<MinerManager> _manager;
    QString _channel;
    QList<Miner *> _shown;
    QPushButton *_ok = nullptr;
    QPushButton *_onlyShown = nullptr;
    QPushButton *_cancel = nullptr;
    QCheckBox *_leaveOut = nullptr;
    Counts _counts;
};
