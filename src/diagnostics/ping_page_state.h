#pragma once

#include "diagnostics/system_command.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>

// The state and the actions of the network diagnostics page: timed TCP connections to a
// mining pool's stratum endpoint, a name lookup, the interface listing and a DNS flush.
// The page's widgets only show this state and forward the user's choices to it.
//
// Actions are coroutines that run on the event loop; if the state object is destroyed while
// one runs (its page was left), the action stops at its next step without output or records.
class PingPageState final : public QObject
{
    Q_OBJECT

public:
    enum class Command { NameLookup, InterfaceListing, DnsFlush };
    // Builds the command to run; the name lookup's is given the host.
    using CommandFactory = std::function<SystemCommand(const QString &host)>;

    static const QStringList &presetPools();
    static const QList<int> &presetPorts();
    static QString stratumMode() { return QStringLiteral("Stratum"); }
    static QString nslookupMode() { return QStringLiteral("nslookup"); }

    explicit PingPageState(QObject *parent = nullptr);

    bool pingBusy() const { return _pingBusy; }
    bool flushBusy() const { return _flushBusy; }
    bool interfacesBusy() const { return _interfacesBusy; }
    const QStringList &output() const { return _output; }

    const QString &selectedPool() const { return _selectedPool; }
    void setSelectedPool(const QString &pool);
    int selectedPort() const { return _selectedPort; }
    void setSelectedPort(int port);
    const QString &customAddress() const { return _customAddress; }
    void setCustomAddress(const QString &text) { _customAddress = text; }
    const QString &customPort() const { return _customPort; }
    void setCustomPort(const QString &text) { _customPort = text; }
    const QString &mode() const { return _mode; }
    void setMode(const QString &mode);

    // The custom address when its text is not empty (exactly as typed), else the selected pool.
    QString host() const;
    QString mainButtonLabel() const;

    // Replaces the program that an action runs (tests point these at stand-ins).
    void setCommandFactory(Command command, CommandFactory factory);

    // The main button: the stratum ping or the name lookup, by mode.
    QCoro::Task<> runMainAction();
    QCoro::Task<> pingStratumAddress();
    QCoro::Task<> nslookupDomainAddress();
    QCoro::Task<> flushDns();
    QCoro::Task<> runIpconfig();

Q_SIGNALS:
    // Any busy flag, the output, a selection or the mode changed.
    void changed();

private:
    struct CommandAction {
        Command command;
        bool PingPageState::*busy;
        QString heading;
        QString successRecord;
        QString failureRecord; // followed by ": " and how the program ended
    };
    QCoro::Task<> runCommand(CommandAction action, QString host);
    void setBusy(bool PingPageState::*flag, bool busy);
    void startAction(bool PingPageState::*flag);
    void appendOutput(const QString &line);
    void fail(const QString &outputLine, const QString &record);

    bool _pingBusy = false;
    bool _flushBusy = false;
    bool _interfacesBusy = false;
    QStringList _output;
    QString _selectedPool;
    int _selectedPort = 3333;
    QString _customAddress;
    QString _customPort;
    QString _mode = stratumMode();
    CommandFactory _nameLookup;
    CommandFactory _interfaceListing;
    CommandFactory _dnsFlush;
};
