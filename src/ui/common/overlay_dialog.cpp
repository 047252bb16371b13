#include "ui/common/overlay_dialog.h"

#include <QEvent>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

OverlayDialog::OverlayDialog(QWidget *window, QString route)
    : QWidget(window)
    , _route(std::move(route))
{
    setObjectName(_route);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
    hide();

    _card = new QFrame(this);
    _card->setObjectName(QStringLiteral("dialogCard"));
    _card->setAutoFillBackground(true);
    _card->setBackgroundRole(QPalette::Base);
    _card->setFrameShape(QFrame::NoFrame);
    auto *shadow = new QGraphicsDropShadowEffect(_card);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(0, 0, 0, 110));
    _card->setGraphicsEffect(shadow);

    auto *column = new QVBoxLayout(_card);
    column->setContentsMargins(24, 20, 24, 12);
    column->setSpacing(12);
    _title = new QLabel(_card);
    _title->setObjectName(QStringLiteral("dialogTitle"));
    QFont titleFont = _title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::DemiBold);
    _title->setFont(titleFont);
    _title->setWordWrap(true);
    column->addWidget(_title);

    _message = new QLabel(_card);
    _message->setObjectName(QStringLiteral("dialogMessage"));
    _message->setWordWrap(true);
    _message->hide();
    column->addWidget(_message);

    _entries = new QVBoxLayout;
    _entries->setSpacing(0);
    column->addLayout(_entries);

    _content = new QVBoxLayout;
    _content->setSpacing(8);
    column->addLayout(_content);

    _buttons = new QHBoxLayout;
    _buttons->addStretch();
    column->addLayout(_buttons);

    window->installEventFilter(this);
}

void OverlayDialog::setTitle(const QString &title)
{
    _title->setText(title);
    placeCard();
}

void OverlayDialog::setMessage(const QString &message)
{
    _message->setText(message);
    _message->setVisible(!message.isEmpty());
    placeCard();
}

QPushButton *OverlayDialog::addEntry(const QString &text, const QString &objectName)
{
    auto *entry = new QPushButton(text, _card);
    entry->setObjectName(objectName);
    entry->setFlat(true);
    entry->setMinimumHeight(40);
    entry->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 0 8px; }"));
    entry->setAutoDefault(true);
    _entries->addWidget(entry);
    connect(entry, &QPushButton::clicked, this, [this, entry] { finish(entry); });
    return entry;
}

QPushButton *OverlayDialog::addButton(const QString &text, const QString &objectName)
{
    auto *button = new QPushButton(text, _card);
    button->setObjectName(objectName);
    button->setFlat(true);
    button->setMinimumWidth(72);
    // Text buttons in the accent colour, as dialogs of the platform's material look have.
    button->setStyleSheet(QStringLiteral("QPushButton { color: palette(highlight); font-weight: 600;"
                                         " padding: 6px 12px; border: none; }"
                                         "QPushButton:hover { background: palette(midlight); }"
                                         // The keyboard's place must show: Cancel is focused first.
                                         "QPushButton:focus { background: palette(midlight);"
                                         " border-bottom: 2px solid palette(highlight); }"));
    // Enter presses the focused button, as in any dialog.
    button->setAutoDefault(true);
    _buttons->addWidget(button);
    _buttonList.append(button);
    connect(button, &QPushButton::clicked, this, [this, button] { finish(button); });
    return button;
}

void OverlayDialog::setDismissButton(QPushButton *button)
{
    _dismissButton = button;
}

void OverlayDialog::setInitialFocus(QWidget *widget)
{
    _initialFocus = widget;
}

void OverlayDialog::addContent(QWidget *widget)
{
    widget->setParent(_card);
    _content->addWidget(widget);
    placeCard();
}

void OverlayDialog::setRetranslate(std::function<void()> retranslate)
{
    _retranslate = std::move(retranslate);
    this->retranslate();
}

void OverlayDialog::retranslate()
{
    if (_retranslate)
        _retranslate();
    placeCard();
}

void OverlayDialog::open()
{
    setGeometry(parentWidget()->rect());
    placeCard();
    _focusBefore = parentWidget()->window()->focusWidget();
    show();
    raise();
    // Placed again now that its controls are shown: a layout leaves out the controls of a card
    // never shown yet, and the card came out too narrow for its buttons.
    placeCard();
    if (_initialFocus)
        _initialFocus->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
    Q_EMIT opened();
}

void OverlayDialog::finish(QPushButton *button)
{
    if (_finished)
        return;
    _finished = true;
    hide();
    // Back where the user was, unless that control has gone or cannot take it now.
    if (_focusBefore && _focusBefore->isEnabled() && _focusBefore->isVisible())
        _focusBefore->setFocus(Qt::OtherFocusReason);
    Q_EMIT finished(button);
    deleteLater();
}

void OverlayDialog::dismiss()
{
    if (_dismissButton)
        finish(_dismissButton);
    else
        finish(_buttonList.isEmpty() ? nullptr : _buttonList.last().data());
}

QList<QWidget *> OverlayDialog::focusChain() const
{
    // The card's controls in tab order: Tab never reaches the window underneath.
    QList<QWidget *> chain;
    for (QWidget *w = _card->nextInFocusChain(); w && w != _card; w = w->nextInFocusChain()) {
        if (!_card->isAncestorOf(w))
            continue;
        if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(_card))
            chain.append(w);
    }
    return chain;
}

bool OverlayDialog::focusNextPrevChild(bool next)
{
    const QList<QWidget *> chain = focusChain();
    if (chain.isEmpty()) {
        setFocus(Qt::TabFocusReason);
        return true;
    }
    const qsizetype at = chain.indexOf(window()->focusWidget());
    qsizetype to = 0;
    if (at < 0)
        to = next ? 0 : chain.size() - 1;
    else
        to = (at + (next ? 1 : chain.size() - 1)) % chain.size();
    chain.at(to)->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

bool OverlayDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

void OverlayDialog::placeCard()
{
    // Centred at its preferred size, kept inside the window with a margin.
    const int margin = 16;
    const int widest = qMax(0, width() - 2 * margin);
    const QSize hint = _card->sizeHint();
    const int cardWidth = qMin(qBound(360, hint.width(), 560), widest);
    const int wanted = _card->hasHeightForWidth() ? _card->heightForWidth(cardWidth) : hint.height();
    const int cardHeight = qMin(wanted, qMax(0, height() - 2 * margin));
    _card->setGeometry(
        QRect(QPoint((width() - cardWidth) / 2, (height() - cardHeight) / 2), QSize(cardWidth, cardHeight)));
}

void OverlayDialog::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeCard();
}

void OverlayDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 138));
}

void OverlayDialog::mousePressEvent(QMouseEvent *event)
{
    if (!_card->geometry().contains(event->position().toPoint()))
        dismiss();
}

void OverlayDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}
