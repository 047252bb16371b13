#pragma once

#include "miner/update_history.h"

#include <QWidget>

#include <optional>

class AppContext;
class QLabel;
class QPushButton;

// Shown when the last bulk update on record ended with its process (the window was closed or
// killed in the middle of it): offers to select the machines that run did not finish.
class InterruptedRunBanner final : public QWidget
{
    Q_OBJECT

public:
    explicit InterruptedRunBanner(AppContext &context, QWidget *parent = nullptr);

    // The interrupted run to offer (none: hidden). `held`: how many of its unfinished miners
    // the manager holds now (they can be selected only once a scan has found them).
    void setRun(const std::optional<HistoryRun> &run, int held);
    QString text() const;
    void retranslate();

Q_SIGNALS:
    void selectClicked();
    void dismissClicked();

private:
    AppContext &_context;
    std::optional<HistoryRun> _run;
    int _held = 0;
    QLabel *_text = nullptr;
    QPushButton *_select = nullptr;
    QPushButton *_dismiss = nullptr;
};
