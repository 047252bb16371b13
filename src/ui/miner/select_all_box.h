#pragma once

#include <QCheckBox>

// The tri-state select-all box. It shows the manager's selection (none, all, some) and a click
// moves it one step along unchecked → checked → indeterminate → unchecked, so a click selects
// every miner when none is selected and clears the selection when all or some are.
class TriStateSelectAllBox final : public QCheckBox
{
    Q_OBJECT

public:
    explicit TriStateSelectAllBox(QWidget *parent = nullptr)
        : QCheckBox(parent)
    {
        setTristate(true);
    }

protected:
    void nextCheckState() override
    {
        switch (checkState()) {
        case Qt::Unchecked:
            setCheckState(Qt::Checked);
            break;
        case Qt::Checked:
            setCheckState(Qt::PartiallyChecked);
            break;
        case Qt::PartiallyChecked:
            setCheckState(Qt::Unchecked);
            break;
        }
    }
};
