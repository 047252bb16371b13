#pragma once

// The firmware maker's web service: update catalogue, application version, firmware files,
// and the simulator's own counters under /_sim/.

#include "http_server.h"
#include "simulator_state.h"

#include <QObject>

class SimService final : public QObject, public HttpHandler
{
    Q_OBJECT

public:
    SimService(SimulatorState *state, QObject *parent);

    bool start(const QHostAddress &address, quint16 port);
    QUrl url() const;

    void requestReceived(HttpConnection *connection) override;

private:
    void answerCatalogue(HttpConnection *connection);
    void answerFirmware(HttpConnection *connection);

    SimulatorState *_state;
    HttpServer _server;
    QHostAddress _address;
};

QByteArray httpDate(const QDateTime &time);
QDateTime parseHttpDate(const QByteArray &text);
