#pragma once

#include <QWidget>

class QLabel;
class QHBoxLayout;

// A form field in the outlined style: a rounded border with the label set into its top edge,
// a leading icon, the editing control, and the field's message below the border. The border
// takes the accent colour while the control has the focus and the error colour while a
// message is shown.
class OutlinedField final : public QWidget
{
    Q_OBJECT

public:
    OutlinedField(const QString &iconName, QWidget *content, QWidget *parent = nullptr);

    QWidget *content() const { return _content; }

    // An empty label leaves the top edge closed.
    void setLabel(const QString &label);
    QString label() const { return _label; }

    // An empty message hides it.
    void setMessage(const QString &message);
    QString message() const;

    // The error colour of the current palette.
    static QColor errorColor(const QPalette &palette);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateColors();
    void updateMargins();
    void alignMessage();
    QRect borderRect() const;

    QString _iconName;
    QString _label;
    QWidget *_content = nullptr;
    QWidget *_box = nullptr;
    QLabel *_icon = nullptr;
    QLabel *_message = nullptr;
    bool _focused = false;
};
