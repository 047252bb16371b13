#include "ui/miner/select_all_box.h"

TriStateSelectAllBox::TriStateSelectAllBox(QWidget *parent)
    : ReadableCheckBox(parent)
{
    setTristate(true);
}

void TriStateSelectAllBox::nextCheckState()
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
