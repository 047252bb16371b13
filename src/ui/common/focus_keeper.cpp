#include "ui/common/focus_keeper.h"

#include <QVariant>
#include <QWidget>

namespace FocusKeeper
{

namespace
{

    constexpr char parkedProperty[] = "focusKeeperParked";

    void park(QWidget *control)
    {
        QWidget *holder = control->parentWidget();
        if (holder && control->window()->focusWidget() == control) {
            holder->setFocus(Qt::OtherFocusReason);
            control->setProperty(parkedProperty, true);
        }
    }

    void unpark(QWidget *control)
    {
        if (!control->property(parkedProperty).toBool())
            return;
        control->setProperty(parkedProperty, false);
        QWidget *holder = control->parentWidget();
        if (holder && control->window()->focusWidget() == holder && control->isEnabled()
            && control->isVisibleTo(holder))
            control->setFocus(Qt::OtherFocusReason);
    }

} // namespace

void setEnabled(QWidget *control, bool enabled)
{
    if (!enabled && control->isEnabled())
        park(control);
    control->setEnabled(enabled);
    if (enabled)
        unpark(control);
}

void setVisible(QWidget *control, bool visible)
{
    if (!visible && !control->isHidden())
        park(control);
    control->setVisible(visible);
    if (visible)
        unpark(control);
}

} // namespace FocusKeeper
