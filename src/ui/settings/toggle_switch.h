#pragma once

#include <QAbstractButton>

// An on/off switch in the Material style: a rounded track with a round thumb that sits at
// the end (the trailing end when on). Checkable; Space toggles it like any button.
class ToggleSwitch final : public QAbstractButton
{
    Q_OBJECT

public:
    explicit ToggleSwitch(QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};
