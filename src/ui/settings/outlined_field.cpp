#include "ui/settings/outlined_field.h"

#include "ui/common/material_icons.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace
{

constexpr int radius = 4;
constexpr int sidePadding = 12;
constexpr int iconSize = 24;

bool isDark(const QPalette &palette)
{
    return palette.color(QPalette::Window).lightness() < 128;
}

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(alpha);
    return color;
}

QFont labelFont(const QFont &base)
{
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * 0.85);
    return font;
}

} // namespace

OutlinedField::OutlinedField(const QString &iconName, QWidget *content, QWidget *parent)
    : QWidget(parent)
    , _iconName(iconName)
    , _content(content)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    _box = new QWidget(this);
    auto *row = new QHBoxLayout(_box);
    row->setSpacing(12);
    _icon = new QLabel(_box);
    _icon->setFixedSize(iconSize, iconSize);
    _icon->setObjectName(QStringLiteral("fieldIcon"));
    row->addWidget(_icon, 0, Qt::AlignVCenter);
    _content->setParent(_box);
    row->addWidget(_content, 1);
    column->addWidget(_box);

    _message = new QLabel(this);
    _message->setObjectName(QStringLiteral("fieldMessage"));
    _message->setWordWrap(true);
    _message->setTextFormat(Qt::PlainText);
    // The texts under the field are English in every language: in a right-to-left page they
    // still read left to right (or their closing period jumps to the front).
    _message->setLayoutDirection(Qt::LeftToRight);
    _message->setContentsMargins(sidePadding + 4, 0, sidePadding, 0);
    _message->setFont(labelFont(font()));
    _message->hide();
    column->addWidget(_message);

    _focusWatch = connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        const bool focused = now && (now == _content || _content->isAncestorOf(now));
        if (focused != _focused) {
            _focused = focused;
            update();
        }
    });

    updateMargins();
    updateColors();
    alignMessage();
}

OutlinedField::~OutlinedField()
{
    // A focused control inside gives up its focus while the base class destroys the children,
    // when this is no longer an OutlinedField: the watch must not run then.
    disconnect(_focusWatch);
}

void OutlinedField::alignMessage()
{
    // The messages are English even in right-to-left layouts; they still start at the
    // field's leading edge rather than where their own text direction would put them.
    _message->setAlignment(
        Qt::AlignAbsolute | Qt::AlignVCenter | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
}

void OutlinedField::setLabel(const QString &label)
{
    _label = label;
    setToolTip(label);
    // Screen readers announce the control by the label drawn into the border.
    if (!label.isEmpty())
        _content->setAccessibleName(label);
    updateMargins();
    update();
}

void OutlinedField::setMessage(const QString &message)
{
    _errorText = message;
    showText();
}

void OutlinedField::setNote(const QString &note)
{
    _noteText = note;
    showText();
}

QString OutlinedField::shownText() const
{
    return _errorText.isEmpty() ? _noteText : _errorText;
}

void OutlinedField::showText()
{
    _message->setText(shownText());
    _message->setVisible(!_message->text().isEmpty());
    updateColors();
    update();
}

QColor OutlinedField::errorColor(const QPalette &palette)
{
    return isDark(palette) ? QColor(0xf2, 0xb8, 0xb5) : QColor(0xb3, 0x26, 0x1e);
}

QColor OutlinedField::warningColor(const QPalette &palette)
{
    // Amber that keeps the contrast of body text on either theme's background.
    return isDark(palette) ? QColor(0xff, 0xcc, 0x80) : QColor(0x8a, 0x4b, 0x00);
}

void OutlinedField::updateColors()
{
    const QColor iconColor = withAlpha(palette().color(QPalette::WindowText), 0.7);
    _icon->setPixmap(MaterialIcons::icon(_iconName, iconColor, iconSize).pixmap(iconSize, iconSize));
    QPalette messagePalette = _message->palette();
    messagePalette.setColor(
        QPalette::WindowText, _errorText.isEmpty() ? warningColor(palette()) : errorColor(palette()));
    _message->setPalette(messagePalette);
}

void OutlinedField::updateMargins()
{
    // Room above the border for the upper half of the label, and the usual inner padding.
    const int labelHalf = QFontMetrics(labelFont(font())).height() / 2;
    _box->layout()->setContentsMargins(sidePadding, labelHalf + 10, sidePadding, 10);
    _box->setMinimumHeight(labelHalf + 56);
}

QRect OutlinedField::borderRect() const
{
    const int labelHalf = QFontMetrics(labelFont(font())).height() / 2;
    return _box->geometry().adjusted(1, labelHalf, -1, -1);
}

void OutlinedField::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool error = !_errorText.isEmpty();
    const QColor accent = palette().color(QPalette::Highlight);
    QColor border = withAlpha(palette().color(QPalette::WindowText), isEnabled() ? 0.38 : 0.12);
    qreal width = 1.0;
    if (error)
        border = errorColor(palette());
    else if (_focused)
        border = accent;
    if (_focused)
        width = 2.0;

    const QRectF frame = QRectF(borderRect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    QPainterPath path;
    path.addRoundedRect(frame, radius, radius);

    const QFont font = labelFont(this->font());
    const QFontMetrics metrics(font);
    QRect labelRect;
    QString shown;
    if (!_label.isEmpty()) {
        const int room = qMax(0, int(frame.width()) - 2 * sidePadding - 8);
        shown = metrics.elidedText(_label, Qt::ElideRight, room);
        const int textWidth = metrics.horizontalAdvance(shown);
        const int top = int(frame.top()) - metrics.height() / 2;
        const int x = layoutDirection() == Qt::RightToLeft ? int(frame.right()) - sidePadding - textWidth - 4
                                                           : int(frame.left()) + sidePadding;
        labelRect = QRect(x, top, textWidth + 8, metrics.height());
        // Open the border where the label sits.
        painter.setClipRegion(QRegion(rect()).subtracted(QRegion(labelRect)));
    }
    painter.setPen(QPen(border, width));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.setClipping(false);

    if (!shown.isEmpty()) {
        QColor labelColor = withAlpha(palette().color(QPalette::WindowText), 0.75);
        if (error)
            labelColor = border;
        else if (_focused)
            labelColor = accent;
        painter.setFont(font);
        painter.setPen(labelColor);
        painter.drawText(labelRect, Qt::AlignCenter, shown);
    }
}

void OutlinedField::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
        updateColors();
        break;
    case QEvent::FontChange:
        _message->setFont(labelFont(font()));
        updateMargins();
        break;
    case QEvent::LayoutDirectionChange:
        alignMessage();
        update();
        break;
    case QEvent::EnabledChange:
        update();
        break;
    default:
        break;
    }
    QWidget::changeEvent(event);
}

void OutlinedField::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    update();
}
