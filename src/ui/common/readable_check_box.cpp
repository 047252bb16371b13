#include "ui/common/readable_check_box.h"

#include "ui/common/app_style.h"
#include "ui/common/check_indicator.h"

#include <QStyleOptionButton>
#include <QStylePainter>

ReadableCheckBox::ReadableCheckBox(QWidget *parent)
    : QCheckBox(parent)
{
}

void ReadableCheckBox::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRect indicator = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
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
