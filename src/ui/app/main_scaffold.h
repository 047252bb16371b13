#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class AppContext;
class QButtonGroup;
class QLabel;
class QVariantAnimation;
class QToolButton;
class QVBoxLayout;

// The content of the main route: app bar, side drawer, bottom navigation and the page area
// between them. It holds no state of the application: it shows what the root tells it and
// reports what the user chose. Texts and colours follow the AppContext.
class MainScaffold final : public QWidget
{
    Q_OBJECT

public:
    // Makes a fresh page for an index (0 to 3) under the given parent; the root supplies it so
    // the pages get whatever shared objects they need without the scaffold knowing them.
    using PageMaker = std::function<QWidget *(int index, QWidget *parent)>;

    MainScaffold(AppContext &context, QString appVersion, PageMaker makePage, QWidget *parent = nullptr);

    // Highlights destination `index` and shows its page. The page shown is kept when the index
    // does not change; any other page is destroyed and the new one created afresh.
    void showPage(int index);
    int pageIndex() const { return _pageIndex; }
    // The page widget as the page factory made it.
    QWidget *currentPage() const { return _page; }

    void openDrawer();
    void closeDrawer();
    bool isDrawerOpen() const { return _drawerOpen; }

Q_SIGNALS:
    // A page was chosen in the drawer (which then closes) or in the bottom bar.
    void pageChosen(int index);
    void themeToggleRequested();
    void languageEntryChosen();
    void updateEntryChosen();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QWidget *buildAppBar();
    QWidget *buildDrawer();
    QWidget *buildBottomNavigation();
    QToolButton *drawerEntry(const QString &objectName, const QString &icon);
    void retranslate();
    void restyle();
    void placeDrawer(qreal openness);
    int drawerWidth() const;

    AppContext &_context;
    QString _appVersion;
    PageMaker _makePage;

    QLabel *_title = nullptr;
    QToolButton *_menuButton = nullptr;
    QToolButton *_themeButton = nullptr;

    QWidget *_pageArea = nullptr;
    QVBoxLayout *_pageLayout = nullptr;
    QPointer<QWidget> _pageFrame; // the page itself, or the frame that keeps the event log light
    QPointer<QWidget> _page;
    int _pageIndex = -1;

    QWidget *_bottomBar = nullptr;
    QButtonGroup *_destinations = nullptr;

    class Scrim;
    Scrim *_scrim = nullptr;
    QWidget *_drawer = nullptr;
    QList<QToolButton *> _drawerEntries; // home, settings, ping, event log, language, update
    QLabel *_footer = nullptr;
    QVariantAnimation *_drawerAnimation = nullptr;
    qreal _drawerOpenness = 0;
    QPointer<QWidget> _focusBeforeDrawer;
    bool _drawerOpen = false;
};
