#pragma once

#include <QPointer>
#include <QWidget>

class AppContext;
class MinerManager;
class QLabel;
class QPushButton;
class RolloutPlan;

// A staged rollout at a glance, above the table: its stage ("Stage 2 of 5: batch 1"), its
// counts with the failures first, why it stopped, and its controls: Pause, Resume and Stop
// while it runs, "Retry failed" once it has ended with failures. Hidden when there is no
// rollout to show.
class RolloutProgressBar final : public QWidget
{
    Q_OBJECT

public:
    explicit RolloutProgressBar(AppContext &context, QWidget *parent = nullptr);

    // The rollout to show (nullptr: none, the bar hides); `running`: its bulk update has not
    // ended. The plan is read now, not kept: the page calls again on every change (and after
    // a change of language).
    void show(const RolloutPlan *plan, bool running);
    // Shows the manager's rollout from now on, at every change of it and of its bulk update,
    // and hands Pause, Resume and Stop to it.
    void follow(MinerManager &manager);
    // show() of the followed manager's rollout (nothing when none is followed).
    void refresh();
    QString text() const;
    // True when the text tells of a stop (drawn in the error colour).
    bool showsStop() const { return _stopped; }
    // The buttons' texts; the line follows at the next show().
    void retranslate();
    void restyle();

Q_SIGNALS:
    void pauseClicked();
    void resumeClicked();
    void stopClicked();
    void retryFailedClicked();

private:
    AppContext &_context;
    QLabel *_text = nullptr;
    QPushButton *_pause = nullptr;
    QPushButton *_resume = nullptr;
    QPushButton *_stop = nullptr;
    QPushButton *_retry = nullptr;
    bool _stopped = false;
    QPointer<MinerManager> _manager;
};
