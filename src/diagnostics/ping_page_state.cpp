#include "diagnostics/ping_page_state.h"

#include "base/bexa_exception.h"
#include "diagnostics/diagnostic_failure.h"
#include "diagnostics/stratum_ping.h"
#include "eventlog/event_log.h"

#include <QPointer>

namespace
{

constexpr int attempts = 5;

} // namespace

const QStringList &PingPageState::presetPools()
{
    static const QStringList pools {
        u"btc.f2pool.com"_qs,
        u"stratum.antpool.com"_qs,
        u"btc.viabtc.io"_qs,
        u"btc.ss.poolin.com"_qs,
        u"stratum.kano.is"_qs,
        u"solo.ckpool.org"_qs,
        u"btc.global.luxor.tech"_qs,
    };
    return pools;
}

const QList<int> &PingPageState::presetPorts()
{
    static const QList<int> ports { 3333, 443, 25 };
    return ports;
}

PingPageState::PingPageState(QObject *parent)
    : QObject(parent)
    , _selectedPool(presetPools().last())
    , _selectedPort(presetPorts().first())
    , _nameLookup(&SystemCommands::nameLookup)
    , _interfaceListing([](const QString &) { return SystemCommands::interfaceListing(); })
    , _dnsFlush([](const QString &) { return SystemCommands::dnsFlush(); })
{
}

void PingPageState::setSelectedPool(const QString &pool)
{
    if (pool == _selectedPool)
        return;
    _selectedPool = pool;
    Q_EMIT changed();
}

void PingPageState::setSelectedPort(int port)
{
    if (port == _selectedPort)
        return;
    _selectedPort = port;
    Q_EMIT changed();
}

void PingPageState::setMode(const QString &mode)
{
    if (mode == _mode)
        return;
    _mode = mode;
    Q_EMIT changed();
}

QString PingPageState::host() const
{
    return _customAddress.isEmpty() ? _selectedPool : _customAddress;
}

QString PingPageState::mainButtonLabel() const
{
    return _pingBusy ? u"Pinging..."_qs : u"Ping "_qs + _mode + u" Address"_qs;
}

void PingPageState::setCommandFactory(Command command, CommandFactory factory)
{
    switch (command) {
    case Command::NameLookup:
        _nameLookup = std::move(factory);
        break;
    case Command::InterfaceListing:
        _interfaceListing = std::move(factory);
        break;
    case Command::DnsFlush:
        _dnsFlush = std::move(factory);
        break;
    }
}

void PingPageState::setBusy(bool PingPageState::*flag, bool busy)
{
    this->*flag = busy;
    Q_EMIT changed();
}

void PingPageState::startAction(bool PingPageState::*flag)
{
    this->*flag = true;
    _output.clear();
    Q_EMIT changed();
}

void PingPageState::appendOutput(const QString &line)
{
    _output.append(line);
    Q_EMIT changed();
}

void PingPageState::fail(const QString &outputLine, const QString &record)
{
    appendOutput(outputLine);
    EventLog::instance().error(record);
}

QCoro::Task<> PingPageState::runMainAction()
{
    if (_mode == stratumMode())
        return pingStratumAddress();
    return nslookupDomainAddress();
}

QCoro::Task<> PingPageState::pingStratumAddress()
{
    if (_pingBusy)
        co_return; // the main button cannot start a second ping or lookup
    QPointer<PingPageState> self(this);
    auto &log = EventLog::instance();
    startAction(&PingPageState::_pingBusy);
    const QString host = this->host();
    try {
        const quint16 port = StratumPing::portOf(_customPort, _selectedPort);
        const QString portText = QString::number(port);
        for (int n = 1; n <= attempts; ++n) {
            const QString attempt = u" (Attempt "_qs + QString::number(n) + u')';
            log.info(u"Pinging "_qs + host + u" on port "_qs + portText + attempt);
            const qint64 ms = co_await StratumPing::timeTcpConnection(host, port);
            if (!self)
                co_return;
            const QString time = QString::number(ms);
            appendOutput(
                u"Reply : *Pinging Stratum "_qs + host + u':' + portText + u" : Response Time="_qs + time + u"*ms"_qs);
            log.info(u"Successfully pinged "_qs + host + u':' + portText + u". Response time: "_qs + time + u" ms"_qs
                + attempt);
        }
    } catch (const DiagnosticFailure &failure) {
        if (!self)
            co_return;
        const QString &e = failure.text();
        switch (failure.kind()) {
        case DiagnosticFailure::Kind::Socket:
            fail(u"Failed to ping Stratum address: "_qs + e, u"SocketException: "_qs + e);
            break;
        case DiagnosticFailure::Kind::Format:
            fail(u"Invalid port number: "_qs + e, u"FormatException: "_qs + e);
            break;
        case DiagnosticFailure::Kind::Other:
            fail(u"An error occurred: "_qs + e, u"Unexpected error: "_qs + e);
            break;
        }
    } catch (const std::exception &other) {
        if (!self)
            co_return;
        const QString e = QString::fromUtf8(other.what());
        fail(u"An error occurred: "_qs + e, u"Unexpected error: "_qs + e);
    }
    setBusy(&PingPageState::_pingBusy, false);
}

QCoro::Task<> PingPageState::nslookupDomainAddress()
{
    const QString host = this->host();
    return runCommand(
        { Command::NameLookup, &PingPageState::_pingBusy, u"nslookup Result:\n"_qs,
            u"Successfully performed nslookup on "_qs + host, u"Failed to perform nslookup on "_qs + host },
        host);
}

QCoro::Task<> PingPageState::flushDns()
{
    return runCommand({ Command::DnsFlush, &PingPageState::_flushBusy, u"Flush DNS result:\n"_qs,
                          u"Successfully flushed DNS"_qs, u"Failed to flush DNS"_qs },
        {});
}

QCoro::Task<> PingPageState::runIpconfig()
{
    return runCommand({ Command::InterfaceListing, &PingPageState::_interfacesBusy, u"ifconfig Result:\n"_qs,
                          u"Successfully ran ifconfig"_qs, u"Failed to run ifconfig"_qs },
        {});
}

QCoro::Task<> PingPageState::runCommand(CommandAction action, QString host)
{
    if (this->*action.busy)
        co_return; // each button runs one action at a time
    QPointer<PingPageState> self(this);
    startAction(action.busy);
    try {
        SystemCommand command;
        switch (action.command) {
        case Command::NameLookup:
            // The host goes to the program as an argument: one that would read as an option or
            // is no host name at all never reaches it.
            if (!SystemCommands::isAcceptableHost(host)) {
                throw DiagnosticFailure(
                    DiagnosticFailure::Kind::Other, BexaException(u"Not a host name: \""_qs + host + u'"').toString());
            }
            command = _nameLookup(host);
            break;
        case Command::InterfaceListing:
            command = _interfaceListing(host);
            break;
        case Command::DnsFlush:
            command = _dnsFlush(host);
            break;
        }
        const SystemCommands::Result result = co_await SystemCommands::run(command);
        if (!self)
            co_return;
        if (result.succeeded()) {
            appendOutput(action.heading + result.standardOutput);
            EventLog::instance().info(action.successRecord);
        } else {
            // A refusal must not read as success: what the program said on its standard
            // error, and how it ended, go under the heading.
            const QString status = result.statusText(command.program);
            QString shown = action.heading + result.standardOutput;
            const auto endLine = [&shown] {
                if (!shown.endsWith(u'\n'))
                    shown += u'\n';
            };
            if (!result.standardError.isEmpty()) {
                endLine();
                shown += result.standardError;
            }
            endLine();
            shown += status;
            appendOutput(shown);
            EventLog::instance().error(action.failureRecord + u": "_qs + status);
        }
    } catch (const std::exception &failure) {
        if (!self)
            co_return;
        const auto *known = dynamic_cast<const DiagnosticFailure *>(&failure);
        const QString e = known ? known->text() : QString::fromUtf8(failure.what());
        fail(u"An error occurred: "_qs + e, u"Unexpected error: "_qs + e);
    }
    setBusy(action.busy, false);
}
