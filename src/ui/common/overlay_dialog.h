#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QHBoxLayout;

// A modal dialog drawn inside the window: a dimming scrim over everything and a card in the
// middle. Being a child widget it stacks above the drawer, never leaves the window, needs no
// nested event loop and is found and answered by tests like any other control.
//
// A click on the scrim or Escape dismisses it like its dismissal button (the last one unless
// another is named; without buttons, with no choice). The dialog deletes itself once closed.
// While it is open, Tab and Backtab cycle through its own controls only, and the control that
// had the focus before it opened gets it back when it closes.
class OverlayDialog final : public QWidget
{
    Q_OBJECT

public:
    // `route` names the dialog in navigation records.
    OverlayDialog(QWidget *window, QString route);

    const QString &route() const { return _route; }

    void setTitle(const QString &title);
    void setMessage(const QString &message);
    // A column of entries below the title, each closing the dialog when clicked.
    QPushButton *addEntry(const QString &text, const QString &objectName);
    // Buttons on the bottom row, in order; the last one is what a dismissal means unless
    // setDismissButton names another.
    QPushButton *addButton(const QString &text, const QString &objectName);
    void setDismissButton(QPushButton *button);
    // The control focused when the dialog opens (default: the dialog itself).
    void setInitialFocus(QWidget *widget);
    // A widget of the caller's placed between the message and the buttons.
    void addContent(QWidget *widget);
    QLabel *messageLabel() const { return _message; }
    // Called again whenever the interface language changes while the dialog is open.
    void setRetranslate(std::function<void()> retranslate);
    void retranslate();

    void open();
    // Closes the dialog as if the user had pressed `button` (nullptr: dismissed without one).
    void finish(QPushButton *button);
    void dismiss();

Q_SIGNALS:
    void opened();
    // The button that closed the dialog, or nullptr when it was dismissed without buttons.
    void finished(QPushButton *button);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void placeCard();
    QList<QWidget *> focusChain() const;

    QString _route;
    QFrame *_card = nullptr;
    QLabel *_title = nullptr;
    QLabel *_message = nullptr;
    QVBoxLayout *_entries = nullptr;
    QHBoxLayout *_buttons = nullptr;
    QVBoxLayout *_content = nullptr;
    QList<QPointer<QPushButton>> _buttonList;
    QPointer<QPushButton> _dismissButton;
    QPointer<QWidget> _initialFocus;
    QPointer<QWidget> _focusBefore;
    std::function<void()> _retranslate;
    bool _finished = false;
};
