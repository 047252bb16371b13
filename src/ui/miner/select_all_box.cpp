#include "ui/miner/select_all_box.h"

#include "ui/common/app_style.h"
#include "ui/common/check_indicator.h"

#include <QStyleOptionButton>
#include <QStylePainter>

TriStateSelectAllBox::TriStateSelectAllBox(QWidget *parent)
    : QCheckBox(parent)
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

void TriStateSelectAllBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRect indicator = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    // What the box stands on: the bar it sits in.
    const QWidget *under = parentWidget() ? parentWidget() : this;
    const QColor background = under->palette().color(under->backgroundRole());
    CheckIndicator::paint(painter, indicator, checkState(),
        CheckIndicator::look(
            background, palette().color(QPalette::Highlight), palette().color(QPalette::WindowText), isEnabled()));
    QStyleOptionButton label = option;
    label.rect = style()->subElementRect(QStyle::SE_CheckBoxContents, &option, this);
    painter.drawControl(QStyle::CE_CheckBoxLabel, label);
    if (option.state.testFlag(QStyle::State_HasFocus) && option.state.testFlag(QStyle::State_KeyboardFocusChange))
        AppStyle::paintFocusRing(painter, rect(), palette(), background);
}
