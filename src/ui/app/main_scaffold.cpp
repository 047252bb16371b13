#include "ui/app/main_scaffold.h"

#include "ui/app/app_theme.h"
#include "ui/app/page_factory.h"
#include "ui/common/app_context.h"
#include "ui/common/material_icons.h"

#include <QApplication>
#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

static void initShellAssets()
{
    Q_INIT_RESOURCE(assets);
}

namespace
{

constexpr int iconSize = 24;
constexpr int drawerMaxWidth = 304;
constexpr int drawerAnimationMs = 200;

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

// The drawer's header: the logo scaled to cover a 145×290 box (cropped, centred), the box
// centred in the header and cut to the header's height.
class LogoHeader final : public QWidget
{
public:
    explicit LogoHeader(QWidget *parent)
        : QWidget(parent)
    {
        initShellAssets();
        setObjectName(QStringLiteral("drawerHeader"));
        setFixedHeight(164);
        _logo = QPixmap(QStringLiteral(":/icons/korvelmark.png"));
    }

    const QPixmap &logo() const { return _logo; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setClipRect(rect());
        const QSizeF box(145, 290);
        const QRectF target(QPointF((width() - box.width()) / 2, (height() - box.height()) / 2), box);
        if (!_logo.isNull()) {
            // The part of the image that has the box's aspect ratio, centred.
            const QSizeF source = box.scaled(_logo.size(), Qt::KeepAspectRatio);
            const QRectF from(
                QPointF((_logo.width() - source.width()) / 2, (_logo.height() - source.height()) / 2), source);
            painter.drawPixmap(target, _logo, from);
        }
        painter.setPen(withAlpha(palette().color(QPalette::WindowText), 0.12));
        painter.drawLine(0, height() - 1, width(), height() - 1);
    }

private:
    QPixmap _logo;
};

} // namespace

// Dims the window behind the open drawer; a click on it closes the drawer.
class MainScaffold::Scrim final : public QWidget
{
public:
    explicit Scrim(QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("drawerScrim"));
        setAttribute(Qt::WA_NoSystemBackground);
    }
    void setOpenness(qreal openness)
    {
        _openness = openness;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), QColor(0, 0, 0, int(138 * _openness))); }

private:
    qreal _openness = 0;
};

MainScaffold::MainScaffold(AppContext &context, QString appVersion, PageMaker makePage, QWidget *parent)
    : QWidget(parent)
    , _context(context)
    , _appVersion(std::move(appVersion))
    , _makePage(std::move(makePage))
{
    setObjectName(QStringLiteral("mainScaffold"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildAppBar());

    _pageArea = new QWidget(this);
    _pageArea->setObjectName(QStringLiteral("pageArea"));
    _pageLayout = new QVBoxLayout(_pageArea);
    _pageLayout->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_pageArea, 1);
    column->addWidget(buildBottomNavigation());

    _scrim = new Scrim(this);
    _scrim->installEventFilter(this);
    _scrim->hide();
    _drawer = buildDrawer();
    _drawer->hide();

    _drawerAnimation = new QVariantAnimation(this);
    _drawerAnimation->setDuration(drawerAnimationMs);
    _drawerAnimation->setEasingCurve(QEasingCurve::OutCubic);
    connect(_drawerAnimation, &QVariantAnimation::valueChanged, this,
        [this](const QVariant &value) { placeDrawer(value.toReal()); });
    connect(_drawerAnimation, &QVariantAnimation::finished, this, [this] {
        if (!_drawerOpen) {
            _drawer->hide();
            _scrim->hide();
        }
    });

    connect(&_context, &AppContext::languageChanged, this, &MainScaffold::retranslate);
    connect(&_context, &AppContext::themeChanged, this, &MainScaffold::restyle);
    retranslate();
    restyle();
    showPage(Pages::home);
}

QWidget *MainScaffold::buildAppBar()
{
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("appBar"));
    bar->setAutoFillBackground(true);
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setFixedHeight(56);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(4, 0, 4, 0);

    _menuButton = new QToolButton(bar);
    _menuButton->setObjectName(QStringLiteral("menuButton"));
    _menuButton->setAutoRaise(true);
    _menuButton->setFocusPolicy(Qt::TabFocus);
    _menuButton->setFixedSize(48, 48);
    _menuButton->setIconSize(QSize(iconSize, iconSize));
    connect(_menuButton, &QToolButton::clicked, this, &MainScaffold::openDrawer);

    _title = new QLabel(bar);
    _title->setObjectName(QStringLiteral("appTitle"));
    _title->setAlignment(Qt::AlignCenter);
    QFont titleFont = _title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.45);
    titleFont.setWeight(QFont::Medium);
    _title->setFont(titleFont);

    _themeButton = new QToolButton(bar);
    _themeButton->setObjectName(QStringLiteral("themeButton"));
    _themeButton->setAutoRaise(true);
    _themeButton->setFocusPolicy(Qt::TabFocus);
    _themeButton->setFixedSize(48, 48);
    _themeButton->setIconSize(QSize(iconSize, iconSize));
    connect(_themeButton, &QToolButton::clicked, this, &MainScaffold::themeToggleRequested);

    // Both side buttons are 48 px wide, so the title sits in the true centre.
    row->addWidget(_menuButton);
    row->addWidget(_title, 1);
    row->addWidget(_themeButton);
    return bar;
}

QToolButton *MainScaffold::drawerEntry(const QString &objectName, const QString &icon)
{
    auto *entry = new QToolButton(_drawer);
    entry->setObjectName(objectName);
    entry->setProperty("materialIcon", icon);
    entry->setAutoRaise(true);
    entry->setFocusPolicy(Qt::TabFocus);
    entry->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    entry->setIconSize(QSize(iconSize, iconSize));
    entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    entry->setMinimumHeight(48);
    entry->installEventFilter(this);
    _drawerEntries.append(entry);
    return entry;
}

QWidget *MainScaffold::buildDrawer()
{
    _drawer = new QWidget(this);
    _drawer->setObjectName(QStringLiteral("drawer"));
    _drawer->setAutoFillBackground(true);
    auto *column = new QVBoxLayout(_drawer);
    column->setContentsMargins(0, 0, 0, 8);
    column->setSpacing(0);
    column->addWidget(new LogoHeader(_drawer));
    column->addSpacing(8);

    const QList<QPair<QString, QString>> pages = {
        { QStringLiteral("drawerHome"), QStringLiteral("home") },
        { QStringLiteral("drawerNetworkSettings"), QStringLiteral("router") },
        { QStringLiteral("drawerPingTool"), QStringLiteral("assessment") },
        { QStringLiteral("drawerEventLog"), QStringLiteral("event_note") },
    };
    for (int index = 0; index < int(pages.size()); ++index) {
        QToolButton *entry = drawerEntry(pages[index].first, pages[index].second);
        connect(entry, &QToolButton::clicked, this, [this, index] {
            Q_EMIT pageChosen(index);
            closeDrawer();
        });
        column->addWidget(entry);
    }
    QToolButton *language = drawerEntry(QStringLiteral("drawerLanguage"), QStringLiteral("language"));
    connect(language, &QToolButton::clicked, this, &MainScaffold::languageEntryChosen);
    column->addWidget(language);

    column->addStretch(1);

    QToolButton *update = drawerEntry(QStringLiteral("drawerUpdate"), QStringLiteral("update"));
    connect(update, &QToolButton::clicked, this, [this] {
        Q_EMIT updateEntryChosen();
        closeDrawer();
    });
    column->addWidget(update);

    _footer = new QLabel(QStringLiteral("App Version: ") + _appVersion, _drawer);
    _footer->setObjectName(QStringLiteral("drawerFooter"));
    _footer->setContentsMargins(16, 8, 16, 8);
    _footer->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    column->addWidget(_footer);
    return _drawer;
}

QWidget *MainScaffold::buildBottomNavigation()
{
    _bottomBar = new QWidget(this);
    _bottomBar->setObjectName(QStringLiteral("bottomNavigation"));
    _bottomBar->setAutoFillBackground(true);
    _bottomBar->setAttribute(Qt::WA_StyledBackground);
    auto *row = new QHBoxLayout(_bottomBar);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(0);
    _destinations = new QButtonGroup(this);
    _destinations->setExclusive(true);
    const QStringList icons = { QStringLiteral("home"), QStringLiteral("router"), QStringLiteral("assessment"),
        QStringLiteral("event_note") };
    for (int index = 0; index < int(icons.size()); ++index) {
        auto *destination = new QToolButton(_bottomBar);
        destination->setObjectName(QStringLiteral("destination%1").arg(index));
        destination->setProperty("materialIcon", icons[index]);
        destination->setCheckable(true);
        destination->setAutoRaise(true);
        destination->setFocusPolicy(Qt::TabFocus);
        destination->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        destination->setIconSize(QSize(iconSize, iconSize));
        destination->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        destination->installEventFilter(this);
        _destinations->addButton(destination, index);
        row->addWidget(destination);
    }
    connect(_destinations, &QButtonGroup::idClicked, this, &MainScaffold::pageChosen);
    return _bottomBar;
}

void MainScaffold::showPage(int index)
{
    if (QAbstractButton *destination = _destinations->button(index))
        destination->setChecked(true);
    if (index == _pageIndex && _page)
        return;
    // Keep focus off the bar buttons when the focused page goes away.
    if (_pageFrame && _pageFrame->isAncestorOf(QApplication::focusWidget()))
        window()->setFocus();
    delete _pageFrame; // the page left goes with everything it held
    _pageIndex = index;

    if (index == Pages::eventLog) {
        // The event log is always English, left to right and light, whatever the window uses.
        auto *frame = new QWidget(_pageArea);
        frame->setObjectName(QStringLiteral("eventLogFrame"));
        frame->setPalette(AppTheme::lightPalette());
        frame->setAutoFillBackground(true);
        frame->setLayoutDirection(Qt::LeftToRight);
        frame->setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
        auto *layout = new QVBoxLayout(frame);
        layout->setContentsMargins(0, 0, 0, 0);
        _page = _makePage(index, frame);
        layout->addWidget(_page);
        _pageFrame = frame;
    } else {
        _page = _makePage(index, _pageArea);
        _pageFrame = _page;
    }
    _pageLayout->addWidget(_pageFrame);
    _pageFrame->show();
}

void MainScaffold::openDrawer()
{
    if (!_drawerOpen) {
        // The keyboard goes into the drawer, and back where it was when the drawer closes.
        _focusBeforeDrawer = window()->focusWidget();
    }
    _drawerOpen = true;
    _scrim->show();
    _drawer->show();
    _scrim->raise();
    _drawer->raise();
    _drawerAnimation->stop();
    _drawerAnimation->setStartValue(_drawerOpenness);
    _drawerAnimation->setEndValue(1.0);
    _drawerAnimation->start();
    _drawerEntries.first()->setFocus(Qt::OtherFocusReason);
}

void MainScaffold::closeDrawer()
{
    if (!_drawerOpen)
        return;
    _drawerOpen = false;
    _drawerAnimation->stop();
    _drawerAnimation->setStartValue(_drawerOpenness);
    _drawerAnimation->setEndValue(0.0);
    _drawerAnimation->start();
    if (_drawer->isAncestorOf(window()->focusWidget()) || !window()->focusWidget()) {
        QWidget *back = _focusBeforeDrawer && _focusBeforeDrawer->isVisible() ? _focusBeforeDrawer.data() : _menuButton;
        back->setFocus(Qt::OtherFocusReason);
    }
}

bool MainScaffold::focusNextPrevChild(bool next)
{
    // While the drawer is open, Tab walks its entries only: the page under the scrim is out
    // of reach, as it is for the mouse.
    if (!_drawerOpen)
        return QWidget::focusNextPrevChild(next);
    const qsizetype count = _drawerEntries.size();
    qsizetype at = _drawerEntries.indexOf(qobject_cast<QToolButton *>(window()->focusWidget()));
    at = at < 0 ? (next ? 0 : count - 1) : (at + (next ? 1 : count - 1)) % count;
    _drawerEntries.at(at)->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

int MainScaffold::drawerWidth() const
{
    return qMax(0, qMin(drawerMaxWidth, width() - 56));
}

void MainScaffold::placeDrawer(qreal openness)
{
    _drawerOpenness = openness;
    const int w = drawerWidth();
    const int shown = qRound(w * openness);
    const int x = layoutDirection() == Qt::RightToLeft ? width() - shown : shown - w;
    _drawer->setGeometry(x, 0, w, height());
    _scrim->setGeometry(rect());
    _scrim->setOpenness(openness);
}

void MainScaffold::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeDrawer(_drawerOpenness);
}

void MainScaffold::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LayoutDirectionChange)
        placeDrawer(_drawerOpenness);
    QWidget::changeEvent(event);
}

bool MainScaffold::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _scrim && event->type() == QEvent::MouseButtonPress) {
        closeDrawer();
        return true;
    }
    // Enter activates a bar destination or a drawer entry as Space does.
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        auto *button = qobject_cast<QToolButton *>(watched);
        if (button && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
            button->click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void MainScaffold::retranslate()
{
    const AppLocalizations &texts = _context.localizations();
    _title->setText(texts.appTitle());
    const QStringList pageTitles = { texts.home(), texts.networkSettings(), texts.pingTool(), texts.eventLog() };
    for (int index = 0; index < int(pageTitles.size()); ++index) {
        _drawerEntries[index]->setText(pageTitles[index]);
        _destinations->button(index)->setText(pageTitles[index]);
    }
    _drawerEntries[4]->setText(texts.changeLanguage());
    _drawerEntries[5]->setText(texts.checkForUpdates());
}

void MainScaffold::restyle()
{
    const QPalette palette = AppTheme::palette(_context.isDarkMode());
    const QColor text = palette.color(QPalette::WindowText);
    const QColor muted = withAlpha(text, 0.7);
    const QColor accent = palette.color(QPalette::Highlight);

    _menuButton->setIcon(MaterialIcons::icon(QStringLiteral("menu"), text, iconSize));
    const QString themeIcon = _context.isDarkMode() ? QStringLiteral("sunny") : QStringLiteral("nightlight_round");
    _themeButton->setProperty("materialIcon", themeIcon);
    _themeButton->setIcon(MaterialIcons::icon(themeIcon, text, iconSize));

    for (QToolButton *entry : std::as_const(_drawerEntries))
        entry->setIcon(MaterialIcons::icon(entry->property("materialIcon").toString(), muted, iconSize));
    // The keyboard's place shows as an accent tint.
    const QString entryStyle = QStringLiteral("QToolButton { border: none; padding: 0 16px; text-align: left; }"
                                              "QToolButton:hover { background: %1; }"
                                              "QToolButton:focus { background: %2; color: %3; }")
                                   .arg(withAlpha(text, 0.08).name(QColor::HexArgb),
                                       withAlpha(accent, 0.2).name(QColor::HexArgb), accent.name(QColor::HexArgb));
    for (QToolButton *entry : std::as_const(_drawerEntries))
        entry->setStyleSheet(entryStyle);
    _footer->setStyleSheet(QStringLiteral("color: %1;").arg(withAlpha(text, 0.6).name(QColor::HexArgb)));

    for (QAbstractButton *destination : _destinations->buttons()) {
        const QString name = destination->property("materialIcon").toString();
        QIcon icon;
        icon.addPixmap(MaterialIcons::icon(name, muted, iconSize).pixmap(iconSize), QIcon::Normal, QIcon::Off);
        icon.addPixmap(MaterialIcons::icon(name, accent, iconSize).pixmap(iconSize), QIcon::Normal, QIcon::On);
        destination->setIcon(icon);
    }
    _bottomBar->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 4px; color: %1; }"
                                             "QToolButton:checked { color: %2; font-weight: 600; }"
                                             "QToolButton:focus { background: %3; border-bottom: 2px solid %2; }")
                                  .arg(muted.name(QColor::HexArgb), accent.name(QColor::HexArgb),
                                      withAlpha(accent, 0.16).name(QColor::HexArgb)));
    // A hairline between the bars and the page area, as material surfaces have.
    const QString edge = withAlpha(text, 0.12).name(QColor::HexArgb);
    _bottomBar->setStyleSheet(
        _bottomBar->styleSheet() + QStringLiteral("#bottomNavigation { border-top: 1px solid %1; }").arg(edge));
}
