#pragma once

#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;

// The confirmation after a successful save, as a modal dialog drawn inside the window: a
// dimming scrim over everything and a card with a green check mark, the title and one
// centred "OK". OK, Escape or a click on the scrim close it; it deletes itself when closed.
// Being a child widget it needs no nested event loop, and tests find and answer it like any
// other control.
class SettingsSavedDialog final : public QWidget
{
    Q_OBJECT

public:
    SettingsSavedDialog(QWidget *window, const QString &title);

    void setTitle(const QString &title);
    QPushButton *okButton() const { return _ok; }

    void open();
    void close();

Q_SIGNALS:
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void placeCard();
    void updateIcon();

    QFrame *_card = nullptr;
    QLabel *_icon = nullptr;
    QLabel *_title = nullptr;
    QPushButton *_ok = nullptr;
    bool _closed = false;
};
