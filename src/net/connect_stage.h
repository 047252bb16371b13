#pragma once

#include <QHostAddress>

#include <QCoroTask>

#include <chrono>

// The TCP connection of a probe, made before the HTTP engine takes it over. Most addresses
// of a scan refuse or never answer; a plain non-blocking connect costs a fraction of a whole
// HTTP transfer, so only hosts that accept a connection go on to the engine.
namespace ConnectStage
{

struct Result {
    int fd = -1; // a connected socket (non-blocking, close-on-exec), owned by the caller
    int error = 0; // errno of the failure: ECONNREFUSED, EHOSTUNREACH, EMFILE, ...
    bool timedOut = false; // the deadline passed first
    bool connected() const { return fd >= 0; }
};

// Connects to `address`:`port`, giving up at `deadline`. Never throws.
QCoro::Task<Result> connect(QHostAddress address, quint16 port, std::chrono::steady_clock::time_point deadline);

// Connections being made now.
int inFlight();

} // namespace ConnectStage
