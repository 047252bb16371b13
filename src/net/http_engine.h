#pragma once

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

// Transfers in flight now, and the most there were at one time.
int inFlight();
int peakInFlight();

} // namespace HttpEngine
