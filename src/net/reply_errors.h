#pragma once

#include <QNetworkReply>

namespace ReplyErrors
{

// Whether `error` means no usable HTTP answer (connection, TLS, proxy, time limit). The codes
// of HTTP statuses the server did send (4xx and 5xx) are not: such an answer is read like any
// other.
inline bool isTransportFailure(QNetworkReply::NetworkError error)
{
    using E = QNetworkReply::NetworkError;
    if (error == E::NoError)
        return false;
    const int code = int(error);
    const bool httpStatus = (code >= int(E::ContentAccessDenied) && code <= int(E::UnknownContentError))
        || (code >= int(E::InternalServerError) && code <= int(E::UnknownServerError));
    return !httpStatus;
}

} // namespace ReplyErrors
