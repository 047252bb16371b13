#pragma once

#include "net/connect_stage.h"
#include "net/miner_http.h"

#include <QUrl>

#include <QCoroTask>

#include <chrono>

// The HTTP engine of all scan traffic with the miners (the probe of a root page and the
// description request): libcurl's multi interface driven from the application's event loop
// through curl's socket and timer callbacks, one process-wide set of transfers. Every
// request is bounded: a limit over the whole exchange counted from the moment it is
// handed to the engine, a body bound, a bound on the header bytes (interim answers and
// trailers included). No connection is kept or reused after its request; redirects are
// followed (at most 5, http and https only); no proxy from the environment is used.
namespace HttpEngine
{

struct Limits {
    std::chrono::milliseconds whole { 5000 };
    qint64 maxBody = 1024 * 1024;
    qint64 maxHeaderBytes = 64 * 1024;
    // Make the TCP connection first, outside curl (numeric hosts only): for scans, where most
    // addresses refuse or never answer and a curl transfer costs several times a connect.
    bool connectFirst = false;
};

// GET `url` and wait for the whole answer within `limits`. Never throws: failures are in
// the response (a shortage of this process, such as descriptors, sets `localShortage`).
QCoro::Task<MinerHttp::Response> get(QUrl url, Limits limits);

// The same over `connection`, made by the caller with ConnectStage (for `url`'s host and port,
// giving up at `deadline`; the whole limit counts from then): a connected socket is handed to
// curl, a failed connection gives its response at once.
QCoro::Task<MinerHttp::Response> getOn(
    QUrl url, Limits limits, ConnectStage::Result connection, ConnectStage::Clock::time_point deadline);

// True when a connection that failed with `error` failed for a shortage of this process
// (descriptors, buffers, ports), not for the peer's answer.
bool isShortage(int error);

// Transfers in flight now, and the most there were at one time.
int inFlight();
int peakInFlight();

} // namespace HttpEngine
