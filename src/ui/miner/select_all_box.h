#pragma once

#include "ui/common/readable_check_box.h"

// The tri-state select-all box. It shows how many of the rows shown are selected (none, all,
// some) and a click moves it one step along unchecked → checked → indeterminate → unchecked,
// so a click selects every row shown when none is selected and clears them when all or some
// are. Its square is drawn to stand out from the bar in either theme.
class TriStateSelectAllBox final : public ReadableCheckBox
{
    Q_OBJECT

public:
    explicit TriStateSelectAllBox(QWidget *parent = nullptr);

protected:
    void nextCheckState() override;
};
