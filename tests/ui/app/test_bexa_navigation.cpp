#include "shell_test_support.h"

#include "ui/app/app_theme.h"
#include "ui/common/app_context.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPointer>

namespace
{

bool isDark(const QWidget &widget)
{
    return widget.palette().color(QPalette::Window).lightness() < 128;
}

// Whether some item view on `page` shows `text` in its first row.
bool firstRowShows(QWidget *page, const QString &text)
{
    for (QAbstractItemView *view : page->findChildren<QAbstractItemView *>()) {
        QAbstractItemModel *model = view->model();
        if (!model || !view->isVisible() || model->rowCount() == 0)
            continue;
        for (int column = 0; column < model->columnCount(); ++column) {
            if (model->index(0, column).data().toString().contains(text))
                return true;
        }
    }
    return false;
}

} // namespace

class TestBexaNavigation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startsOnHomeInEnglishAndLight()
    {
        ShellFixture fixture;
        auto root = fixture.start();
        QCOMPARE(root->currentPageIndex(), 0);
        QVERIFY(child<QAbstractButton>(*root, u"destination0"_qs)->isChecked());
        QVERIFY(!drawerShown(*root));
        QCOMPARE(text(*root, u"appTitle"_qs), u"Korvel Online Updater"_qs);
        QCOMPARE(root->windowTitle(), u"Korvel Online Updater"_qs);
        QCOMPARE(root->layoutDirection(), Qt::LeftToRight);
        QVERIFY(!isDark(*root));
        const QStringList labels = { u"Home"_qs, u"Network Settings"_qs, u"Ping"_qs, u"Event Log"_qs };
        for (int i = 0; i < 4; ++i)
            QCOMPARE(text(*root, u"destination%1"_qs.arg(i)), labels[i]);
        QCOMPARE(text(*root, u"drawerFooter"_qs), u"App Version: 0.0.25"_qs);

        // The first record of the run, then the main route.
        const QList<EventRecord> records = EventLog::instance().records();
        QVERIFY(!records.isEmpty() && records.first().message());
        QCOMPARE(records.first().message()->message, u"Application started."_qs);
        QVERIFY(!records.first().message()->isError);
        QCOMPARE(navigationRecords(), QStringList { u"push / ()"_qs });
    }

    void drawerEntries_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("index");
        QTest::newRow("home") << u"drawerHome"_qs << 0;
        QTest::newRow("network settings") << u"drawerNetworkSettings"_qs << 1;
        QTest::newRow("ping") << u"drawerPingTool"_qs << 2;
        QTest::newRow("event log") << u"drawerEventLog"_qs << 3;
    }
    void drawerEntries()
    {
        QFETCH(QString, entry);
        QFETCH(int, index);
        ShellFixture fixture;
        auto root = fixture.start();
        QWidget *drawer = child(*root, u"drawer"_qs);
        QVERIFY(!drawer->isVisible());
        openDrawer(*root);
        QCOMPARE(text(*root, entry).isEmpty(), false);
        click(*root, entry);

        QCOMPARE(root->currentPageIndex(), index);
        QCOMPARE(root->scaffold().pageIndex(), index);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(child<QAbstractButton>(*root, u"destination%1"_qs.arg(i))->isChecked(), i == index);
        QVERIFY(!root->scaffold().isDrawerOpen());
        QTRY_VERIFY(!drawer->isVisible());
        QVERIFY(root->scaffold().currentPage()->isVisible());
    }

    // A page left is destroyed; shown again it is new. The page shown stays as it is when its
    // own destination is chosen again.
    void bottomBarKeepsOnlyThePageShown()
    {
        ShellFixture fixture;
        auto root = fixture.start();
        QPointer<QWidget> home = root->scaffold().currentPage();
        QVERIFY(home);
        click(*root, u"destination0"_qs);
        QCOMPARE(root->scaffold().currentPage(), home.data());

        for (int index : { 1, 2, 3 }) {
            QPointer<QWidget> before = root->scaffold().currentPage();
            click(*root, u"destination%1"_qs.arg(index));
            QCOMPARE(root->currentPageIndex(), index);
            QVERIFY(child<QAbstractButton>(*root, u"destination%1"_qs.arg(index))->isChecked());
            QVERIFY(!before); // gone with everything it held
            QVERIFY(root->scaffold().currentPage()->isVisible());
            QCOMPARE(
                root->findChild<QWidget *>(u"pageArea"_qs)->findChildren<QWidget *>(Qt::FindDirectChildrenOnly).size(),
                1);
        }
        click(*root, u"destination0"_qs);
        QVERIFY(root->scaffold().currentPage());
        QVERIFY(!home);
    }

    void drawerClosesWithoutChoosing_data()
    {
        QTest::addColumn<bool>("byEscape");
        QTest::newRow("click beside it") << false;
        QTest::newRow("escape") << true;
    }
    void drawerClosesWithoutChoosing()
    {
        QFETCH(bool, byEscape);
        ShellFixture fixture;
        auto root = fixture.start();
        openDrawer(*root);
        QWidget *scrim = child(*root, u"drawerScrim"_qs);
        if (byEscape)
            QTest::keyClick(root.get(), Qt::Key_Escape);
        else
            QTest::mouseClick(scrim, Qt::LeftButton, {}, QPoint(scrim->width() - 5, scrim->height() / 2));
        QVERIFY(!root->scaffold().isDrawerOpen());
        QTRY_VERIFY(!drawerShown(*root));
        QCOMPARE(root->currentPageIndex(), 0);
    }

    void themeButtonFlipsIconAndPalette()
    {
        ShellFixture fixture;
        auto root = fixture.start();
        click(*root, u"destination3"_qs); // the event log page must stay light
        QWidget *themeButton = child(*root, u"themeButton"_qs);
        QCOMPARE(themeButton->property("materialIcon").toString(), u"nightlight_round"_qs);

        click(*root, u"themeButton"_qs);
        QVERIFY(root->isDarkMode());
        QVERIFY(root->context().isDarkMode());
        QCOMPARE(themeButton->property("materialIcon").toString(), u"sunny"_qs);
        QVERIFY(isDark(*root));
        QVERIFY(isDark(*child(*root, u"bottomNavigation"_qs)));
        QVERIFY(!isDark(*root->scaffold().currentPage()));
        // The change is blended in over 200 ms, then the cover goes away.
        QVERIFY(child(*root, u"themeCrossFade"_qs));
        QTRY_VERIFY(!child(*root, u"themeCrossFade"_qs));

        // A page created while dark is dark, the event log page again light.
        click(*root, u"destination1"_qs);
        QVERIFY(isDark(*root->scaffold().currentPage()));
        click(*root, u"destination3"_qs);
        QVERIFY(!isDark(*root->scaffold().currentPage()));

        click(*root, u"themeButton"_qs);
        QVERIFY(!root->isDarkMode());
        QCOMPARE(themeButton->property("materialIcon").toString(), u"nightlight_round"_qs);
        QVERIFY(!isDark(*root));
    }

    void restartIsLightWhateverTheThemeWas()
    {
        ShellFixture fixture;
        {
            auto root = fixture.start();
            click(*root, u"themeButton"_qs);
            QVERIFY(root->isDarkMode());
        }
        auto root = fixture.start();
        QVERIFY(!root->isDarkMode());
        QVERIFY(!isDark(*root));
        QCOMPARE(child(*root, u"themeButton"_qs)->property("materialIcon").toString(), u"nightlight_round"_qs);
    }

    void persianIsRightToLeftExceptTheEventLog()
    {
        ShellFixture fixture;
        auto root = fixture.start();
        openDrawer(*root);
        click(*root, u"drawerLanguage"_qs);
        click(*root, u"language_fa"_qs);

        QCOMPARE(root->languageCode(), u"fa"_qs);
        QCOMPARE(root->layoutDirection(), Qt::RightToLeft);
        QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
        QCOMPARE(text(*root, u"appTitle"_qs), u"نرم افزار آپدیت خودکار Korvel"_qs);
        // The drawer stays open, now on the right edge, with its entries in Persian.
        QVERIFY(root->scaffold().isDrawerOpen());
        QVERIFY(drawerShown(*root));
        QWidget *drawer = child(*root, u"drawer"_qs);
        QTRY_COMPARE(drawer->geometry().right(), root->scaffold().width() - 1);
        QCOMPARE(text(*root, u"drawerHome"_qs), u"خانه"_qs);
        QCOMPARE(text(*root, u"drawerFooter"_qs), u"App Version: 0.0.25"_qs);
        QWidget *home = child(*root, u"destination0"_qs);
        QWidget *eventLog = child(*root, u"destination3"_qs);
        QTRY_VERIFY(home->mapTo(root.get(), QPoint()).x() > eventLog->mapTo(root.get(), QPoint()).x());

        click(*root, u"drawerEventLog"_qs);
        QWidget *page = root->scaffold().currentPage();
        QCOMPARE(page->layoutDirection(), Qt::LeftToRight);
        QCOMPARE(page->locale().language(), QLocale::English);
        QCOMPARE(root->layoutDirection(), Qt::RightToLeft);

        // Back to English: left to right again.
        openDrawer(*root);
        click(*root, u"drawerLanguage"_qs);
        click(*root, u"language_en"_qs);
        QCOMPARE(root->layoutDirection(), Qt::LeftToRight);
        QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
    }

    void eventLogPageShowsTheStartFirst()
    {
        ShellFixture fixture;
        auto root = fixture.start();
        click(*root, u"destination3"_qs);
        QWidget *page = root->scaffold().currentPage();
        if (qstrcmp(page->metaObject()->className(), "DebugView") != 0)
            QSKIP("the event log page is not part of this build");
        QTRY_VERIFY(firstRowShows(page, u"Application started."_qs));
    }
};

QTEST_MAIN(TestBexaNavigation)
#include "test_bexa_navigation.moc"
