#pragma once

// Sockets of the scan engine. Every one is close-on-exec on every platform: the diagnostics
// page starts programs while a scan runs, and a socket inherited by one of them would keep a
// connection (and a descriptor slot) alive after the engine has let it go.
namespace EngineSocket
{

// socket(2) with close-on-exec set (atomically where the system allows), and non-blocking
// when `nonBlocking`. -1 with errno on failure; nothing is left open then.
int open(int family, int type, int protocol, bool nonBlocking = false);

} // namespace EngineSocket
