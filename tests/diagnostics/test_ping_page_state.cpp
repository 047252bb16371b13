#include "diagnostics/ping_page_state.h"
#include "diagnostics/stratum_ping.h"
#include "eventlog/event_log.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <QCoroTask>

#include <optional>

namespace
{

QStringList messages(bool errors)
{
    QStringList texts;
    const auto &log = EventLog::instance();
    for (qsizetype i = 0; i < log.size(); ++i) {
        if (const auto *message = log.at(i).message(); message && message->isError == errors)
            texts << message->message;
    }
    return texts;
}

// A name whose first label is longer than DNS allows: the resolver refuses it without
// sending a query anywhere.
QString unresolvableName()
{
    return QString(70, u'x') + u".invalid"_qs;
}

quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort(); // closed again when `server` goes
}

SystemCommand echoing(const QString &host)
{
    return { u"/bin/echo"_qs, { host } };
}

} // namespace

class TestPingPageState : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        EventLog::instance().clear();
        QVERIFY(_server.listen(QHostAddress::LocalHost));
        // Accepted connections are dropped at once; the pings never read or write.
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

    void startsWithTheDocumentedDefaults()
    {
        PingPageState state;
        QCOMPARE(PingPageState::presetPools().size(), 7);
        QCOMPARE(state.selectedPool(), u"btc.global.luxor.tech"_qs);
        QCOMPARE(PingPageState::presetPorts(), QList<int>({ 3333, 443, 25 }));
        QCOMPARE(state.selectedPort(), 3333);
        QCOMPARE(state.mode(), u"Stratum"_qs);
        QCOMPARE(state.mainButtonLabel(), u"Ping Stratum Address"_qs);
        state.setMode(u"nslookup"_qs);
        QCOMPARE(state.mainButtonLabel(), u"Ping nslookup Address"_qs);
        QCOMPARE(state.host(), u"btc.global.luxor.tech"_qs);
        state.setCustomAddress(u" 127.0.0.1"_qs);
        QCOMPARE(state.host(), u" 127.0.0.1"_qs); // used exactly as typed
    }

    void parsesPortTextLikeAnInteger_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<qint64>>("value");
        using V = std::optional<qint64>;
        QTest::newRow("decimal") << u"3333"_qs << V(3333);
        QTest::newRow("spaces around") << u"  42 \t"_qs << V(42);
        QTest::newRow("plus sign") << u"+7"_qs << V(7);
        QTest::newRow("minus sign") << u"-1"_qs << V(-1);
        QTest::newRow("hex") << u"0x1F"_qs << V(31);
        QTest::newRow("hex capitals") << u"0X1f"_qs << V(31);
        QTest::newRow("signed hex") << u"-0x10"_qs << V(-16);
        QTest::newRow("smallest") << u"-9223372036854775808"_qs << V(std::numeric_limits<qint64>::min());
        QTest::newRow("letters") << u"abc"_qs << V();
        QTest::newRow("empty") << u""_qs << V();
        QTest::newRow("only spaces") << u"   "_qs << V();
        QTest::newRow("bare 0x") << u"0x"_qs << V();
        QTest::newRow("space inside") << u"1 2"_qs << V();
        QTest::newRow("two signs") << u"+-1"_qs << V();
        QTest::newRow("hex digit without 0x") << u"1f"_qs << V();
        QTest::newRow("too large") << u"9223372036854775808"_qs << V();
        QTest::newRow("fraction") << u"3.5"_qs << V();
        QTest::newRow("other digits") << u"٣٣"_qs << V();
    }
    void parsesPortTextLikeAnInteger()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<qint64>, value);
        QCOMPARE(StratumPing::parseInteger(text), value);
    }

    void fiveTimedConnections()
    {
        PingPageState state;
        state.setCustomAddress(u"127.0.0.1"_qs);
        state.setCustomPort(u" "_qs + QString::number(_server.serverPort()) + u" "_qs);
        int accepted = 0;
        connect(&_server, &QTcpServer::newConnection, this, [&accepted] { ++accepted; });

        auto task = state.pingStratumAddress();
        QVERIFY(state.pingBusy());
        QCOMPARE(state.mainButtonLabel(), u"Pinging..."_qs);
        QCoro::waitFor(task);

        QVERIFY(!state.pingBusy());
        const QString port = QString::number(_server.serverPort());
        QCOMPARE(state.output().size(), 5);
        const QRegularExpression reply(
            u"^Reply : \\*Pinging Stratum 127\\.0\\.0\\.1:"_qs + port + u" : Response Time=\\d+\\*ms$"_qs);
        for (const QString &line : state.output())
            QVERIFY2(reply.match(line).hasMatch(), qPrintable(line));

        const QStringList infos = messages(false);
        QCOMPARE(infos.size(), 10);
        for (int n = 1; n <= 5; ++n) {
            const QString attempt = u" (Attempt "_qs + QString::number(n) + u')';
            QCOMPARE(infos[2 * (n - 1)], u"Pinging 127.0.0.1 on port "_qs + port + attempt);
            const QRegularExpression success(u"^Successfully pinged 127\\.0\\.0\\.1:"_qs + port
                + u"\\. Response time: \\d+ ms \\(Attempt "_qs + QString::number(n) + u"\\)$"_qs);
            QVERIFY2(success.match(infos[2 * (n - 1) + 1]).hasMatch(), qPrintable(infos[2 * (n - 1) + 1]));
        }
        QVERIFY(messages(true).isEmpty());
        QTRY_COMPARE(accepted, 5);
    }

    void failuresEndTheSeriesByKind_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("port"); // "listener" stands for the fixture's port
        QTest::addColumn<QString>("outputStart");
        QTest::addColumn<QString>("recordStart");
        QTest::addColumn<int>("attemptsMade");
        QTest::newRow("port is no number")
            << u"127.0.0.1"_qs << u"abc"_qs << u"Invalid port number: \"abc\" is not a whole number"_qs
            << u"FormatException: \"abc\" is not a whole number"_qs << 0;
        QTest::newRow("port out of range") << u"127.0.0.1"_qs << u"70000"_qs
                                           << u"An error occurred: Exception: Port out of range (0 to 65535): 70000"_qs
                                           << u"Unexpected error: Exception: Port out of range"_qs << 0;
        QTest::newRow("negative port") << u"127.0.0.1"_qs << u"-0x1"_qs << u"An error occurred: "_qs
                                       << u"Unexpected error: "_qs << 0;
        QTest::newRow("name does not resolve")
            << unresolvableName() << u"listener"_qs << u"Failed to ping Stratum address: "_qs << u"SocketException: "_qs
            << 1;
        QTest::newRow("connection refused") << u"127.0.0.1"_qs << QString::number(closedPort())
                                            << u"Failed to ping Stratum address: Connection refused"_qs
                                            << u"SocketException: Connection refused"_qs << 1;
    }
    void failuresEndTheSeriesByKind()
    {
        QFETCH(QString, address);
        QFETCH(QString, port);
        QFETCH(QString, outputStart);
        QFETCH(QString, recordStart);
        QFETCH(int, attemptsMade);
        PingPageState state;
        state.setCustomAddress(address);
        state.setCustomPort(port == u"listener" ? QString::number(_server.serverPort()) : port);

        QCoro::waitFor(state.pingStratumAddress());

        QVERIFY(!state.pingBusy());
        QCOMPARE(state.output().size(), 1);
        QVERIFY2(state.output().first().startsWith(outputStart), qPrintable(state.output().first()));
        const QStringList errors = messages(true);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(recordStart), qPrintable(errors.first()));
        QCOMPARE(messages(false).size(), attemptsMade); // the "Pinging" record of each attempt made
    }

    void portThatStopsAcceptingEndsTheSeries()
    {
        PingPageState state;
        state.setCustomAddress(u"127.0.0.1"_qs);
        state.setCustomPort(QString::number(_server.serverPort()));
        // The listener goes away just as the third attempt is announced, before it connects.
        QObject watcher;
        connect(&EventLog::instance(), &EventLog::recordAppended, &watcher, [this](qsizetype index) {
            const auto *message = EventLog::instance().at(index).message();
            if (message && message->message.endsWith(u"(Attempt 3)"))
                _server.close();
        });

        QCoro::waitFor(state.pingStratumAddress());

        QCOMPARE(state.output().size(), 3);
        QVERIFY(state.output()[0].startsWith(u"Reply : *Pinging Stratum 127.0.0.1:"));
        QVERIFY(state.output()[1].startsWith(u"Reply : *Pinging Stratum 127.0.0.1:"));
        QVERIFY(state.output()[2].startsWith(u"Failed to ping Stratum address: "));
        QVERIFY(messages(false).last().endsWith(u"(Attempt 3)"));
        QCOMPARE(messages(true).size(), 1);
    }

    void commandsShowTheirOutput_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("record");
        using C = PingPageState::Command;
        QTest::newRow("flush") << int(C::DnsFlush) << u"/bin/echo"_qs << QStringList { u"flushed"_qs }
                               << u"Flush DNS result:\nflushed\n"_qs << u"Successfully flushed DNS"_qs;
        QTest::newRow("interfaces") << int(C::InterfaceListing) << u"/bin/echo"_qs << QStringList { u"lo"_qs }
                                    << u"ifconfig Result:\nlo\n"_qs << u"Successfully ran ifconfig"_qs;
        // A program that succeeds says nothing of its standard error.
        QTest::newRow("success with standard error")
            << int(C::DnsFlush) << u"" STAND_IN_PROGRAM ""_qs << QStringList { u"out\n"_qs, u"note\n"_qs, u"0"_qs }
            << u"Flush DNS result:\nout\n"_qs << u"Successfully flushed DNS"_qs;
        QTest::newRow("empty output") << int(C::InterfaceListing) << u"/bin/true"_qs << QStringList {}
                                      << u"ifconfig Result:\n"_qs << u"Successfully ran ifconfig"_qs;
    }
    void commandsShowTheirOutput()
    {
        QFETCH(int, command);
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QString, output);
        QFETCH(QString, record);
        PingPageState state;
        const auto which = PingPageState::Command(command);
        state.setCommandFactory(which, [=](const QString &) { return SystemCommand { program, arguments }; });

        auto task = which == PingPageState::Command::DnsFlush ? state.flushDns() : state.runIpconfig();
        QVERIFY(which == PingPageState::Command::DnsFlush ? state.flushBusy() : state.interfacesBusy());
        QCoro::waitFor(task);

        QVERIFY(!state.flushBusy() && !state.interfacesBusy());
        QCOMPARE(state.output(), QStringList { output });
        QCOMPARE(messages(false), QStringList { record });
        QVERIFY(messages(true).isEmpty());
    }

    // A program that fails must not read as success: its standard error and how it ended
    // are shown under the heading, and the record is an error naming the exit status.
    void failingProgramsAreErrors_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("record");
        using C = PingPageState::Command;
        QTest::newRow("flush refused")
            << int(C::DnsFlush) << QStringList { u""_qs, u"Permission denied\n"_qs, u"1"_qs }
            << u"Flush DNS result:\nPermission denied\ndiagnostics_stand_in exited with status 1"_qs
            << u"Failed to flush DNS: diagnostics_stand_in exited with status 1"_qs;
        QTest::newRow("silent exit 1") << int(C::InterfaceListing) << QStringList { u""_qs, u""_qs, u"1"_qs }
                                       << u"ifconfig Result:\ndiagnostics_stand_in exited with status 1"_qs
                                       << u"Failed to run ifconfig: diagnostics_stand_in exited with status 1"_qs;
        QTest::newRow("both outputs, status 3")
            << int(C::DnsFlush) << QStringList { u"partial"_qs, u"then failed\n"_qs, u"3"_qs }
            << u"Flush DNS result:\npartial\nthen failed\ndiagnostics_stand_in exited with status 3"_qs
            << u"Failed to flush DNS: diagnostics_stand_in exited with status 3"_qs;
        QTest::newRow("lookup of an unknown name")
            << int(C::NameLookup)
            << QStringList { u"Server: 127.0.0.53\n"_qs, u"** server can't find x: NXDOMAIN\n"_qs, u"1"_qs }
            << u"nslookup Result:\nServer: 127.0.0.53\n** server can't find x: NXDOMAIN\ndiagnostics_stand_in exited with status 1"_qs
            << u"Failed to perform nslookup on solo.example: diagnostics_stand_in exited with status 1"_qs;
        QTest::newRow("crash") << int(C::InterfaceListing) << QStringList { u""_qs, u""_qs, u"abort"_qs }
                               << u"ifconfig Result:\ndiagnostics_stand_in crashed"_qs
                               << u"Failed to run ifconfig: diagnostics_stand_in crashed"_qs;
    }
    void failingProgramsAreErrors()
    {
        QFETCH(int, command);
        QFETCH(QStringList, arguments);
        QFETCH(QString, output);
        QFETCH(QString, record);
        PingPageState state;
        const auto which = PingPageState::Command(command);
        state.setCommandFactory(which, [=](const QString &) {
            return SystemCommand { u"" STAND_IN_PROGRAM ""_qs, arguments };
        });
        state.setCustomAddress(u"solo.example"_qs);
        state.setMode(PingPageState::nslookupMode());

        switch (which) {
        case PingPageState::Command::DnsFlush:
            QCoro::waitFor(state.flushDns());
            break;
        case PingPageState::Command::InterfaceListing:
            QCoro::waitFor(state.runIpconfig());
            break;
        case PingPageState::Command::NameLookup:
            QCoro::waitFor(state.runMainAction());
            break;
        }

        QVERIFY(!state.flushBusy() && !state.interfacesBusy() && !state.pingBusy());
        QCOMPARE(state.output(), QStringList { output });
        QCOMPARE(messages(true), QStringList { record });
        QVERIFY(messages(false).isEmpty());
    }

    void interfaceListingRunsTheSystemProgram()
    {
        PingPageState state;
        QCoro::waitFor(state.runIpconfig());
        QCOMPARE(state.output().size(), 1);
        QVERIFY(state.output().first().startsWith(u"ifconfig Result:\n"));
        QVERIFY2(state.output().first().contains(u"lo"), qPrintable(state.output().first()));
        QCOMPARE(messages(false), QStringList { u"Successfully ran ifconfig"_qs });
    }

    void nameLookupTakesTheChosenHost_data()
    {
        QTest::addColumn<QString>("custom");
        QTest::addColumn<QString>("looksUp");
        QTest::newRow("selected pool") << QString() << u"btc.global.luxor.tech"_qs;
        QTest::newRow("custom address") << u"pool.example"_qs << u"pool.example"_qs;
        QTest::newRow("IPv6 literal") << u"::1"_qs << u"::1"_qs;
    }
    void nameLookupTakesTheChosenHost()
    {
        QFETCH(QString, custom);
        QFETCH(QString, looksUp);
        PingPageState state;
        state.setMode(u"nslookup"_qs);
        state.setCustomAddress(custom);
        state.setCommandFactory(PingPageState::Command::NameLookup, &echoing);

        auto task = state.runMainAction();
        QVERIFY(state.pingBusy());
        QCoro::waitFor(task);

        QCOMPARE(state.output(), QStringList { u"nslookup Result:\n"_qs + looksUp + u'\n' });
        QCOMPARE(messages(false), QStringList { u"Successfully performed nslookup on "_qs + looksUp });
    }

    void nameLookupRefusesTextsThatAreNoHostName_data()
    {
        QTest::addColumn<QString>("custom");
        QTest::newRow("reads as an option") << u"-query=any"_qs;
        QTest::newRow("space") << u"pool.example extra"_qs;
        QTest::newRow("shell characters") << u"pool.example;reboot"_qs;
        QTest::newRow("line feed") << u"pool.example\n-debug"_qs;
    }
    void nameLookupRefusesTextsThatAreNoHostName()
    {
        QFETCH(QString, custom);
        PingPageState state;
        state.setCustomAddress(custom);
        bool ran = false;
        state.setCommandFactory(PingPageState::Command::NameLookup, [&ran](const QString &host) {
            ran = true;
            return echoing(host);
        });

        QCoro::waitFor(state.nslookupDomainAddress());

        QVERIFY(!ran);
        QVERIFY(!state.pingBusy());
        QCOMPARE(
            state.output(), QStringList { u"An error occurred: Exception: Not a host name: \""_qs + custom + u'"' });
        QCOMPARE(
            messages(true), QStringList { u"Unexpected error: Exception: Not a host name: \""_qs + custom + u'"' });
    }

    void missingProgramIsAnError()
    {
        PingPageState state;
        state.setCommandFactory(PingPageState::Command::NameLookup, [](const QString &host) {
            return SystemCommand { u"bexa-no-such-program"_qs, { host } };
        });

        QCoro::waitFor(state.nslookupDomainAddress());

        QVERIFY(!state.pingBusy());
        QCOMPARE(state.output().size(), 1);
        QVERIFY2(state.output().first().startsWith(u"An error occurred: Could not run bexa-no-such-program: "),
            qPrintable(state.output().first()));
        QCOMPARE(messages(true).size(), 1);
        QVERIFY(messages(true).first().startsWith(u"Unexpected error: Could not run bexa-no-such-program: "));
        QVERIFY(messages(false).isEmpty());
    }

    void actionsRunSideBySide()
    {
        PingPageState state;
        state.setCommandFactory(PingPageState::Command::DnsFlush, [](const QString &) {
            return SystemCommand { u"/bin/sleep"_qs, { u"0.3"_qs } };
        });
        state.setCommandFactory(PingPageState::Command::InterfaceListing, [](const QString &) {
            return SystemCommand { u"/bin/echo"_qs, { u"lo"_qs } };
        });
        state.setCustomAddress(u"127.0.0.1"_qs);
        state.setCustomPort(QString::number(_server.serverPort()));

        auto flush = state.flushDns();
        auto flushAgain = state.flushDns(); // a second press while busy starts nothing
        auto interfaces = state.runIpconfig();
        auto ping = state.pingStratumAddress();
        QVERIFY(state.flushBusy() && state.interfacesBusy() && state.pingBusy());

        QCoro::waitFor(interfaces);
        QCoro::waitFor(ping);
        QVERIFY(state.flushBusy());
        QVERIFY(!state.interfacesBusy() && !state.pingBusy());
        QCoro::waitFor(flush);
        QCoro::waitFor(flushAgain);
        QVERIFY(!state.flushBusy());

        // Each action emptied the output when it started; their lines then interleave.
        QCOMPARE(state.output().size(), 7);
        QCOMPARE(state.output().filter(u"Reply : *Pinging Stratum"_qs).size(), 5);
        QVERIFY(state.output().contains(u"ifconfig Result:\nlo\n"_qs));
        QCOMPARE(state.output().last(), u"Flush DNS result:\n"_qs);
        QCOMPARE(messages(false).count(u"Successfully flushed DNS"_qs), 1);
    }

    void leftPageStopsItsActionsQuietly()
    {
        auto *state = new PingPageState;
        state->setCommandFactory(PingPageState::Command::NameLookup, [](const QString &) {
            return SystemCommand { u"/bin/sleep"_qs, { u"0.2"_qs } };
        });
        auto lookup = state->nslookupDomainAddress();
        delete state;
        QCoro::waitFor(lookup);
        QVERIFY(messages(false).isEmpty());
        QVERIFY(messages(true).isEmpty());
    }

private:
    QTcpServer _server;
};

QTEST_GUILESS_MAIN(TestPingPageState)
#include "test_ping_page_state.moc"
