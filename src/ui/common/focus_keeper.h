#pragma once

class QWidget;

// Enabling and disabling a control without moving the keyboard focus to another one.
//
// When a focused widget is disabled, Qt hands the focus to the next control in the tab chain:
// a button that disables itself while its action runs would pass the next Space to its
// neighbour (a scan's second Space starting a firmware update). Here the focus waits on the
// control's parent instead, where keys do nothing, and returns to the control when it is
// enabled again, if the user has not moved it meanwhile.
namespace FocusKeeper
{

void setEnabled(QWidget *control, bool enabled);
// The same for a control that comes and goes (hiding a focused widget moves the focus too).
void setVisible(QWidget *control, bool visible);

} // namespace FocusKeeper
