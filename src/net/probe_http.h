#pragma once

#include "net/miner_http.h"

#include <QHostAddress>
#include <QUrl>

#include <QCoroTask>

#include <chrono>

// The probe's GET of a miner's root page, built for scanning a whole range at once.
//
// Qt's HTTP client keeps per-host connection objects and a socket notifier and timers per
// connection, whose upkeep grows with their number: with thousands of probes in flight it
// spends the probes' time limit on itself and hosts are missed. On Linux, probes therefore
// speak plain HTTP/1.1 themselves (one request, "Connection: close", answers framed by
// length, by chunks or by the end of the connection), every probe of the process sharing
// one epoll set under a single socket notifier and one timer for all limits. An answer that
// redirects is fetched again with MinerHttp::get, which follows redirects (also to https).
// Elsewhere the whole probe goes through MinerHttp::get.
namespace ProbeHttp
{

// GET `url` from `address` (the host of `url`), within `limit` for the whole exchange,
// reading at most `maxBody` bytes of body.
QCoro::Task<MinerHttp::Response> get(QHostAddress address, QUrl url, std::chrono::milliseconds limit, qint64 maxBody);

// Probes waiting for their answer now.
int inFlight();

} // namespace ProbeHttp
