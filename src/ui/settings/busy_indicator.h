#pragma once

#include <QTimer>
#include <QWidget>

// An indeterminate circular progress indicator: an arc in the accent colour that turns
// while the widget is shown.
class BusyIndicator final : public QWidget
{
    Q_OBJECT

public:
    explicit BusyIndicator(QWidget *parent = nullptr);

    QSize sizeHint() const override { return { 40, 40 }; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QTimer _timer;
    int _step = 0;
};
