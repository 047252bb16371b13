#pragma once

#include <QLabel>

// A label that stands at the leading side of its layout (right in a right-to-left window)
// whatever the script of its text. A plain QLabel aligns by its text's own direction, so an
// English label over a field of a Persian page would stand on the wrong side.
class LeadingLabel final : public QLabel
{
    Q_OBJECT

public:
    explicit LeadingLabel(const QString &text, QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void align();
};
