#include "ui/common/leading_label.h"

#include <QEvent>

LeadingLabel::LeadingLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    align();
}

void LeadingLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::LayoutDirectionChange)
        align();
}

void LeadingLabel::align()
{
    const Qt::Alignment side = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    setAlignment(Qt::AlignAbsolute | side | Qt::AlignVCenter);
}
