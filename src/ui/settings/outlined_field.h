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
    ~OutlinedField() override;

    QWidget *content() const { return _content; }

    // An empty label leaves the top edge closed.
    void setLabel(const QString &label);
    QString label() const { return _label; }

    // An empty message hides it. A message is an error: it colours the border.
    void setMessage(const QString &message);
    QString message() const { return _errorText; }

    // A note is shown under the border like a message, in the warning colour and only while
    // there is no message; it does not mark the entry as wrong. An empty note hides it.
    void setNote(const QString &note);
    QString note() const { return _noteText; }
    // What is shown under the border now: the message, else the note.
    QString shownText() const;

    // The error and warning colours of the current palette.
    static QColor errorColor(const QPalette &palette);
    static QColor warningColor(const QPalette &palette);

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateColors();
    void showText();
    void updateMargins();
    void alignMessage();
    QRect borderRect() const;

    QString _iconName;
    QString _label;
    QWidget *_content = nullptr;
    QWidget *_box = nullptr;
    QLabel *_icon = nullptr;
    QLabel *_message = nullptr;
    QString _errorText;
    QString _noteText;
    bool _focused = false;
    QMetaObject::Connection _focusWatch;
};
