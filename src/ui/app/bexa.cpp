#include "ui/app/bexa.h"

#include "base/bexa_exception.h"
#include "eventlog/event_log.h"
#include "net/app_version_check.h"
#include "ui/app/app_theme.h"
#include "ui/app/main_scaffold.h"
#include "ui/app/page_factory.h"
#include "ui/common/app_context.h"
#include "ui/common/app_style.h"
#include "ui/common/overlay_dialog.h"

#include <QApplication>
#include <QCoroTimer>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QTranslator>
#include <QVBoxLayout>

#include <chrono>

static void initRootAssets()
{
    Q_INIT_RESOURCE(assets);
}

namespace
{

const QString mainRoute = QStringLiteral("/");
const QString languageKey = QStringLiteral("language");

// One network access manager for the root's requests, alive until the application ends, so
// a check still running when the window goes away finishes on a live object.
QNetworkAccessManager &sharedNetwork()
{
    static QNetworkAccessManager *nam = new QNetworkAccessManager(QCoreApplication::instance());
    return *nam;
}

// Runs a task nobody waits for; a failure it raises ends up on the console, as uncaught
// errors do, and nowhere else.
QCoro::Task<> reportUncaught(QCoro::Task<> task)
{
    try {
        co_await task;
    } catch (const std::exception &failure) {
        qWarning("%s", failure.what());
    }
}

// The file name of Qt's own translations for one of our languages, or empty for English.
QString qtTranslationFile(const QString &languageCode)
{
    if (languageCode == u"en")
        return {};
    if (languageCode == u"zh")
        return QStringLiteral("qtbase_zh_CN"); // the catalogue's Chinese is the simplified one
    return QStringLiteral("qtbase_") + languageCode;
}

std::unique_ptr<QSettings> openStore(const QString &settingsFile)
{
    if (settingsFile.isEmpty())
        return std::make_unique<QSettings>();
    return std::make_unique<QSettings>(settingsFile, QSettings::IniFormat);
}

} // namespace

class Bexa::BexaState final
{
public:
    BexaState(Bexa &root, QString settingsFile)
        : _root(root)
        , _settingsFile(std::move(settingsFile))
    {
    }

    void build();
    void startUp();

    void _toggleTheme();
    void _navigateToPage(int index);
    QCoro::Task<> _checkForUpdates(bool showNoUpdateNotification = false);
    void _showUpdateNotification();
    void _showNoUpdateNotification();
    QCoro::Task<> _launchURL();
    QCoro::Task<> _loadSavedLanguage();
    void _changeLanguage(const QString &languageCode);
    static QCoro::Task<> _saveLanguage(QString settingsFile, QString languageCode);
    void _showLanguageDialog();

    void applyTheme();
    void applyLanguage();
    OverlayDialog *openDialog(const QString &route);

    EventLog &_eventLog = EventLog::instance();
    int _currentPageIndex = 0;
    bool _isDarkMode = false;
    const QString _appVersion = Bexa::appVersion;
    QString _latestVersion;
    QString _locale = QStringLiteral("en");

    Bexa &_root;
    const QString _settingsFile;
    AppContext *_context = nullptr;
    MainScaffold *_scaffold = nullptr;
    QTranslator _qtTranslator;
    QStringList _routes; // the navigator's stack: the main route, then open dialogs
    bool _started = false;
};

void Bexa::BexaState::build()
{
    AppStyle::install();
    _context = new AppContext(&_root);
    const auto makePage = [this](int index, QWidget *parent) { return createPage(index, *_context, parent); };
    _scaffold = new MainScaffold(*_context, _appVersion, makePage, &_root);
    auto *layout = new QVBoxLayout(&_root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_scaffold);

    QObject::connect(_scaffold, &MainScaffold::pageChosen, &_root, [this](int index) { _navigateToPage(index); });
    QObject::connect(_scaffold, &MainScaffold::themeToggleRequested, &_root, [this] { _toggleTheme(); });
    QObject::connect(_scaffold, &MainScaffold::languageEntryChosen, &_root, [this] { _showLanguageDialog(); });
    QObject::connect(_scaffold, &MainScaffold::updateEntryChosen, &_root, [this] {
        _eventLog.info(QStringLiteral("Checked For Update Manually"));
        _checkForUpdates(true);
    });

    initRootAssets();
    const QPixmap logo(QStringLiteral(":/icons/korvelmark.png"));
    const int side = qMin(logo.width(), logo.height());
    _root.setWindowIcon(QIcon(logo.copy((logo.width() - side) / 2, (logo.height() - side) / 2, side, side)));
    _root.resize(1024, 720);
    _root.setMinimumSize(360, 480);
    applyTheme();
    applyLanguage();
}

void Bexa::BexaState::startUp()
{
    reportUncaught(_loadSavedLanguage());
    _eventLog.info(QStringLiteral("Application started."), EventCategory::Activity);
    _checkForUpdates(false);
    _routes = { mainRoute };
    _eventLog.logNavigation(mainRoute, QString(), QStringLiteral("push"));
}

void Bexa::BexaState::_toggleTheme()
{
    AppTheme::crossFade(&_root);
    _isDarkMode = !_isDarkMode;
    applyTheme();
}

void Bexa::BexaState::applyTheme()
{
    const QPalette palette = AppTheme::palette(_isDarkMode);
    QApplication::setPalette(palette); // windows of their own (popups, menus) follow as well
    _root.setPalette(palette);
    _context->setDarkMode(_isDarkMode);
}

void Bexa::BexaState::_navigateToPage(int index)
{
    _currentPageIndex = index;
    _scaffold->showPage(index);
}

void Bexa::BexaState::applyLanguage()
{
    const QString code = AppLocalizations::resolve(_locale);
    QCoreApplication::removeTranslator(&_qtTranslator);
    const QString qtFile = qtTranslationFile(code);
    if (!qtFile.isEmpty() && _qtTranslator.load(qtFile, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&_qtTranslator);
    // Set after the translator: Qt would otherwise take the direction from its translation.
    const Qt::LayoutDirection direction = code == u"fa" ? Qt::RightToLeft : Qt::LeftToRight;
    QGuiApplication::setLayoutDirection(direction);
    _root.setLayoutDirection(direction);
    _context->setLanguage(code);
    _root.setWindowTitle(_context->localizations().appTitle());
}

QCoro::Task<> Bexa::BexaState::_loadSavedLanguage()
{
    QPointer<Bexa> root(&_root);
    const QString settingsFile = _settingsFile;
    // The store answers on a later turn of the event loop, so the first frame is English.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!root)
        co_return;
    const std::unique_ptr<QSettings> store = openStore(settingsFile);
    if (store->status() != QSettings::NoError)
        throw BexaException(QStringLiteral("the preferences store cannot be read: ") + store->fileName());
    const QVariant saved = store->value(languageKey);
    if (saved.typeId() == QMetaType::QString) {
        _locale = saved.toString();
        applyLanguage();
    }
    Q_EMIT root->savedLanguageLoaded();
}

void Bexa::BexaState::_changeLanguage(const QString &languageCode)
{
    _locale = languageCode;
    applyLanguage();
    reportUncaught(_saveLanguage(_settingsFile, languageCode));
}

QCoro::Task<> Bexa::BexaState::_saveLanguage(QString settingsFile, QString languageCode)
{
    // Written at once rather than on a later turn: a save must not be lost when the window
    // closes right after the choice. Saves thus land in the order they were started.
    const std::unique_ptr<QSettings> store = openStore(settingsFile);
    store->setValue(languageKey, AppLocalizations::canonicalLanguageCode(languageCode));
    store->sync();
    co_return;
}

OverlayDialog *Bexa::BexaState::openDialog(const QString &route)
{
    auto *dialog = new OverlayDialog(&_root, route);
    QObject::connect(_context, &AppContext::languageChanged, dialog, &OverlayDialog::retranslate);
    QObject::connect(dialog, &OverlayDialog::opened, &_root, [this, route] {
        const QString previous = _routes.isEmpty() ? QString() : _routes.last();
        _routes.append(route);
        _eventLog.logNavigation(route, previous, QStringLiteral("push"));
    });
    QObject::connect(dialog, &OverlayDialog::finished, &_root, [this, route] {
        const qsizetype at = _routes.lastIndexOf(route);
        if (at >= 0)
            _routes.remove(at);
        _eventLog.logNavigation(route, _routes.isEmpty() ? QString() : _routes.last(), QStringLiteral("pop"));
    });
    return dialog;
}

void Bexa::BexaState::_showLanguageDialog()
{
    OverlayDialog *dialog = openDialog(QStringLiteral("languageDialog"));
    const QList<QPair<QString, QString>> languages = {
        { QStringLiteral("English"), QStringLiteral("en") },
        { QStringLiteral("Русский"), QStringLiteral("ru") },
        { QStringLiteral("فارسی"), QStringLiteral("fa") },
        { QStringLiteral("中國人"), QStringLiteral("zh") },
        { QStringLiteral("Española"), QStringLiteral("es") },
    };
    for (const auto &[label, code] : languages) {
        QPushButton *entry = dialog->addEntry(label, QStringLiteral("language_") + code);
        QObject::connect(entry, &QPushButton::clicked, &_root, [this, code] { _changeLanguage(code); });
    }
    dialog->setRetranslate([dialog, this] { dialog->setTitle(_context->localizations().selectLanguage()); });
    dialog->open();
}

QCoro::Task<> Bexa::BexaState::_checkForUpdates(bool showNoUpdateNotification)
{
    QPointer<Bexa> root(&_root);
    EventLog &log = _eventLog;
    const AppVersionCheck::Result result
        = co_await AppVersionCheck::run(sharedNetwork(), _appVersion, showNoUpdateNotification, log);
    if (!root) {
        if (result.prompt != AppVersionCheck::Prompt::None)
            log.error(QStringLiteral("Error checking for updates: ")
                + BexaException(QStringLiteral("no window to show the answer in")).toString());
        co_return;
    }
    if (result.latestVersion)
        _latestVersion = *result.latestVersion;
    if (result.prompt == AppVersionCheck::Prompt::UpdateAvailable)
        _showUpdateNotification();
    else if (result.prompt == AppVersionCheck::Prompt::NoUpdate)
        _showNoUpdateNotification();
    Q_EMIT root->updateCheckFinished();
}

void Bexa::BexaState::_showUpdateNotification()
{
    OverlayDialog *dialog = openDialog(QStringLiteral("updateAvailableDialog"));
    QPushButton *download = dialog->addButton(QString(), QStringLiteral("downloadButton"));
    QPushButton *cancel = dialog->addButton(QString(), QStringLiteral("cancelButton"));
    const QString version = _latestVersion;
    dialog->setRetranslate([this, dialog, download, cancel, version] {
        const AppLocalizations &texts = _context->localizations();
        dialog->setTitle(texts.updateAvailable());
        dialog->setMessage(texts.newVersionAvailable(version));
        download->setText(texts.download());
        cancel->setText(texts.cancel());
    });
    QObject::connect(download, &QPushButton::clicked, &_root, [this] { reportUncaught(_launchURL()); });
    dialog->open();
}

void Bexa::BexaState::_showNoUpdateNotification()
{
    OverlayDialog *dialog = openDialog(QStringLiteral("noUpdateAvailableDialog"));
    QPushButton *ok = dialog->addButton(QString(), QStringLiteral("okButton"));
    dialog->setRetranslate([this, dialog, ok] {
        const AppLocalizations &texts = _context->localizations();
        dialog->setTitle(texts.noUpdateAvailable());
        dialog->setMessage(texts.usingLatestVersion());
        ok->setText(texts.ok());
    });
    dialog->open();
}

QCoro::Task<> Bexa::BexaState::_launchURL()
{
    const QUrl url = AppVersionCheck::downloadUrl();
    // Only web addresses go to the browser; anything else a misconfigured base could yield
    // (a file, a program's scheme) is refused.
    const bool web = url.isValid() && (url.scheme() == u"https" || url.scheme() == u"http");
    if (!web || !QDesktopServices::openUrl(url))
        throw BexaException(QStringLiteral("Could not launch ") + url.toString());
    co_return;
}

Bexa::Bexa(const QString &settingsFile, QWidget *parent)
    : QWidget(parent)
    , _state(std::make_unique<BexaState>(*this, settingsFile))
{
    setObjectName(QStringLiteral("bexa"));
    setFocusPolicy(Qt::StrongFocus);
    _state->build();
}

Bexa::~Bexa()
{
    // The window's widgets go while the state they call into still exists.
    qDeleteAll(findChildren<QWidget *>(Qt::FindDirectChildrenOnly));
}

void Bexa::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_state->_started)
        return;
    _state->_started = true;
    _state->startUp();
}

void Bexa::keyPressEvent(QKeyEvent *event)
{
    // Escape closes the drawer; an open dialog has the focus and takes Escape first.
    if (event->key() == Qt::Key_Escape && _state->_scaffold->isDrawerOpen()) {
        _state->_scaffold->closeDrawer();
        return;
    }
    QWidget::keyPressEvent(event);
}

int Bexa::currentPageIndex() const
{
    return _state->_currentPageIndex;
}

bool Bexa::isDarkMode() const
{
    return _state->_isDarkMode;
}

QString Bexa::requestedLanguage() const
{
    return _state->_locale;
}

QString Bexa::languageCode() const
{
    return _state->_context->localizations().languageCode();
}

QString Bexa::latestVersion() const
{
    return _state->_latestVersion;
}

AppContext &Bexa::context()
{
    return *_state->_context;
}

MainScaffold &Bexa::scaffold()
{
    return *_state->_scaffold;
}
