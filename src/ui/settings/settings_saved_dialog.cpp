/*
 * Shows a confirmation as a child widget that covers its parent, paints a translucent scrim and
 * centres a card on it. The constructor builds the card hidden and starts watching the parent's
 * size; open() then fits the widget to the parent, raises it and gives the button the focus. A
 * parent resize and a new title both lead back to placeCard(). The button, a click on the scrim
 * and the keys end in close(), which takes effect once and leaves the deletion to the event loop.
 */
#include "ui/settings/settings_saved_dialog.h"

#include "eventlog/event_log.h"
#include "ui/common/material_icons.h"

#include <QEvent>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{

const QString route = QStringLiteral("settingsSavedDialog");
const QString mainRoute = QStringLiteral("/");
constexpr int iconSize = 40;

} // namespace

SettingsSavedDialog::SettingsSavedDialog(QWidget *window, const QString &title)
    : QWidget(window)
{
    setObjectName(route);
    // Nothing is erased before paintEvent(), whose half-transparent fill is meant to darken the
    // page beneath.
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::StrongFocus);
    hide();

    _card = new QFrame(this);
    _card->setObjectName(QStringLiteral("dialogCard"));
    _card->setAutoFillBackground(true);
    _card->setBackgroundRole(QPalette::Base);
    auto *shadow = new QGraphicsDropShadowEffect(_card);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(0, 0, 0, 110));
    _card->setGraphicsEffect(shadow);

    auto *column = new QVBoxLayout(_card);
    column->setContentsMargins(24, 24, 24, 12);
    column->setSpacing(16);

    _icon = new QLabel(_card);
    _icon->setObjectName(QStringLiteral("dialogIcon"));
    _icon->setAlignment(Qt::AlignCenter);
    column->addWidget(_icon);

    _title = new QLabel(_card);
    _title->setObjectName(QStringLiteral("dialogTitle"));
    _title->setAlignment(Qt::AlignCenter);
    _title->setWordWrap(true);
    QFont titleFont = _title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    _title->setFont(titleFont);
    column->addWidget(_title);

    // "OK" in every language, like the confirmation's own wording elsewhere.
    _ok = new QPushButton(QStringLiteral("OK"), _card);
    _ok->setObjectName(QStringLiteral("dialogOk"));
    _ok->setFlat(true);
    _ok->setMinimumWidth(72);
    _ok->setCursor(Qt::PointingHandCursor);
    column->addWidget(_ok, 0, Qt::AlignHCenter);
    connect(_ok, &QPushButton::clicked, this, &SettingsSavedDialog::close);

    setTitle(title);
    updateIcon();
    // A child outside any layout does not follow its parent's size, so eventFilter() has to watch
    // for it.
    window->installEventFilter(this);
}

void SettingsSavedDialog::setTitle(const QString &title)
{
    _title->setText(title);
    // A longer title may wrap onto more lines, so the card is measured again.
    placeCard();
}

void SettingsSavedDialog::open()
{
    // The constructor placed the card while this widget still had its initial size; the placement
    // that counts is made here.
    setGeometry(parentWidget()->rect());
    placeCard();
    show();
    raise();
    _ok->setFocus(Qt::OtherFocusReason);
    EventLog::instance().logNavigation(route, mainRoute, QStringLiteral("push"));
}

void SettingsSavedDialog::close()
{
    // deleteLater() acts later, so a second key, click or call may still arrive; the flag keeps
    // the log entry and the signal to one each.
    if (_closed)
        return;
    _closed = true;
    hide();
    EventLog::instance().logNavigation(route, mainRoute, QStringLiteral("pop"));
    Q_EMIT closed();
    deleteLater();
}

void SettingsSavedDialog::updateIcon()
{
    // A text button in the accent colour.
    QPalette okPalette = palette();
    // This change reaches the button and not this widget, so the call from changeEvent() does not
    // start another.
    okPalette.setColor(QPalette::ButtonText, palette().color(QPalette::Highlight));
    _ok->setPalette(okPalette);

    const QColor green(0x2e, 0x7d, 0x32);
    const QColor lightGreen(0x81, 0xc7, 0x84);
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    _icon->setPixmap(MaterialIcons::icon(QStringLiteral("check_circle"), dark ? lightGreen : green, iconSize)
                         .pixmap(iconSize, iconSize));
}

void SettingsSavedDialog::placeCard()
{
    const int margin = 16;
    const int widest = qMax(0, width() - 2 * margin);
    const QSize hint = _card->sizeHint();
    // The limits of 280 and 560 give way to the window: at a width of 300, `widest` is 268 and the
    // card gets 268.
    const int cardWidth = qMin(qBound(280, hint.width(), 560), widest);
    // The wrapping title makes the height depend on the width just chosen, which the plain size
    // hint does not know.
    const int wanted = _card->hasHeightForWidth() ? _card->heightForWidth(cardWidth) : hint.height();
    const int cardHeight = qMin(wanted, qMax(0, height() - 2 * margin));
    _card->setGeometry(
        QRect(QPoint((width() - cardWidth) / 2, (height() - cardHeight) / 2), QSize(cardWidth, cardHeight)));
}

bool SettingsSavedDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        placeCard();
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsSavedDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 138));
}

void SettingsSavedDialog::mousePressEvent(QMouseEvent *event)
{
    // Presses that the card's children leave unhandled also arrive here, in this widget's
    // coordinates, and must not close the dialog.
    if (!_card->geometry().contains(event->position().toPoint()))
        close();
}

void SettingsSavedDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsSavedDialog::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        updateIcon();
    QWidget::changeEvent(event);
}

bool SettingsSavedDialog::focusNextPrevChild(bool)
{
    // Modal: Tab stays on the one button instead of reaching the page underneath.
    _ok->setFocus(Qt::TabFocusReason);
    // True tells Qt that the focus is dealt with, so the Tab is not offered to the parent's focus
    // chain.
    return true;
}
