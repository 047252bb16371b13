#pragma once

#include <QHostAddress>
#include <QString>

#include <QCoroTask>

#include <chrono>

// A bare TCP connection attempt, closed again at once: the cheap first stage of a probe.
// On a large range most addresses refuse or never answer; finding that out with a socket
// costs far less than with a whole HTTP request.
namespace TcpConnect {

enum class Result {
    Connected,     // something listens there
    NoAnswer,      // refused, unreachable, or no answer within the limit
    ResourceError, // this process is out of sockets, descriptors or local ports
};

struct Outcome {
    Result result = Result::NoAnswer;
    QString errorText;
};

QCoro::Task<Outcome> attempt(QHostAddress address, quint16 port, std::chrono::milliseconds limit);

} // namespace TcpConnect
