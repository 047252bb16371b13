// The window from the keyboard alone: the bottom bar and the drawer entries are reached with
// Tab and chosen with Space or Enter; an open drawer or dialog keeps Tab inside itself.

#include "shell_test_support.h"

#include "ui/common/contrast.h"

#include <QAbstractButton>
#include <QApplication>

namespace
{

QWidget *focused(Bexa &root)
{
    return root.focusWidget();
}

void press(Bexa &root, int key, Qt::KeyboardModifiers modifiers = {})
{
    QWidget *target = focused(root);
    QVERIFY(target);
    QTest::keyClick(target, Qt::Key(key), modifiers);
}

// Tabs forward until `name` has the focus; false when it is never reached.
bool tabTo(Bexa &root, const QString &name, int limit = 80)
{
    for (int i = 0; i < limit; ++i) {
        if (focused(root) && focused(root)->objectName() == name)
            return true;
        QTest::keyClick(focused(root) ? focused(root) : static_cast<QWidget *>(&root), Qt::Key_Tab);
    }
    return focused(root) && focused(root)->objectName() == name;
}

// Whether `control`, focused from the keyboard, shows a ring: pixels around and on it that
// change with the focus and stand out 3:1 from what was there before, at least as many as
// the control is wide.
bool showsFocusRing(Bexa &root, QWidget *control)
{
    const QRect area = QRect(control->mapTo(&root, QPoint(0, 0)), control->size()).adjusted(-3, -3, 3, 3);
    const QImage focused = root.grab(area).toImage();
    control->clearFocus();
    const QImage unfocused = root.grab(area).toImage();
    control->setFocus(Qt::TabFocusReason);
    int ring = 0;
    for (int x = 0; x < focused.width(); ++x) {
        for (int y = 0; y < focused.height(); ++y)
            ring += Contrast::ratio(focused.pixelColor(x, y), unfocused.pixelColor(x, y)) >= Contrast::control;
    }
    return ring >= control->width();
}

} // namespace

class TestBexaKeyboard final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bottomBar_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("key");
        QTest::newRow("settings, Space") << 1 << int(Qt::Key_Space);
        QTest::newRow("ping, Enter") << 2 << int(Qt::Key_Return);
        QTest::newRow("event log, Space") << 3 << int(Qt::Key_Space);
    }
    // Tab from the menu button, through the miner page, reaches the bar on the destination
    // shown; the arrow keys move along the bar and choose, as in a row of tabs; Space or
    // Enter chooses the destination that has the keyboard.
    void bottomBar()
    {
        QFETCH(int, index);
        QFETCH(int, key);
        ShellFixture fixture;
        auto root = fixture.start();
        QTRY_VERIFY(child(*root, u"tablePage"_qs) && child(*root, u"tablePage"_qs)->isVisible());
        child(*root, u"menuButton"_qs)->setFocus();
        QVERIFY(tabTo(*root, u"minerFilter"_qs)); // the page is on the way
        QVERIFY(tabTo(*root, u"destination0"_qs));
        for (int i = 1; i <= index; ++i) {
            press(*root, Qt::Key_Right);
            QCOMPARE(focused(*root)->objectName(), u"destination%1"_qs.arg(i));
            QCOMPARE(root->currentPageIndex(), i);
        }
        press(*root, Qt::Key_Left);
        QCOMPARE(root->currentPageIndex(), index - 1);
        press(*root, Qt::Key_Right);
        press(*root, key);
        QCOMPARE(root->currentPageIndex(), index);
        QVERIFY(child<QAbstractButton>(*root, u"destination%1"_qs.arg(index))->isChecked());
        // Tab from the bar leaves it for the next control, not a sibling destination.
        press(*root, Qt::Key_Tab);
        QVERIFY(!focused(*root)->objectName().startsWith(u"destination"_qs));
    }

    // In a right-to-left window the bar runs right to left, and so do its arrows.
    void bottomBarRightToLeft()
    {
        ShellFixture fixture;
        fixture.storeLanguage(u"fa"_qs);
        auto root = fixture.start();
        QTRY_COMPARE(root->layoutDirection(), Qt::RightToLeft);
        child(*root, u"destination0"_qs)->setFocus(Qt::TabFocusReason);
        press(*root, Qt::Key_Left);
        QCOMPARE(focused(*root)->objectName(), u"destination1"_qs);
        QCOMPARE(root->currentPageIndex(), 1);
        press(*root, Qt::Key_Right);
        QCOMPARE(focused(*root)->objectName(), u"destination0"_qs);
        QCOMPARE(root->currentPageIndex(), 0);
    }

    // Every button, box and entry that Tab reaches on each page shows where the keyboard is.
    void focusRingOnEveryControl_data()
    {
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("dark");
        for (int page = 0; page < 4; ++page) {
            QTest::addRow("page %d, light", page) << page << false;
            QTest::addRow("page %d, dark", page) << page << true;
        }
    }
    void focusRingOnEveryControl()
    {
        QFETCH(int, page);
        QFETCH(bool, dark);
        ShellFixture fixture;
        auto root = fixture.start();
        if (dark)
            click(*root, u"themeButton"_qs);
        click(*root, u"destination%1"_qs.arg(page));
        QTest::qWait(300); // the theme's cross-fade
        child(*root, u"menuButton"_qs)->setFocus(Qt::TabFocusReason);
        QSet<QWidget *> seen;
        QStringList without;
        for (int i = 0; i < 80; ++i) {
            press(*root, Qt::Key_Tab);
            QWidget *control = focused(*root);
            if (!control || seen.contains(control))
                continue;
            seen.insert(control);
            if (qobject_cast<QAbstractButton *>(control) && !showsFocusRing(*root, control))
                without << control->objectName();
        }
        QVERIFY(seen.size() > 3);
        QVERIFY2(without.isEmpty(), qPrintable(without.join(u", "_qs)));
    }

    // The menu button opens the drawer with the keyboard on its first entry; Tab and Backtab
    // go round its entries only; Enter chooses one and the keyboard goes back to the menu
    // button; Escape closes it the same way.
    void drawer_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::newRow("Enter on an entry") << false;
        QTest::newRow("Escape") << true;
    }
    void drawer()
    {
        QFETCH(bool, escape);
        ShellFixture fixture;
        auto root = fixture.start();
        QWidget *menu = child(*root, u"menuButton"_qs);
        QWidget *drawer = child(*root, u"drawer"_qs);
        menu->setFocus();
        press(*root, Qt::Key_Space);
        QVERIFY(root->scaffold().isDrawerOpen());
        QCOMPARE(focused(*root)->objectName(), u"drawerHome"_qs);
        QStringList visited;
        for (int i = 0; i < 14; ++i) {
            press(*root, i < 8 ? Qt::Key_Tab : Qt::Key_Backtab);
            QVERIFY2(drawer->isAncestorOf(focused(*root)), qPrintable(focused(*root)->objectName()));
            visited << focused(*root)->objectName();
        }
        QCOMPARE(visited.mid(0, 6),
            QStringList({ u"drawerNetworkSettings"_qs, u"drawerPingTool"_qs, u"drawerEventLog"_qs, u"drawerLanguage"_qs,
                u"drawerUpdate"_qs, u"drawerHome"_qs }));

        if (escape) {
            press(*root, Qt::Key_Escape);
            QCOMPARE(root->currentPageIndex(), 0);
        } else {
            QVERIFY(tabTo(*root, u"drawerEventLog"_qs, 8));
            press(*root, Qt::Key_Return);
            QCOMPARE(root->currentPageIndex(), 3);
        }
        QVERIFY(!root->scaffold().isDrawerOpen());
        QCOMPARE(focused(*root), menu);
        QTRY_VERIFY(!drawerShown(*root));
    }

    // The language dialog over the open drawer keeps Tab inside its card; closing it gives the
    // keyboard back to the drawer entry that opened it.
    void dialogKeepsTheKeyboard()
    {
        ShellFixture fixture;
        auto root = fixture.start();
        child(*root, u"menuButton"_qs)->setFocus();
        press(*root, Qt::Key_Space);
        QVERIFY(tabTo(*root, u"drawerLanguage"_qs, 8));
        press(*root, Qt::Key_Space);
        OverlayDialog *dialog = openDialog(*root, u"languageDialog"_qs);
        QVERIFY(dialog);
        for (int i = 0; i < 12; ++i) {
            press(*root, i % 3 == 2 ? Qt::Key_Backtab : Qt::Key_Tab);
            QVERIFY2(dialog->isAncestorOf(focused(*root)), qPrintable(focused(*root)->objectName()));
        }
        press(*root, Qt::Key_Escape);
        QTRY_VERIFY(!openDialog(*root, u"languageDialog"_qs));
        QVERIFY(root->scaffold().isDrawerOpen());
        QCOMPARE(focused(*root)->objectName(), u"drawerLanguage"_qs);
    }
};

QTEST_MAIN(TestBexaKeyboard)
#include "test_bexa_keyboard.moc"
