#pragma once

// One simulated QuillonOS machine: its root page, api/v1/info, api/v1/unlock and
// api/v1/firmware/update, each shaped by the machine's behaviour.

#include "http_server.h"
#include "multipart_parser.h"
#include "simulator_state.h"

#include <QObject>
#include <unordered_map>

#include <memory>

class SimMinerHost final : public QObject, public HttpHandler
{
    Q_OBJECT

public:
    SimMinerHost(const SimMiner &config, SimulatorState *state, QObject *parent);
    ~SimMinerHost() override;

    // Listens (unless Refused) on the miner's address and `port`.
    bool start(quint16 port);
    // New setup for the same address; listening follows Refused.
    bool reconfigure(const SimMiner &config);
    const SimMiner &config() const { return _config; }
    quint16 port() const { return _port; }

    // The JSON of api/v1/info for a normal machine with this setup.
    static QJsonObject infoObject(const SimMiner &config);

    void headersReceived(HttpConnection *connection) override;
    void requestReceived(HttpConnection *connection) override;
    void connectionClosed(HttpConnection *connection) override;

private:
    struct Upload {
        std::unique_ptr<MultipartParser> parser;
        SimUpload upload;
        bool ended = false;
    };

    quint32 key() const;
    SimHostRecord &record();
    int answerDelay() const;
    void answerRoot(HttpConnection *connection);
    void answerInfo(HttpConnection *connection);
    void answerUnlock(HttpConnection *connection);
    void answerUpload(HttpConnection *connection);
    // A fixed answer (SimMiner::overrides), sent `delayMs` late, whole or trickling.
    static void answerWith(HttpConnection *connection, const SimResponse &response, int delayMs);
    void endUpload(HttpConnection *connection, bool answered);
    void startReboot();

    SimMiner _config;
    SimulatorState *_state;
    HttpServer *_server = nullptr;
    quint16 _port = 0;
    bool _unlockedOnce = false; // a token was handed out (FirstToken401, RebootAfterUnlock)
    std::unordered_map<HttpConnection *, Upload> _uploads;
    bool _rebooting = false; // after an accepted upload, with a Reboot* or NeverBack behaviour
    int _rebootGeneration = 0;
};
