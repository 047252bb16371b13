#pragma once

#include "miner/rollout_plan.h"

#include <QWidget>

#include <optional>

class AppContext;
class MinerManager;
class QButtonGroup;
class QComboBox;
class QLabel;
class QRadioButton;
class QSpinBox;

// The plan of a bulk update, chosen in its confirmation: "All at once" (the bulk update as it
// always ran) or a staged rollout with its pilot, its batches and the failures that stop it.
class RolloutPlanChooser final : public QWidget
{
    Q_OBJECT

public:
    explicit RolloutPlanChooser(AppContext &context, QWidget *parent = nullptr);

    // The machines of the selection and how many kinds they are (the pilot's size).
    void setSelection(int machines, int kinds);
    // setSelection() from the manager's selection: its kinds are model, platform and
    // installation type as the miners described themselves.
    void setSelection(const MinerManager &manager);
    // Shows `plan` (none: all at once).
    void setPlan(const std::optional<RolloutOptions> &plan);
    // None for "All at once".
    std::optional<RolloutOptions> plan() const;
    void retranslate();

Q_SIGNALS:
    void planChanged();

private:
    void showChoice();

    AppContext &_context;
    int _machines = 0;
    int _kinds = 0;
    QRadioButton *_allAtOnce = nullptr;
    QRadioButton *_staged = nullptr;
    QWidget *_details = nullptr;
    QLabel *_pilotLabel = nullptr;
    QComboBox *_pilot = nullptr;
    QSpinBox *_pilotCount = nullptr;
    QLabel *_batchLabel = nullptr;
    QSpinBox *_batch = nullptr;
    QLabel *_failuresLabel = nullptr;
    QSpinBox *_failures = nullptr;
    QComboBox *_failureUnit = nullptr;
    QLabel *_note = nullptr;
};
