#include "diagnostics/ping_page_state.h"
#include "eventlog/event_log.h"
#include "ui/common/app_context.h"
#include "ui/debug/ping_tool.h"

#include "screenshots.h"

#include <QApplication>
#include <QComboBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

namespace
{

template <typename T> T *child(QWidget &page, const QString &name)
{
    auto *found = page.findChild<T *>(name);
    Q_ASSERT(found);
    return found;
}

QStringList outputOf(QWidget &page)
{
    QStringList lines;
    for (const QLabel *line : page.findChildren<QLabel *>(u"outputLine"_qs))
        lines << line->text();
    return lines;
}

QPushButton *button(QWidget &page, const QString &name)
{
    return child<QPushButton>(page, name);
}

SystemCommand sleeping(const QString &)
{
    return { u"/bin/sleep"_qs, { u"0.5"_qs } };
}

} // namespace

class TestPingTool : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        QTest::failOnWarning(QRegularExpression(u"^(?!This plugin does not support propagateSizeHints).*"_qs));
        EventLog::instance().clear();
        QVERIFY(_server.listen(QHostAddress::LocalHost));
        connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection())
                socket->deleteLater();
        });
    }
    void cleanup()
    {
        _server.close();
        _server.disconnect();
    }

    void showsTheControlsInOrder()
    {
        PingPage page(_context);
        page.resize(700, 600);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));

        auto *pools = child<QComboBox>(page, u"poolAddress"_qs);
        QStringList entries;
        for (int i = 0; i < pools->count(); ++i)
            entries << pools->itemText(i);
        QCOMPARE(entries,
            QStringList({ u"btc.f2pool.com"_qs, u"stratum.antpool.com"_qs, u"btc.viabtc.io"_qs, u"btc.ss.poolin.com"_qs,
                u"stratum.kano.is"_qs, u"solo.ckpool.org"_qs, u"btc.global.luxor.tech"_qs }));
        QCOMPARE(pools->currentText(), u"btc.global.luxor.tech"_qs);
        auto *ports = child<QComboBox>(page, u"port"_qs);
        QCOMPARE(QStringList({ ports->itemText(0), ports->itemText(1), ports->itemText(2) }),
            QStringList({ u"3333"_qs, u"443"_qs, u"25"_qs }));
        QCOMPARE(ports->count(), 3);
        QCOMPARE(ports->currentText(), u"3333"_qs);
        QVERIFY(child<QRadioButton>(page, u"modeStratum"_qs)->isChecked());
        QCOMPARE(button(page, u"pingButton"_qs)->text(), u"Ping Stratum Address"_qs);
        QCOMPARE(button(page, u"flushDnsButton"_qs)->text(), u"Flush DNS"_qs);
        QCOMPARE(button(page, u"ipConfigButton"_qs)->text(), u"IP Config"_qs);

        // Top to bottom: the two lists, the two fields, the modes, then the buttons in one row.
        const auto y = [&page](const QString &name) {
            const auto *widget = page.findChild<QWidget *>(name);
            return widget->mapTo(&page, QPoint(0, 0)).y();
        };
        QVERIFY(y(u"poolAddress"_qs) < y(u"port"_qs));
        QVERIFY(y(u"port"_qs) < y(u"customPoolAddress"_qs));
        QVERIFY(y(u"customPoolAddress"_qs) < y(u"customPort"_qs));
        QVERIFY(y(u"customPort"_qs) < y(u"modeStratum"_qs));
        QVERIFY(y(u"modeStratum"_qs) < y(u"pingButton"_qs));
        QCOMPARE(y(u"pingButton"_qs), y(u"ipConfigButton"_qs));

        // Choices reach the page's state.
        pools->setCurrentIndex(0);
        ports->setCurrentIndex(2);
        QCOMPARE(page.state().selectedPool(), u"btc.f2pool.com"_qs);
        QCOMPARE(page.state().selectedPort(), 25);
        QTest::mouseClick(child<QRadioButton>(page, u"modeNslookup"_qs), Qt::LeftButton);
        QCOMPARE(page.state().mode(), u"nslookup"_qs);
        QCOMPARE(button(page, u"pingButton"_qs)->text(), u"Ping nslookup Address"_qs);
    }

    void pingShowsFiveReplies()
    {
        PingPage page(_context);
        page.resize(700, 600);
        page.show();
        QTest::keyClicks(child<QLineEdit>(page, u"customPoolAddress"_qs), u"127.0.0.1"_qs);
        QTest::keyClicks(child<QLineEdit>(page, u"customPort"_qs), QString::number(_server.serverPort()));

        QTest::mouseClick(button(page, u"pingButton"_qs), Qt::LeftButton);
        QCOMPARE(button(page, u"pingButton"_qs)->text(), u"Pinging..."_qs);
        QVERIFY(!button(page, u"pingButton"_qs)->isEnabled());
        QVERIFY(button(page, u"flushDnsButton"_qs)->isEnabled());
        QVERIFY(button(page, u"ipConfigButton"_qs)->isEnabled());

        QTRY_VERIFY(button(page, u"pingButton"_qs)->isEnabled());
        QCOMPARE(button(page, u"pingButton"_qs)->text(), u"Ping Stratum Address"_qs);
        const QStringList lines = outputOf(page);
        QCOMPARE(lines.size(), 5);
        const QRegularExpression reply(u"^Reply : \\*Pinging Stratum 127\\.0\\.0\\.1:"_qs
            + QString::number(_server.serverPort()) + u" : Response Time=\\d+\\*ms$"_qs);
        for (const QString &line : lines)
            QVERIFY2(reply.match(line).hasMatch(), qPrintable(line));
        saveScreenshot(page, u"ping-replies-light"_qs);
    }

    void failuresShowOneLine_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("lineStart");
        QTest::addColumn<QString>("recordStart");
        QTest::newRow("port abc") << u"127.0.0.1"_qs << u"abc"_qs << u"Invalid port number: "_qs
                                  << u"FormatException: "_qs;
        // The first label is longer than DNS allows: refused without asking any server.
        QTest::newRow("name does not resolve") << QString(70, u'a') + u".invalid"_qs << u"listener"_qs
                                               << u"Failed to ping Stratum address: "_qs << u"SocketException: "_qs;
    }
    void failuresShowOneLine()
    {
        QFETCH(QString, address);
        QFETCH(QString, port);
        QFETCH(QString, lineStart);
        QFETCH(QString, recordStart);
        PingPage page(_context);
        page.show();
        child<QLineEdit>(page, u"customPoolAddress"_qs)->setText(address);
        child<QLineEdit>(page, u"customPort"_qs)
            ->setText(port == u"listener" ? QString::number(_server.serverPort()) : port);
        QTest::mouseClick(button(page, u"pingButton"_qs), Qt::LeftButton);
        QTRY_VERIFY(button(page, u"pingButton"_qs)->isEnabled());
        const QStringList lines = outputOf(page);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(lineStart), qPrintable(lines.first()));
        const auto &log = EventLog::instance();
        const auto *last = log.at(log.size() - 1).message();
        QVERIFY(last && last->isError);
        QVERIFY2(last->message.startsWith(recordStart), qPrintable(last->message));
    }

    void nslookupModeRunsTheNameLookup()
    {
        PingPage page(_context);
        page.show();
        page.state().setCommandFactory(PingPageState::Command::NameLookup, [](const QString &host) {
            return SystemCommand { u"/bin/echo"_qs, { u"Name:"_qs, host } };
        });
        QTest::mouseClick(child<QRadioButton>(page, u"modeNslookup"_qs), Qt::LeftButton);
        QTest::mouseClick(button(page, u"pingButton"_qs), Qt::LeftButton);
        QCOMPARE(button(page, u"pingButton"_qs)->text(), u"Pinging..."_qs);
        QTRY_VERIFY(button(page, u"pingButton"_qs)->isEnabled());
        QCOMPARE(outputOf(page), QStringList { u"nslookup Result:\nName: btc.global.luxor.tech\n"_qs });

        QTest::keyClicks(child<QLineEdit>(page, u"customPoolAddress"_qs), u"-debug"_qs);
        QTest::mouseClick(button(page, u"pingButton"_qs), Qt::LeftButton);
        QTRY_VERIFY(button(page, u"pingButton"_qs)->isEnabled());
        QCOMPARE(outputOf(page), QStringList { u"An error occurred: Exception: Not a host name: \"-debug\""_qs });
    }

    void missingProgramShowsAnError()
    {
        PingPage page(_context);
        page.show();
        page.state().setCommandFactory(PingPageState::Command::NameLookup, [](const QString &host) {
            return SystemCommand { u"/nonexistent/nslookup"_qs, { host } };
        });
        QTest::mouseClick(child<QRadioButton>(page, u"modeNslookup"_qs), Qt::LeftButton);
        QTest::mouseClick(button(page, u"pingButton"_qs), Qt::LeftButton);
        QTRY_VERIFY(button(page, u"pingButton"_qs)->isEnabled());
        const QStringList lines = outputOf(page);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(u"An error occurred: "), qPrintable(lines.first()));
    }

    void busyButtonsAreIndependent()
    {
        PingPage page(_context);
        page.show();
        page.state().setCommandFactory(PingPageState::Command::DnsFlush, &sleeping);
        page.state().setCommandFactory(PingPageState::Command::InterfaceListing, &sleeping);
        QPushButton *ping = button(page, u"pingButton"_qs);
        QPushButton *flush = button(page, u"flushDnsButton"_qs);
        QPushButton *ipConfig = button(page, u"ipConfigButton"_qs);

        QTest::mouseClick(flush, Qt::LeftButton);
        QCOMPARE(flush->text(), u"Flushing..."_qs);
        QVERIFY(!flush->isEnabled());
        QVERIFY(ping->isEnabled() && ipConfig->isEnabled());

        QTest::mouseClick(ipConfig, Qt::LeftButton);
        QCOMPARE(ipConfig->text(), u"Running..."_qs);
        QVERIFY(!ipConfig->isEnabled());
        QVERIFY(ping->isEnabled());
        QCOMPARE(ping->text(), u"Ping Stratum Address"_qs);

        QTRY_VERIFY(flush->isEnabled() && ipConfig->isEnabled());
        QCOMPARE(flush->text(), u"Flush DNS"_qs);
        QCOMPARE(ipConfig->text(), u"IP Config"_qs);
        QCOMPARE(outputOf(page).size(), 2); // both heads over empty outputs
    }

    void spaceTwiceStaysWithTheBusyButton_data()
    {
        QTest::addColumn<QString>("buttonName");
        QTest::newRow("ping") << u"pingButton"_qs;
        QTest::newRow("flush DNS") << u"flushDnsButton"_qs;
        QTest::newRow("IP config") << u"ipConfigButton"_qs;
    }
    // A button that disables itself while its action runs keeps the keyboard focus from its
    // neighbour: a second Space runs nothing, and the focus returns when the action ends.
    void spaceTwiceStaysWithTheBusyButton()
    {
        QFETCH(QString, buttonName);
        PingPage page(_context);
        page.resize(700, 500);
        page.show();
        QApplication::setActiveWindow(&page);
        QVERIFY(QTest::qWaitForWindowActive(&page));
        QHash<int, int> runs;
        for (const auto command : { PingPageState::Command::NameLookup, PingPageState::Command::DnsFlush,
                 PingPageState::Command::InterfaceListing }) {
            page.state().setCommandFactory(command, [&runs, command](const QString &host) {
                ++runs[int(command)];
                return sleeping(host);
            });
        }
        QTest::mouseClick(child<QRadioButton>(page, u"modeNslookup"_qs), Qt::LeftButton);
        QPushButton *pressed = button(page, buttonName);
        pressed->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), pressed);

        QTest::keyClick(static_cast<QWidget *>(nullptr), Qt::Key_Space); // to whatever has the focus
        QVERIFY(!pressed->isEnabled());
        QTest::keyClick(static_cast<QWidget *>(nullptr), Qt::Key_Space);
        QCOMPARE(runs.value(int(PingPageState::Command::NameLookup)), buttonName == u"pingButton" ? 1 : 0);
        QCOMPARE(runs.value(int(PingPageState::Command::DnsFlush)), buttonName == u"flushDnsButton" ? 1 : 0);
        QCOMPARE(runs.value(int(PingPageState::Command::InterfaceListing)), buttonName == u"ipConfigButton" ? 1 : 0);
        for (QPushButton *other : page.findChildren<QPushButton *>())
            QVERIFY2(other == pressed || other->isEnabled(), qPrintable(other->objectName()));

        QTRY_VERIFY(pressed->isEnabled());
        QCOMPARE(QApplication::focusWidget(), pressed);
    }

    // A refused flush shows what the program said on its standard error, under the heading,
    // and how it ended; nothing reads as success.
    void refusedFlushShowsItsStandardError()
    {
        PingPage page(_context);
        page.resize(700, 600);
        page.show();
        page.state().setCommandFactory(PingPageState::Command::DnsFlush, [](const QString &) {
            return SystemCommand { u"" STAND_IN_PROGRAM ""_qs,
                { QString(), u"Failed to flush caches: Access denied\n"_qs, u"1"_qs } };
        });
        QTest::mouseClick(button(page, u"flushDnsButton"_qs), Qt::LeftButton);
        QTRY_VERIFY(button(page, u"flushDnsButton"_qs)->isEnabled());
        QCOMPARE(outputOf(page),
            QStringList { u"Flush DNS result:\nFailed to flush caches: Access denied\n"
                          u"diagnostics_stand_in exited with status 1"_qs });
        QCOMPARE(EventLog::instance().size(), 1);
        QVERIFY(EventLog::instance().at(0).message()->isError);
        saveScreenshot(page, u"ping-flush-refused"_qs);
    }

    void leavingThePageWhileAnActionRuns()
    {
        auto *page = new PingPage(_context);
        page->show();
        page->state().setCommandFactory(PingPageState::Command::DnsFlush, &sleeping);
        QTest::mouseClick(button(*page, u"flushDnsButton"_qs), Qt::LeftButton);
        delete page;
        QTest::qWait(700); // the program ends after the page; nothing may touch the page
        QCOMPARE(EventLog::instance().size(), 0);
    }

    void followsARightToLeftWindow()
    {
        qApp->setLayoutDirection(Qt::RightToLeft);
        PingPage page(_context);
        page.resize(700, 400);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // Laid out mirrored: the first button of the row now sits on the right.
        QVERIFY(button(page, u"pingButton"_qs)->mapTo(&page, QPoint(0, 0)).x()
            > button(page, u"ipConfigButton"_qs)->mapTo(&page, QPoint(0, 0)).x());
        saveScreenshot(page, u"ping-right-to-left"_qs);
        qApp->setLayoutDirection(Qt::LeftToRight);
    }

    void darkPageWithOutput()
    {
        const QPalette before = qApp->palette();
        qApp->setPalette(darkPalette());
        _context.setDarkMode(true);
        PingPage page(_context);
        page.resize(700, 720);
        page.show();
        page.state().setCommandFactory(PingPageState::Command::InterfaceListing, [](const QString &) {
            return SystemCommand { u"/bin/printf"_qs,
                { u"lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n        inet 127.0.0.1  netmask 255.0.0.0\n"_qs } };
        });
        QTest::mouseClick(button(page, u"ipConfigButton"_qs), Qt::LeftButton);
        QTRY_VERIFY(button(page, u"ipConfigButton"_qs)->isEnabled());
        QCOMPARE(outputOf(page).size(), 1);
        QVERIFY(outputOf(page).first().startsWith(u"ifconfig Result:\nlo: flags=73"));
        QVERIFY(page.findChild<QWidget *>(u"pingOutput"_qs)->palette().color(QPalette::Base).lightness() < 100);
        saveScreenshot(page, u"ping-ifconfig-dark"_qs);
        _context.setDarkMode(false);
        qApp->setPalette(before);
    }

private:
    AppContext _context;
    QTcpServer _server;
};

QTEST_MAIN(TestPingTool)
#include "test_ping_tool.moc"
