#pragma once

#include <QCheckBox>

// A check box whose square stands out from what it stands on (its parent's background) at a
// control's contrast in either theme, where the style's own square nearly vanishes on dark.
class ReadableCheckBox : public QCheckBox
{
    Q_OBJECT

public:
    explicit ReadableCheckBox(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
